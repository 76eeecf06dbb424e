#include "core/aligned_block.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <utility>

namespace quilix {
namespace {

constexpr uint64_t kHugePage = uint64_t{2} << 20;

uint64_t page_size() noexcept {
  static const uint64_t size = [] {
    long p = sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<uint64_t>(p) : uint64_t{4096};
  }();
  return size;
}

uint64_t round_up(uint64_t v, uint64_t m) noexcept { return (v + m - 1) / m * m; }

// Small blocks come from malloc, aligned by hand inside a slightly larger
// allocation (aligned_alloc costs several times as much per call, which a
// file of thousands of small tensors feels); the allocation's own address
// is kept in the 8 bytes just before the block.
constexpr uint64_t kHeapSlack = 8 + 64;

uint8_t* heap_block(uint64_t capacity) noexcept {
  void* raw = std::malloc(static_cast<size_t>(capacity + kHeapSlack));
  if (!raw) return nullptr;
  auto at = (reinterpret_cast<uintptr_t>(raw) + 8 + 63) & ~uintptr_t{63};
  std::memcpy(reinterpret_cast<void*>(at - 8), &raw, sizeof raw);
  return reinterpret_cast<uint8_t*>(at);
}

void free_heap(void* data, uint64_t) noexcept {
  void* raw;
  std::memcpy(&raw, static_cast<uint8_t*>(data) - 8, sizeof raw);
  std::free(raw);
}

void free_mapped(void* data, uint64_t capacity) noexcept {
  munmap(data, static_cast<size_t>(round_up(capacity, page_size())));
}

// A private anonymous mapping of `length` bytes (a multiple of the page
// size). Large ones start on a huge-page boundary, so the kernel can back
// all of them with huge pages instead of the aligned middle only.
uint8_t* map_block(uint64_t length) noexcept {
  const bool huge = length >= kHugePage;
  const uint64_t extra = huge ? kHugePage : 0;
  void* raw = mmap(nullptr, static_cast<size_t>(length + extra), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  auto base = reinterpret_cast<uintptr_t>(raw);
  uintptr_t start = huge ? static_cast<uintptr_t>(round_up(base, kHugePage)) : base;
  if (start != base) munmap(raw, start - base);
  uintptr_t end = start + static_cast<uintptr_t>(length);
  uintptr_t map_end = base + static_cast<uintptr_t>(length + extra);
  if (map_end != end) munmap(reinterpret_cast<void*>(end), map_end - end);
#ifdef MADV_HUGEPAGE
  if (huge) madvise(reinterpret_cast<void*>(start), static_cast<size_t>(length), MADV_HUGEPAGE);
#endif
  return reinterpret_cast<uint8_t*>(start);
}

}  // namespace

std::optional<AlignedBlock> AlignedBlock::allocate(uint64_t size) noexcept {
  AlignedBlock block;
  if (size == 0) return block;
  // Beyond this the rounding would overflow, and no allocator serves it.
  if (size > (uint64_t{1} << 62)) return std::nullopt;
  const uint64_t capacity = round_up(size, kAlignment);
  if (capacity >= kMapThreshold) {
    uint8_t* data = map_block(round_up(capacity, page_size()));
    if (!data) return std::nullopt;
    block.data_ = data;
    block.free_ = free_mapped;
  } else {
    uint8_t* data = heap_block(capacity);
    if (!data) return std::nullopt;
    block.data_ = data;
    block.free_ = free_heap;
  }
  block.size_ = size;
  block.capacity_ = capacity;
  return block;
}

std::optional<AlignedBlock> AlignedBlock::copy_of(std::span<const uint8_t> bytes) noexcept {
  auto block = allocate(bytes.size());
  if (block && !bytes.empty()) std::memcpy(block->data(), bytes.data(), bytes.size());
  return block;
}

bool AlignedBlock::grow(uint64_t size) noexcept {
  if (size <= size_) return size == size_;
  if (size > (uint64_t{1} << 62)) return false;
  const uint64_t capacity = round_up(size, kAlignment);
  if (capacity == capacity_) {
    size_ = size;
    return true;
  }
#ifdef MREMAP_MAYMOVE
  if (free_ == free_mapped) {
    const uint64_t length = round_up(capacity, page_size());
    void* moved = mremap(data_, static_cast<size_t>(round_up(capacity_, page_size())),
                         static_cast<size_t>(length), MREMAP_MAYMOVE);
    if (moved == MAP_FAILED) return false;
#ifdef MADV_HUGEPAGE
    if (length >= kHugePage) madvise(moved, static_cast<size_t>(length), MADV_HUGEPAGE);
#endif
    data_ = static_cast<uint8_t*>(moved);
    size_ = size;
    capacity_ = capacity;
    return true;
  }
#endif
  std::optional<AlignedBlock> grown = allocate(size);
  if (!grown) return false;
  if (size_ > 0) std::memcpy(grown->data_, data_, static_cast<size_t>(size_));
  *this = std::move(*grown);
  return true;
}

AlignedBlock& AlignedBlock::operator=(AlignedBlock&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    free_ = std::exchange(other.free_, nullptr);
  }
  return *this;
}

AlignedBlock::Released AlignedBlock::release() noexcept {
  Released out{data_, size_, capacity_, free_ ? free_ : free_heap};
  data_ = nullptr;
  size_ = capacity_ = 0;
  free_ = nullptr;
  return out;
}

void AlignedBlock::reset() noexcept {
  if (data_) free_(data_, capacity_);
  data_ = nullptr;
  size_ = capacity_ = 0;
  free_ = nullptr;
}

}  // namespace quilix
