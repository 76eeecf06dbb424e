// Storage of one tensor buffer: a private 64-byte-aligned block, or a window
// onto foreign memory whose owner is kept alive for as long as the window is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "python/bind/bind.h"

namespace quilix::py {

// The `copy` argument of the zero-copy constructors: None, False, True.
enum class CopyMode {
  IfNeeded,  // None: borrow when the memory allows, copy otherwise
  Never,     // False: borrow or raise CopyRequiredError
  Always,    // True: copy even when borrowing would be possible
};

// None -> IfNeeded, False -> Never, True -> Always.
CopyMode copy_mode(std::optional<bool> copy);

// Owned blocks are sized in whole units of this, and every owned block and
// every borrowed non-empty window starts at a multiple of it.
inline constexpr uint64_t kStoreAlignment = 64;
// Largest length whose rounded-up block still fits a signed 64-bit size.
inline constexpr uint64_t kMaxStoreLength = (uint64_t{1} << 63) - kStoreAlignment;

// n rounded up to a multiple of 64; an internal fault above kMaxStoreLength.
uint64_t aligned_block_size(uint64_t n);

// The alignment the address has, up to `cap` (a power of two): its lowest
// set bit, or `cap` when the address is a multiple of it (NULL included).
uint64_t address_alignment(const void* address, uint64_t cap = kStoreAlignment);

class BufferStore {
 public:
  // An empty owned store: length 0, nothing allocated.
  BufferStore() noexcept;
  ~BufferStore() { release(); }
  BufferStore(BufferStore&& other) noexcept;
  BufferStore& operator=(BufferStore&& other) noexcept;
  BufferStore(const BufferStore&) = delete;
  BufferStore& operator=(const BufferStore&) = delete;

  // A window onto memory that belongs to `base`; the store keeps `base`
  // alive. Writes through the store are possible only when `read_only` is
  // false and the caller knows the memory may be written.
  static BufferStore Borrowed(Ref base, const void* data, uint64_t length, bool read_only);
  // A fresh owned, writable store of n zero bytes (nothing allocated when n
  // is 0), for builders that write their values in place before handing
  // the store on. Exhausted memory surfaces as std::bad_alloc.
  static BufferStore zeroed(uint64_t n);

  // Frees a block handed over to adopt(); `capacity` is the block's size.
  using FreeFn = void (*)(void* data, uint64_t capacity) noexcept;
  // An owned store that takes over a block someone else allocated, so that
  // bytes a reader put in place need not be copied again: `data` is
  // 64-byte aligned with `capacity` (a multiple of 64, at least `length`)
  // bytes behind it, and `free(data, capacity)` releases it. The bytes past
  // `length` are cleared, as every owned block's are. A null `data` is an
  // empty store.
  static BufferStore adopt(uint8_t* data, uint64_t length, uint64_t capacity, FreeFn free);

  bool is_borrowed() const { return base_ != nullptr; }
  // Whether the memory may lie where its buffer-table row says: true only
  // for memory a producer handed in through the capsule protocol, which
  // carries where the producer put it. Memory this module allocated, read
  // or borrowed from a host library is host memory whatever the row's
  // device, and must not be handed on as anything else.
  bool placed_by_producer() const { return placed_by_producer_; }
  // Marks a borrowed store as the producer's placement (see above).
  void mark_placed_by_producer() { placed_by_producer_ = is_borrowed(); }
  // The owner of borrowed memory; nullptr for an owned store.
  PyObject* base() const { return base_; }
  // Never null; for an empty store it is a placeholder that must not be read.
  const uint8_t* data() const { return data_; }
  uint64_t length() const { return length_; }
  bool read_only() const { return read_only_; }
  // nullptr when the memory must not be written (a read-only source).
  uint8_t* writable_data() const { return read_only_ ? nullptr : data_; }
  // Bytes reserved behind data(): the 64-rounded block of an owned store,
  // the length of a borrowed one.
  uint64_t block_size() const;

  // Frees the block or drops the owner, leaving an empty owned store. Safe
  // on any thread: the owner goes through release_anywhere.
  void release() noexcept;
  static void release_optional(std::optional<BufferStore>& store) noexcept;

 private:
  friend BufferStore copy_to_aligned(const void* bytes, uint64_t n, bool read_only);
  // Gives an empty owned store a block for n > 0 bytes; returns its start.
  // A length past kMaxStoreLength surfaces as std::bad_alloc, as exhausted
  // memory does.
  uint8_t* allocate(uint64_t n, bool zero_fill);

  PyObject* base_ = nullptr;  // strong reference, or nullptr when owned
  void* block_ = nullptr;     // the allocation an owned data_ lies in
  // How block_ goes back: null for our own allocations (std::free), the
  // allocator's function for an adopted block.
  FreeFn free_ = nullptr;
  uint8_t* data_;
  uint64_t length_ = 0;
  bool read_only_ = false;
  bool placed_by_producer_ = false;
};

// Releases each store in order.
void release_buffer_stores(std::vector<BufferStore>& stores) noexcept;

// A fresh owned copy of n bytes (nothing allocated when n is 0), read-only
// when `read_only` says so. Exhausted memory surfaces as std::bad_alloc,
// which the call boundary turns into MemoryError.
BufferStore copy_to_aligned(const void* bytes, uint64_t n, bool read_only = false);
std::vector<BufferStore> copy_into_aligned_buffers(
    const std::vector<std::span<const uint8_t>>& blocks);

// Whether borrow_or_copy_foreign reads the n bytes at `address` under
// `copy` to copy them: never under Never, which refuses instead.
bool copy_rule_copies(const void* address, uint64_t n, CopyMode copy);

// Borrows n bytes at `address` from `owner` or copies them, by the copy rule:
// Always copies; otherwise an empty or 64-byte-aligned buffer is borrowed,
// and a misaligned one is copied (IfNeeded) or refused with
// CopyRequiredError naming `what` (Never). `owner` is consumed in every
// outcome. A copy is as read-only as its source, so whether the address
// happened to be aligned never changes what a consumer may do with the
// store. Needs the interpreter lock.
BufferStore borrow_or_copy_foreign(const void* address, uint64_t n, Ref owner, CopyMode copy,
                                   std::string_view what, bool read_only = true);

// A held export of an object's buffer protocol. While it lives the exporter
// keeps its memory where it is: a bytearray refuses to resize, an array
// refuses to grow. Must be destroyed with the interpreter lock held.
class BufferView {
 public:
  // Exports `obj` as one contiguous run of bytes (C or Fortran order).
  // nullopt, with no Python error left set, when `obj` has no buffer
  // interface or cannot export its memory contiguously; other failures of
  // the exporter (MemoryError and the like) are raised.
  static std::optional<BufferView> acquire(PyObject* obj);

  BufferView(BufferView&& other) noexcept;
  BufferView& operator=(BufferView&& other) noexcept;
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  ~BufferView();

  const uint8_t* data() const { return static_cast<const uint8_t*>(view_->buf); }
  uint64_t length() const { return static_cast<uint64_t>(view_->len); }
  bool read_only() const { return view_->readonly != 0; }
  // The exporting object.
  PyObject* object() const { return view_->obj; }

 private:
  BufferView() = default;
  void reset() noexcept;

  // Kept at a fixed address: exporters may point fields of the view at the
  // view itself (shape at len), so the struct is never moved.
  std::unique_ptr<Py_buffer> view_;
};

// borrow_or_copy_foreign for an exported buffer: a borrowed store keeps the
// export itself alive (and through it the exporter), so the memory can be
// neither freed nor moved while the store exists. A copy releases the export
// at once.
BufferStore borrow_or_copy_view(BufferView view, CopyMode copy, std::string_view what);

}  // namespace quilix::py
