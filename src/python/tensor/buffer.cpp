#include "python/tensor/buffer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "python/bind/errors.h"

namespace quilix::py {
namespace {

static_assert(sizeof(size_t) >= sizeof(uint64_t), "owned blocks are sized in 64-bit lengths");

// What an empty store points at: a real, aligned address that nothing reads.
alignas(kStoreAlignment) uint8_t g_empty_placeholder[kStoreAlignment];

uint64_t round_up(uint64_t n) { return (n + kStoreAlignment - 1) & ~(kStoreAlignment - 1); }

// Whether the copy rule borrows (true) or copies (false) n bytes at
// `address`; `alignment` receives the address's alignment for the refusal.
bool should_borrow(const void* address, uint64_t n, CopyMode copy, uint64_t& alignment) {
  alignment = kStoreAlignment;
  if (copy == CopyMode::Always) return false;
  if (n == 0) return true;  // nothing will be read, so the address is irrelevant
  alignment = address_alignment(address);
  return alignment == kStoreAlignment;
}

[[noreturn]] void refuse_copy(std::string_view what, uint64_t alignment) {
  throw_error(copy_required_error(),
              std::string(what) + " is " + std::to_string(alignment) + "-byte aligned, below the " +
                  std::to_string(kStoreAlignment) +
                  "-byte minimum the format requires; pass copy=None (the default) to copy it "
                  "into an aligned allocation, or allocate the source inside a `with "
                  "quilix.aligned_allocator():` block so no copy is needed");
}

// The object a borrowed store keeps as its base when it borrows an export:
// dropping the last reference releases the export under the interpreter lock.
PyType_Slot g_export_slots[] = {
    {Py_tp_dealloc, slot_dealloc<BufferView>()},
    {Py_tp_doc, const_cast<char*>("A held buffer export backing a borrowed tensor buffer.")},
    {0, nullptr},
};
PyType_Spec g_export_spec = {
    "builtins._BufferExport",
    static_cast<int>(sizeof(PyBox<BufferView>)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    g_export_slots,
};
TypeCell g_export_type(&g_export_spec);

}  // namespace

CopyMode copy_mode(std::optional<bool> copy) {
  if (!copy) return CopyMode::IfNeeded;
  return *copy ? CopyMode::Always : CopyMode::Never;
}

uint64_t aligned_block_size(uint64_t n) {
  if (n > kMaxStoreLength)
    throw std::length_error("buffer of " + std::to_string(n) +
                            " bytes exceeds the largest supported buffer of " +
                            std::to_string(kMaxStoreLength) + " bytes");
  return round_up(n);
}

uint64_t address_alignment(const void* address, uint64_t cap) {
  const auto low = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(address)) & (cap - 1);
  if (low == 0) return cap;
  return low & (~low + 1);  // lowest set bit
}

// ---------------------------------------------------------------------------
// BufferStore

BufferStore::BufferStore() noexcept : data_(g_empty_placeholder) {}

BufferStore::BufferStore(BufferStore&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      block_(std::exchange(other.block_, nullptr)),
      free_(std::exchange(other.free_, nullptr)),
      data_(std::exchange(other.data_, g_empty_placeholder)),
      length_(std::exchange(other.length_, 0)),
      read_only_(std::exchange(other.read_only_, false)),
      placed_by_producer_(std::exchange(other.placed_by_producer_, false)) {}

BufferStore& BufferStore::operator=(BufferStore&& other) noexcept {
  if (this != &other) {
    release();
    base_ = std::exchange(other.base_, nullptr);
    block_ = std::exchange(other.block_, nullptr);
    free_ = std::exchange(other.free_, nullptr);
    data_ = std::exchange(other.data_, g_empty_placeholder);
    length_ = std::exchange(other.length_, 0);
    read_only_ = std::exchange(other.read_only_, false);
    placed_by_producer_ = std::exchange(other.placed_by_producer_, false);
  }
  return *this;
}

BufferStore BufferStore::Borrowed(Ref base, const void* data, uint64_t length, bool read_only) {
  if (!base) throw std::logic_error("a borrowed buffer needs an owner");
  if (!data && length > 0) throw std::logic_error("a borrowed buffer of nonzero length has no address");
  BufferStore store;
  store.base_ = base.release();
  if (data) store.data_ = static_cast<uint8_t*>(const_cast<void*>(data));
  store.length_ = length;
  store.read_only_ = read_only;
  return store;
}

BufferStore BufferStore::adopt(uint8_t* data, uint64_t length, uint64_t capacity, FreeFn free) {
  BufferStore store;
  if (!data) return store;
  if (!free) throw std::logic_error("an adopted block needs its free function");
  if (length == 0 || capacity != round_up(length) || address_alignment(data) != kStoreAlignment) {
    free(data, capacity);
    throw std::logic_error("an adopted block must be a non-empty, 64-byte-aligned block of its "
                           "length rounded up to 64");
  }
  // The padding goes out with the block like that of our own copies.
  std::memset(data + length, 0, static_cast<size_t>(capacity - length));
  store.block_ = data;
  store.free_ = free;
  store.data_ = data;
  store.length_ = length;
  return store;
}

uint64_t BufferStore::block_size() const {
  if (base_) return length_;
  return round_up(length_);
}

void BufferStore::release() noexcept {
  if (base_) {
    release_anywhere(std::exchange(base_, nullptr));
  } else if (block_) {
    void* block = std::exchange(block_, nullptr);
    if (FreeFn free_block = std::exchange(free_, nullptr))
      free_block(block, round_up(length_));
    else
      std::free(block);
  }
  data_ = g_empty_placeholder;
  length_ = 0;
  read_only_ = false;
  placed_by_producer_ = false;
}

void BufferStore::release_optional(std::optional<BufferStore>& store) noexcept {
  if (store) store->release();
  store.reset();
}

void release_buffer_stores(std::vector<BufferStore>& stores) noexcept {
  // release() cannot fail, so every store is released whatever came before.
  for (BufferStore& store : stores) store.release();
}

uint8_t* BufferStore::allocate(uint64_t n, bool zero_fill) {
  // The import doors take foreign records up to NumPy's 2**63 - 1 bytes,
  // and copying one lands here: a block that no signed 64-bit size holds
  // is memory no allocator hands out, not a broken invariant.
  if (n > kMaxStoreLength) throw std::bad_alloc();
  uint64_t block = aligned_block_size(n);
  // A plain allocation with room to align the block by hand: the allocator's
  // aligned allocation costs several times as much, and every constructed
  // tensor makes one. A zeroed one comes from calloc, which for large blocks
  // hands out fresh pages without touching them.
  const auto size = static_cast<size_t>(block + kStoreAlignment - 1);
  void* raw = zero_fill ? std::calloc(size, 1) : std::malloc(size);
  if (!raw) throw std::bad_alloc();
  const auto skip = static_cast<size_t>(-reinterpret_cast<uintptr_t>(raw) & (kStoreAlignment - 1));
  block_ = raw;
  data_ = static_cast<uint8_t*>(raw) + skip;
  length_ = n;
  return data_;
}

BufferStore BufferStore::zeroed(uint64_t n) {
  BufferStore store;
  if (n > 0) store.allocate(n, true);
  return store;
}

BufferStore copy_to_aligned(const void* bytes, uint64_t n, bool read_only) {
  BufferStore store;
  if (n > 0) {
    uint8_t* p = store.allocate(n, false);
    std::memcpy(p, bytes, static_cast<size_t>(n));
    // The padding goes out with the block (writers emit whole 64-byte units),
    // so it must not carry stale heap contents.
    std::memset(p + n, 0, static_cast<size_t>(store.block_size() - n));
  }
  store.read_only_ = read_only;
  return store;
}

std::vector<BufferStore> copy_into_aligned_buffers(
    const std::vector<std::span<const uint8_t>>& blocks) {
  std::vector<BufferStore> stores;
  stores.reserve(blocks.size());
  for (const auto& block : blocks) stores.push_back(copy_to_aligned(block.data(), block.size()));
  return stores;
}

bool copy_rule_copies(const void* address, uint64_t n, CopyMode copy) {
  uint64_t alignment = 0;
  return copy != CopyMode::Never && !should_borrow(address, n, copy, alignment);
}

BufferStore borrow_or_copy_foreign(const void* address, uint64_t n, Ref owner, CopyMode copy,
                                   std::string_view what, bool read_only) {
  uint64_t alignment = 0;
  if (should_borrow(address, n, copy, alignment))
    return BufferStore::Borrowed(std::move(owner), address, n, read_only);
  if (copy == CopyMode::Never) {
    owner = Ref();  // before the error is set: dropping it may run arbitrary code
    refuse_copy(what, alignment);
  }
  return copy_to_aligned(address, n, read_only);
}

// ---------------------------------------------------------------------------
// BufferView

std::optional<BufferView> BufferView::acquire(PyObject* obj) {
  if (!PyObject_CheckBuffer(obj)) return std::nullopt;
  BufferView v;
  v.view_ = std::make_unique<Py_buffer>();
  if (PyObject_GetBuffer(obj, v.view_.get(), PyBUF_ANY_CONTIGUOUS) < 0) {
    v.view_.reset();  // nothing was exported
    if (PyErr_ExceptionMatches(PyExc_BufferError) || PyErr_ExceptionMatches(PyExc_TypeError) ||
        PyErr_ExceptionMatches(PyExc_ValueError)) {
      PyErr_Clear();
      return std::nullopt;
    }
    throw_error_already_set();
  }
  return v;
}

BufferView::BufferView(BufferView&& other) noexcept : view_(std::move(other.view_)) {}

BufferView& BufferView::operator=(BufferView&& other) noexcept {
  if (this != &other) {
    reset();
    view_ = std::move(other.view_);
  }
  return *this;
}

BufferView::~BufferView() { reset(); }

void BufferView::reset() noexcept {
  if (view_) {
    PyBuffer_Release(view_.get());
    view_.reset();
  }
}

BufferStore borrow_or_copy_view(BufferView view, CopyMode copy, std::string_view what) {
  const uint8_t* data = view.data();
  uint64_t n = view.length();
  uint64_t alignment = 0;
  if (should_borrow(data, n, copy, alignment)) {
    bool read_only = view.read_only();
    Ref holder = box_new<BufferView>(g_export_type.get(), std::move(view));
    return BufferStore::Borrowed(std::move(holder), data, n, read_only);
  }
  if (copy == CopyMode::Never) {
    { BufferView done = std::move(view); }  // give the export back before raising
    refuse_copy(what, alignment);
  }
  return copy_to_aligned(data, n, view.read_only());
}

}  // namespace quilix::py
