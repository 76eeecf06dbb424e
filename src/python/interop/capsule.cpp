// Tensor.__quilix__ and from_quilix, built entirely from the exported C
// interface so that other extensions can produce and consume the same
// capsules with nothing but the public header.
//
// A consumed capsule's list and context stay alive for as long as any tensor
// borrows their memory: they are moved into a holder object that every
// borrowed store keeps alive, beside the object asked for the capsule.
// Destroying them at once would drop the reference the context holds on the
// producer, and when the object asked for the capsule is not what owns the
// memory (a wrapper whose __quilix__ returns a temporary tensor's capsule),
// nothing would be left to keep that memory in place. Holding them also honours a foreign producer whose buffer
// release callbacks free the memory.
#include "python/interop/capsule.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "capi/capi_internal.h"
#include "core/descriptor/descriptor.h"
#include "python/bind/errors.h"
#include "python/bind/registry.h"
#include "python/tensor/buffer.h"
#include "python/tensor/tensor.h"
#include "python/tensor/tensor_internal.h"
#include "python/tensor/tensor_views.h"
#include "python/values/device.h"
#include "python/values/dtype.h"
#include "quilix/quilix.h"

namespace quilix::py {
namespace {

constexpr char kCapsuleName[] = "quilix_tensor";
constexpr char kUsedCapsuleName[] = "used_quilix_tensor";
// The holder of a consumed capsule's list and context; never handed to a
// consumer, so its name only has to differ from the protocol's.
constexpr char kHoldingsName[] = "quilix_tensor.holdings";
constexpr int32_t kAbiVersion = QUILIX_C_ABI_VERSION;

std::string status_text(QuilixStatus status) { return std::to_string(status); }

// Owner of a C record for the stretch of code that may fail while it holds
// it; the destroy functions leave NULL behind, so a record handed on is
// simply taken out first.
template <class T, QuilixStatus (*Destroy)(T**)>
struct Owned {
  T* ptr = nullptr;
  Owned() = default;
  explicit Owned(T* p) : ptr(p) {}
  Owned(Owned&& other) noexcept : ptr(std::exchange(other.ptr, nullptr)) {}
  Owned& operator=(Owned&&) = delete;
  ~Owned() { Destroy(&ptr); }
};
using ListHolder = Owned<QuilixBufferList, &quilix_buffer_list_destroy>;
using ContextHolder = Owned<TensorContext, &quilix_tensor_context_destroy>;

// The context's release callback: `user` is a one-slot box holding a strong
// reference to the producer. A native consumer may destroy the context on
// any thread, so the reference takes the one path that is safe everywhere.
void release_capsule_owner(void* user) {
  if (!user) return;
  auto* box = static_cast<PyObject**>(user);
  PyObject* owner = *box;
  delete box;
  release_anywhere(owner);
}

// Acts only on an unconsumed capsule: once a consumer has renamed it, the
// list and the context are the consumer's.
void native_capsule_destructor(PyObject* capsule) {
  PreservedError preserved;
  const char* name = PyCapsule_GetName(capsule);
  if (!name || std::strcmp(name, kCapsuleName) != 0) {
    PyErr_Clear();
    return;
  }
  auto* list = static_cast<QuilixBufferList*>(PyCapsule_GetPointer(capsule, kCapsuleName));
  auto* context = static_cast<TensorContext*>(PyCapsule_GetContext(capsule));
  PyErr_Clear();
  // The list first, then the context with its reference to the producer.
  if (list) quilix_buffer_list_destroy(&list);
  if (context) quilix_tensor_context_destroy(&context);
}

// What a consumed capsule leaves to its tensor: the list and context,
// destroyed only when the last store borrowing their memory is released;
// members go in reverse order, so the context first, then the list.
struct CapsuleHoldings {
  ListHolder list;
  ContextHolder context;
};

void destroy_capsule_holdings(PyObject* capsule) {
  PreservedError preserved;
  auto* holdings = static_cast<CapsuleHoldings*>(PyCapsule_GetPointer(capsule, kHoldingsName));
  PyErr_Clear();
  delete holdings;
}

// The owner of every store of a consumed capsule: (object, holdings). The
// object sits in a tuple rather than inside the holdings so that the
// collector sees the reference: an object that keeps the tensor made from
// its own capsule (self.view = from_quilix(self)) forms a cycle it can free.
Ref hold_consumed(PyObject* object, ListHolder list, ContextHolder context) {
  std::unique_ptr<CapsuleHoldings> holdings(
      new CapsuleHoldings{std::move(list), std::move(context)});
  Ref holder =
      Ref::checked(PyCapsule_New(holdings.get(), kHoldingsName, &destroy_capsule_holdings));
  holdings.release();
  return Ref::checked(PyTuple_Pack(2, object, holder.get()));
}

// One buffer of the capsule being produced.
struct CapsuleEntry {
  const void* data;
  uint64_t byte_size;
  uint32_t alignment;
  uint8_t device;
  uint8_t sync_mode;
  uint8_t memory_class;
  bool held_on_host;  // memory this module holds, whatever the device says
};

// Producing steps 3.1 to 3.8: a capsule over `entries` that holds `owner`
// until its context is destroyed.
Ref build_capsule(Ref owner, const TensorDescriptor& descriptor,
                  const std::vector<CapsuleEntry>& entries) {
  const auto& rows = descriptor.buffers();
  if (entries.size() != rows.size())
    throw_error(invalid_descriptor_error(),
                "descriptor declares " + std::to_string(rows.size()) + " buffers but " +
                    std::to_string(entries.size()) + " were supplied");
  auto encoded = descriptor.encode();
  if (!encoded.ok()) throw_core_error(encoded.error(), "failed to encode descriptor: ");

  ListHolder list;
  QuilixStatus status = quilix_buffer_list_new(entries.size(), &list.ptr);
  if (status != QUILIX_STATUS_OK)
    throw_error(buffer_error(), "failed to create QuilixBufferList (status " +
                                    status_text(status) + ")");
  for (const CapsuleEntry& e : entries) {
    QuilixBuffer* buf = nullptr;
    status = quilix_buffer_from_ptr(const_cast<void*>(e.data), e.byte_size, e.alignment, e.device,
                                    e.sync_mode, e.memory_class, nullptr, nullptr, &buf);
    if (status != QUILIX_STATUS_OK)
      throw_error(buffer_error(), "failed to create QuilixBuffer handle (status " +
                                      status_text(status) + ")");
    if (e.held_on_host) capi::mark_held_on_host(buf);
    status = quilix_buffer_list_push(list.ptr, buf);
    if (status != QUILIX_STATUS_OK) {
      quilix_buffer_destroy(buf);
      throw_error(buffer_error(), "failed to append buffer to QuilixBufferList (status " +
                                      status_text(status) + ")");
    }
  }

  auto box = std::make_unique<PyObject*>(nullptr);
  *box = owner.release();
  ContextHolder context;
  status = quilix_tensor_context_new(kAbiVersion, encoded->data(), encoded->size(), box.get(),
                                     &release_capsule_owner, &context.ptr);
  if (status != QUILIX_STATUS_OK || !context.ptr) {
    release_capsule_owner(box.release());
    throw_error(buffer_error(), "failed to build the capsule context (status " +
                                    status_text(status) + ")");
  }
  box.release();  // the context owns it now

  Ref capsule = Ref::steal(PyCapsule_New(list.ptr, kCapsuleName, &native_capsule_destructor));
  if (!capsule) throw_error(PyExc_MemoryError, "failed to create quilix_tensor capsule");
  list.ptr = nullptr;  // the capsule's destructor owns it now
  if (PyCapsule_SetContext(capsule.get(), context.ptr) != 0) {
    // The holder destroys the context; releasing the capsule, the list.
    capsule = Ref();
    throw_error(PyExc_RuntimeError, "failed to attach context to quilix_tensor capsule");
  }
  context.ptr = nullptr;
  return capsule;
}

[[noreturn]] void refuse_capsule(PyObject* capsule) {
  const char* name = PyCapsule_GetName(capsule);
  if (!name) PyErr_Clear();
  if (name && std::strcmp(name, kUsedCapsuleName) == 0)
    throw_error(buffer_error(),
                "quilix_tensor capsule has already been consumed; call __quilix__() again to get "
                "a fresh capsule");
  throw_error(buffer_error(), std::string("expected a 'quilix_tensor' PyCapsule, got '") +
                                  (name ? name : "null or not a capsule") + "'");
}

// The (address, size) of each buffer of a consumed list, and whether this
// module holds it in host memory.
struct CapsuleBuffer {
  const void* data;
  uint64_t size;
  bool held_on_host;
};

std::vector<CapsuleBuffer> read_buffers(const QuilixBufferList* list) {
  uint64_t count = 0;
  QuilixStatus status = quilix_buffer_list_len(list, &count);
  std::vector<CapsuleBuffer> buffers;
  for (uint64_t i = 0; status == QUILIX_STATUS_OK && i < count; ++i) {
    const QuilixBuffer* buf = nullptr;
    void* data = nullptr;
    uint64_t size = 0;
    status = quilix_buffer_list_get(list, i, &buf);
    if (status == QUILIX_STATUS_OK) status = quilix_buffer_data_ptr(buf, &data);
    if (status == QUILIX_STATUS_OK) status = quilix_buffer_byte_size(buf, &size);
    if (status != QUILIX_STATUS_OK)
      throw_error(buffer_error(), "quilix_tensor capsule: buffer " + std::to_string(i) +
                                      " could not be read (status " + status_text(status) + ")");
    buffers.push_back({data, size, capi::held_on_host(buf)});
  }
  return buffers;
}

Ref from_quilix(PyObject*, CallArgs call) {
  Args a("from_quilix", call, {"obj"}, 1, 1);
  PyObject* obj = a[0];

  Ref method = Ref::steal(PyObject_GetAttrString(obj, "__quilix__"));
  if (!method) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error_already_set();
    PyErr_Clear();
    throw_error(PyExc_TypeError,
                "argument does not support the __quilix__ protocol; use hasattr(obj, "
                "'__quilix__') to check before calling");
  }
  Ref capsule = Ref::checked(PyObject_CallNoArgs(method.get()));
  if (!PyCapsule_IsValid(capsule.get(), kCapsuleName)) refuse_capsule(capsule.get());

  auto* list = static_cast<QuilixBufferList*>(PyCapsule_GetPointer(capsule.get(), kCapsuleName));
  auto* context = static_cast<TensorContext*>(PyCapsule_GetContext(capsule.get()));
  if (!list || !context) {
    PyErr_Clear();
    throw_error(buffer_error(), "quilix_tensor capsule is malformed (null list or context)");
  }
  int32_t abi = 0;
  // Until the rename below the capsule still owns both records, so every
  // refusal leaves them to its destructor.
  if (quilix_tensor_context_abi_version(context, &abi) != QUILIX_STATUS_OK || abi != kAbiVersion)
    throw_error(unsupported_error(),
                "ABI version mismatch: capsule was produced with quilix ABI v" +
                    std::to_string(static_cast<uint32_t>(abi)) +
                    ", this consumer has ABI v" + std::to_string(kAbiVersion) +
                    "; ensure producer and consumer use the same quilix build");
  if (PyCapsule_SetName(capsule.get(), kUsedCapsuleName) != 0)
    throw_error(PyExc_RuntimeError, "failed to mark quilix_tensor capsule as consumed");
  ListHolder owned_list(list);
  ContextHolder owned_context(context);

  std::vector<CapsuleBuffer> buffers = read_buffers(list);
  const uint8_t* bytes = nullptr;
  uint64_t length = 0;
  if (quilix_tensor_context_descriptor(context, &bytes, &length) != QUILIX_STATUS_OK) length = 0;
  std::vector<uint8_t> encoded(bytes, bytes + (bytes ? length : 0));

  Ref holder = hold_consumed(obj, std::move(owned_list), std::move(owned_context));

  auto decoded = TensorDescriptor::decode(encoded);
  if (!decoded.ok()) decode_error_to_exception(decoded.error());
  TensorDescriptor& descriptor = decoded.value();
  const auto& rows = descriptor.buffers();
  if (rows.size() != buffers.size())
    throw_error(invalid_descriptor_error(), "capsule carries " + std::to_string(buffers.size()) +
                                                " buffers but its descriptor declares " +
                                                std::to_string(rows.size()));
  if (buffers.empty()) throw_error(buffer_error(), "quilix_tensor capsule carries no buffers");
  // The memory is trusted for what it says it holds, but buffers too short
  // for what the descriptor says is in them would let readers run past them.
  std::vector<uint64_t> sizes;
  sizes.reserve(buffers.size());
  for (const CapsuleBuffer& b : buffers) sizes.push_back(b.size);
  check_buffer_plan(descriptor, sizes);

  Ref dtype = new_dtype_object(descriptor.element_type());
  Ref device = device_object(DeviceValue{rows.front().device, 0, rows.front().memory_class});
  std::vector<BufferStore> stores;
  stores.reserve(buffers.size());
  // Read-only: nothing in the capsule says the producer allows writes. A
  // producer is trusted for where its memory lies as for its addresses and
  // sizes, except where the buffer itself says this module holds it in host
  // memory: that mark travels with the capsule, whoever hands it over.
  for (const CapsuleBuffer& b : buffers) {
    stores.push_back(BufferStore::Borrowed(holder, b.data, b.size, true));
    if (!b.held_on_host) stores.back().mark_placed_by_producer();
  }
  BufferStore main = std::move(stores.front());
  stores.erase(stores.begin());
  return create_tensor_object(TensorRecord(std::move(descriptor), std::move(stores),
                                           std::move(dtype), std::move(device), std::move(main)));
}

PyMethodDef g_from_quilix = method<&from_quilix>(
    "from_quilix",
    "from_quilix(obj)\n--\n\n"
    "A Tensor sharing the memory of any object with a __quilix__ method, without copying.\n"
    "\n"
    "The object's capsule carries the full descriptor (layout, quantization, sections) and\n"
    "every buffer; the new tensor keeps what owns that memory alive.\n"
    "\n"
    "Example:\n"
    "    >>> t = quilix.zeros([2, 3], dtype=quilix.float32)\n"
    "    >>> quilix.from_quilix(t).shape\n"
    "    (2, 3)");

}  // namespace

Ref tensor_quilix(PyObject* self, CallArgs call) {
  Args a("__quilix__", call, {"stream"}, 1, 0);  // stream is accepted and unused
  const auto& value = tensor_internal::tensor_value(self);
  BorrowFlag::Shared borrow(value.borrow);
  const TensorRecord& record = value.record;
  const auto& rows = record.descriptor.buffers();
  if (rows.empty())
    throw_error(buffer_error(),
                "tensor has no buffer handles; cannot produce a native protocol capsule");
  std::vector<CapsuleEntry> entries;
  for (size_t i = 0; i < rows.size(); ++i) {
    const BufferStore* store = record.store(i);
    if (!store) break;
    const BufferHandle& row = rows[i];
    // The row is the format's record of the tensor and goes out in the
    // descriptor as it is; the buffer's alignment is a promise about its
    // pointer. A row read from a file or stream may declare more than the
    // copy in memory has, so memory this module holds is promised only what
    // it has. A producer's own memory goes on with the producer's promise,
    // as it goes on with its device.
    const uint32_t alignment =
        store->length() == 0           ? 1u
        : store->placed_by_producer() ? row.alignment
                                      : alignment_held(row.alignment, store->data(),
                                                       store->length());
    entries.push_back({store->data(), store->length(), alignment, row.device.to_tag(),
                       static_cast<uint8_t>(row.sync_mode), row.memory_class.to_tag(),
                       !store->placed_by_producer()});
  }
  return build_capsule(Ref::borrow(self), record.descriptor, entries);
}

void register_capsule_protocol(PyObject* module) { add_function(module, &g_from_quilix); }

}  // namespace quilix::py
