// AlignedBlock: owned storage for one buffer read from a file or stream.
// Readers put each buffer straight into its final block, and the Python
// layer takes the block over as a tensor's store instead of copying it, so
// the block meets the stores' rules: 64-byte aligned, capacity rounded up to
// a multiple of 64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quilix {

class AlignedBlock {
 public:
  static constexpr uint64_t kAlignment = 64;
  // From this size on a block is mapped on its own and advised for
  // transparent huge pages: first-touch page faults, not the copy, bound
  // how fast fresh memory fills.
  static constexpr uint64_t kMapThreshold = uint64_t{1} << 20;

  // Frees what release() handed over; `capacity` is the block's capacity.
  using FreeFn = void (*)(void* data, uint64_t capacity) noexcept;

  // Ownership given up by release(): call `free(data, capacity)` exactly
  // once when done (not for an empty block, whose data is null).
  struct Released {
    uint8_t* data;
    uint64_t size;
    uint64_t capacity;
    FreeFn free;
  };

  // An empty block: size 0, nothing allocated, null data.
  AlignedBlock() noexcept = default;
  // Room for `size` bytes whose contents are undefined (not zeroed: every
  // byte is about to be overwritten). nullopt when memory is exhausted or
  // the size cannot be represented.
  static std::optional<AlignedBlock> allocate(uint64_t size) noexcept;
  // A block holding a copy of `bytes`.
  static std::optional<AlignedBlock> copy_of(std::span<const uint8_t> bytes) noexcept;

  AlignedBlock(AlignedBlock&& other) noexcept { *this = static_cast<AlignedBlock&&>(other); }
  AlignedBlock& operator=(AlignedBlock&& other) noexcept;
  AlignedBlock(const AlignedBlock&) = delete;
  AlignedBlock& operator=(const AlignedBlock&) = delete;
  ~AlignedBlock() { reset(); }

  uint8_t* data() noexcept { return data_; }
  const uint8_t* data() const noexcept { return data_; }
  // The buffer's length in bytes.
  uint64_t size() const noexcept { return size_; }
  // Bytes reserved behind data(): size() rounded up to a multiple of 64.
  uint64_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<uint8_t> bytes() noexcept { return {data_, static_cast<size_t>(size_)}; }
  std::span<const uint8_t> bytes() const noexcept { return {data_, static_cast<size_t>(size_)}; }

  // Makes room for `size` bytes (no fewer than size()), keeping the current
  // bytes; the rest is undefined. A mapped block is remapped, which moves
  // page tables rather than bytes, so storage that grows as a buffer arrives
  // does not copy what already arrived. False when memory is exhausted, with
  // the block left as it was.
  bool grow(uint64_t size) noexcept;
  // Hands ownership to the caller and leaves this block empty.
  Released release() noexcept;
  // Frees the storage, leaving an empty block.
  void reset() noexcept;

 private:
  uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
  uint64_t capacity_ = 0;
  FreeFn free_ = nullptr;
};

}  // namespace quilix
