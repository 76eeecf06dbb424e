// aligned_allocator() and AlignedAllocatorCtx: a NumPy data-memory handler
// that gives every array allocated inside a `with` block 64-byte-aligned
// data, so that such arrays can later be borrowed instead of copied.
//
// NumPy keeps the handler capsule with each array and frees the array's data
// through it, however long after the block ends; the record and its four
// functions therefore live as long as the module, and the functions depend
// on nothing but the header they put before each block.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "python/bind/errors.h"
#include "python/bind/registry.h"
#include "python/interop/modules.h"

namespace quilix::py {
namespace {

// ---------------------------------------------------------------------------
// NumPy's published data-memory handler ABI (NumPy 1.22 and later).

struct NumpyDataMemAllocator {
  void* ctx;
  void* (*malloc)(void* ctx, size_t size);
  void* (*calloc)(void* ctx, size_t count, size_t element_size);
  void* (*realloc)(void* ctx, void* data, size_t new_size);
  void (*free)(void* ctx, void* data, size_t size);
};

struct NumpyDataMemHandler {
  char name[127];
  uint8_t version;
  NumpyDataMemAllocator allocator;
};

static_assert(offsetof(NumpyDataMemHandler, version) == 127);
static_assert(offsetof(NumpyDataMemHandler, allocator) == 128);

// NumPy's API table is an array of pointers; this entry installs a handler
// capsule in the current thread and context and returns the previous one.
constexpr size_t kSetHandlerEntry = 304;
using SetHandlerFn = PyObject* (*)(PyObject*);

// ---------------------------------------------------------------------------
// The blocks: a 64-byte header holding the requested size, then the data.

constexpr uint64_t kHeader = 64;
constexpr uint64_t kBlockAlignment = 64;
// The largest request whose block (request + header, rounded up to the
// alignment) is still a valid allocation size.
constexpr uint64_t kMaxRequest = 0x7FFFFFFFFFFFFF80;

uint8_t* block_of(void* data) { return static_cast<uint8_t*>(data) - kHeader; }

uint64_t block_bytes(uint64_t request) {
  // aligned_alloc wants a whole number of alignment units.
  return (request + kHeader + kBlockAlignment - 1) & ~(kBlockAlignment - 1);
}

void write_request(uint8_t* block, uint64_t request) {
  for (int i = 0; i < 8; ++i) block[i] = static_cast<uint8_t>(request >> (8 * i));
}

uint64_t read_request(const uint8_t* block) {
  uint64_t request = 0;
  for (int i = 0; i < 8; ++i) request |= uint64_t{block[i]} << (8 * i);
  return request;
}

void* allocate(uint64_t request, bool zeroed) {
  if (request > kMaxRequest) return nullptr;
  const uint64_t bytes = block_bytes(request);
  auto* block = static_cast<uint8_t*>(std::aligned_alloc(kBlockAlignment, bytes));
  if (!block) return nullptr;
  if (zeroed) std::memset(block, 0, bytes);
  write_request(block, request);
  // Even a request of 0 gets its own block, so the address is unique.
  return block + kHeader;
}

void* aligned_handler_malloc(void*, size_t size) { return allocate(size, false); }

void* aligned_handler_calloc(void*, size_t count, size_t element_size) {
  size_t request = 0;
  if (__builtin_mul_overflow(count, element_size, &request)) return nullptr;
  return allocate(request, true);
}

void* aligned_handler_realloc(void*, void* data, size_t new_size) {
  if (!data) return allocate(new_size, false);
  if (new_size > kMaxRequest) return nullptr;
  uint8_t* old_block = block_of(data);
  const uint64_t old_size = read_request(old_block);
  if (old_size > kMaxRequest) return nullptr;
  if (block_bytes(old_size) == block_bytes(new_size)) {
    write_request(old_block, new_size);
    return data;
  }
  // The platform's realloc does not keep the alignment, so the data moves
  // into a fresh aligned block; on failure the old block stays as it was.
  void* moved = allocate(new_size, false);
  if (!moved) return nullptr;
  std::memcpy(moved, data, static_cast<size_t>(old_size < new_size ? old_size : new_size));
  std::free(old_block);
  return moved;
}

void aligned_handler_free(void*, void* data, size_t) {
  if (!data) return;
  // The header decides, not the size NumPy passes: NumPy's idea of an
  // array's size can differ from what was allocated (a shrunk resize).
  uint8_t* block = block_of(data);
  // A header no allocation of ours can have written: leaking is the only
  // outcome that cannot free memory we do not own.
  if (read_request(block) > kMaxRequest) return;
  std::free(block);
}

NumpyDataMemHandler g_handler = {
    "quilix_aligned",
    1,
    {nullptr, &aligned_handler_malloc, &aligned_handler_calloc, &aligned_handler_realloc,
     &aligned_handler_free},
};

// ---------------------------------------------------------------------------
// Installing a handler

uint8_t version_part(PyObject* version, const char* name) {
  Ref part = Ref::checked(PyObject_GetAttrString(version, name));
  return from_python<uint8_t>(part.get());
}

// Installs `capsule` as NumPy's handler of the current thread and context;
// returns the previous one.
Ref numpy_set_mem_handler(PyObject* capsule) {
  Ref numpy = numpy_module();
  Ref version_text = Ref::checked(PyObject_GetAttrString(numpy.get(), "__version__"));
  const std::string text = from_python<std::string>(version_text.get());
  Ref numpy_lib = Ref::checked(PyImport_ImportModule("numpy.lib"));
  Ref version = Ref::checked(
      PyObject_CallMethod(numpy_lib.get(), "NumpyVersion", "O", version_text.get()));
  const uint8_t major = version_part(version.get(), "major");
  const uint8_t minor = version_part(version.get(), "minor");
  if (major == 0 || (major == 1 && minor < 22))
    throw_error(unsupported_error(),
                "quilix.aligned_allocator needs NumPy >= 1.22 for the pluggable data-memory "
                "allocator (NEP 49); this is NumPy " +
                    text);

  Ref multiarray = Ref::checked(
      PyImport_ImportModule(major < 2 ? "numpy.core.multiarray" : "numpy._core.multiarray"));
  Ref api = Ref::checked(PyObject_GetAttrString(multiarray.get(), "_ARRAY_API"));
  // NumPy publishes the table under no capsule name; whatever name it has is
  // the one to ask with.
  const char* api_name = PyCapsule_GetName(api.get());
  if (!api_name && PyErr_Occurred()) throw_error_already_set();
  auto** table = static_cast<void**>(PyCapsule_GetPointer(api.get(), api_name));
  if (!table) throw_error_already_set();
  void* entry = table[kSetHandlerEntry];
  if (!entry)
    throw_error(unsupported_error(),
                "this NumPy build exposes no PyDataMem_SetHandler; the pluggable allocator "
                "(NEP 49) is unavailable");
  return Ref::checked(reinterpret_cast<SetHandlerFn>(entry)(capsule));
}

// ---------------------------------------------------------------------------
// AlignedAllocatorCtx

struct AllocatorCtxState {
  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(saved.get());
    return 0;
  }
  void clear() {
    Ref dropped = std::move(saved);  // emptied before the release runs any code
  }

  // The handler that was current at __enter__; empty while inactive.
  Ref saved;
  BorrowFlag borrow;
};

using CtxBox = PyBox<AllocatorCtxState>;

const char kCtxDoc[] =
    "AlignedAllocatorCtx()\n--\n\n"
    "Context manager that makes NumPy allocate 64-byte-aligned array data for the\n"
    "duration of a with block, so that the arrays can be borrowed without a copy.\n"
    "\n"
    "Arrays made inside the block are freed correctly after it ends. The handler is\n"
    "NumPy's per-thread, per-context one: threads started inside the block do not\n"
    "use it. Blocks nest; an object cannot be entered again while it is active, but\n"
    "it can be reused after its block has ended. Usually made by aligned_allocator().";

Ref ctx_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("AlignedAllocatorCtx", args, kwargs, {}, 0, 0);
  return box_new<AllocatorCtxState>(type);
}

Ref ctx_enter(CtxBox* self) {
  AllocatorCtxState& state = self->value;
  BorrowFlag::Exclusive borrow(state.borrow);
  if (state.saved)
    throw_error(PyExc_RuntimeError,
                "this quilix.aligned_allocator() is already active; call it again to nest, "
                "rather than re-entering the same object");
  Ref capsule = Ref::checked(PyCapsule_New(&g_handler, "mem_handler", nullptr));
  state.saved = numpy_set_mem_handler(capsule.get());
  return none();
}

Ref ctx_exit(CtxBox* self, CallArgs call) {
  Args a("__exit__", call, {"_exc_type", "_exc_val", "_exc_tb"}, 3, 3);
  AllocatorCtxState& state = self->value;
  // Released after the borrow ends: dropping a handler may run code.
  Ref saved;
  Ref replaced;
  BorrowFlag::Exclusive borrow(state.borrow);
  saved = std::move(state.saved);
  if (saved) replaced = numpy_set_mem_handler(saved.get());
  return bool_object(false);
}

PyMethodDef g_ctx_methods[] = {
    method<&ctx_enter>("__enter__",
                       "__enter__($self, /)\n--\n\n"
                       "Installs the aligned handler for the current thread and context."),
    method<&ctx_exit>("__exit__",
                      "__exit__($self, _exc_type, _exc_val, _exc_tb)\n--\n\n"
                      "Restores the handler that was current at __enter__; returns False so\n"
                      "that exceptions propagate."),
    kMethodEnd,
};

PyType_Slot g_ctx_slots[] = {
    {Py_tp_doc, const_cast<char*>(kCtxDoc)},
    {Py_tp_new, slot_new<&ctx_new>()},
    {Py_tp_dealloc, slot_gc_dealloc<AllocatorCtxState>()},
    {Py_tp_traverse, slot_traverse<AllocatorCtxState>()},
    {Py_tp_clear, slot_clear<AllocatorCtxState>()},
    {Py_tp_methods, g_ctx_methods},
    {0, nullptr},
};

PyType_Spec g_ctx_spec = {
    "builtins.AlignedAllocatorCtx",
    static_cast<int>(sizeof(CtxBox)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    g_ctx_slots,
};

TypeCell g_ctx_type(&g_ctx_spec);

Ref aligned_allocator(PyObject*) { return box_new<AllocatorCtxState>(g_ctx_type.get()); }

PyMethodDef g_aligned_allocator_def = method<&aligned_allocator>(
    "aligned_allocator",
    "aligned_allocator()\n--\n\n"
    "Returns a context manager under which every array NumPy allocates gets\n"
    "64-byte-aligned data (NumPy >= 1.22), so from_numpy borrows it without a copy:\n"
    "\n"
    "    with quilix.aligned_allocator():\n"
    "        arr = numpy.zeros(1 << 20, dtype=numpy.float32)\n"
    "    t = quilix.from_numpy(arr, copy=False)");

}  // namespace

void register_aligned_allocator(PyObject* module) {
  add_function(module, &g_aligned_allocator_def);
  add_type(module, g_ctx_type.get());
}

}  // namespace quilix::py
