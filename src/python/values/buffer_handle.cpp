// BufferHandle: a frozen, hashable copy of one buffer-table row plus the
// Device object it reports; laid out like dtype.cpp.
#include "python/values/buffer_handle.h"

#include <string>

#include "core/siphash.h"
#include "python/bind/registry.h"

namespace quilix::py {
namespace {

using BufferHandleObject = PyBox<BufferHandleValue>;

// Each getter reads the row copied into the handle when it was made, so a handle keeps reporting
// the same values for as long as it lives.
Ref get_byte_size(BufferHandleObject* self) { return to_python(self->value.row.byte_size); }
Ref get_alignment(BufferHandleObject* self) { return to_python(self->value.row.alignment); }
Ref get_sync_mode(BufferHandleObject* self) {
  return to_python(sync_mode_name(self->value.row.sync_mode));
}
// Returns the held Device object itself rather than building a new one, so all handles of one
// table built by buffer_handle_table report the very same object.
Ref get_device(BufferHandleObject* self) { return self->value.device; }
// Derived from byte_size alone: a row with byte_size 0 is empty whatever its alignment, sync mode
// or device.
Ref get_is_empty(BufferHandleObject* self) { return to_python(self->value.row.byte_size == 0); }

Ref repr(BufferHandleObject* self) {
  const BufferHandle& row = self->value.row;
  // The device part of the text is the held object's own repr, e.g. quilix.Device(kind='cuda',
  // device_id=0, memory_class='standard').
  Ref device_text = Ref::checked(PyObject_Repr(self->value.device.get()));
  // Example: a 64-byte row aligned to 16 with event sync shows as BufferHandle(byte_size=64,
  // alignment=16, sync_mode='event', device=quilix.Device(...)).
  return to_python("BufferHandle(byte_size=" + std::to_string(row.byte_size) +
                   ", alignment=" + std::to_string(row.alignment) + ", sync_mode='" +
                   sync_mode_name(row.sync_mode) + "', device=" + message_text(device_text.get()) +
                   ")");
}

// Rows only: the held Device objects, and with them the device_id, take no
// part, so handles of a tensor and of its descriptor compare equal.
Ref richcompare(BufferHandleObject* self, PyObject* other, int op) {
  // Only the rows decide equality; two handles that hold different Device objects over equal rows
  // compare equal.
  return compare_values<BufferHandleValue>(
      reinterpret_cast<PyObject*>(self), other, op, buffer_handle_type(),
      [](const BufferHandleValue& a, const BufferHandleValue& b) { return a.row == b.row; });
}

// Hashing reads only the row, which keeps it consistent with richcompare: equal rows give equal
// hashes in every process.
uint64_t hash(BufferHandleObject* self) { return buffer_handle_hash(self->value.row); }

const char kBufferHandleDoc[] =
    "One row of a tensor's buffer table: what a buffer declares about itself (size,\n"
    "alignment, sync mode, device), without its bytes. Handles come from\n"
    "Tensor.buffer_handles and Descriptor.buffer_handles and cannot be constructed\n"
    "directly. They are immutable, compare by their row (not by the device object they\n"
    "report) and are hashable.";

PyGetSetDef g_getters[] = {
    getter<&get_byte_size>("byte_size", "The buffer's declared size in bytes."),
    getter<&get_alignment>("alignment",
                           "Alignment of the buffer's base address in bytes (a power of two)."),
    getter<&get_sync_mode>("sync_mode", "'producer_synced', 'event' or 'consumer_stream'."),
    getter<&get_device>("device", "The Device object this handle reports."),
    getter<&get_is_empty>("is_empty", "True when the buffer is declared empty (byte_size 0)."),
    kGetterEnd,
};

// There is no Py_tp_new slot, and the flag set in g_spec disallows instantiation, so
// BufferHandle() raises TypeError from Python.
PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>(kBufferHandleDoc)},
    {Py_tp_dealloc, slot_dealloc<BufferHandleValue>()},
    {Py_tp_repr, slot_unary<&repr>()},
    {Py_tp_hash, slot_hash<&hash>()},
    {Py_tp_richcompare, slot_richcompare<&richcompare>()},
    {Py_tp_getset, g_getters},
    {0, nullptr},
};

PyType_Spec g_spec = {
    "builtins.BufferHandle",
    sizeof(BufferHandleObject),
    0,
    kValueClassFlags | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    g_slots,
};

TypeCell g_type(&g_spec);

}  // namespace

// ---------------------------------------------------------------------------
// Internal interface

PyTypeObject* buffer_handle_type() { return g_type.get(); }

// The row is copied into the new object and the device reference is moved in, so the caller's Ref
// is consumed.
Ref buffer_handle_object(const BufferHandle& row, Ref device) {
  return box_new<BufferHandleValue>(buffer_handle_type(),
                                    BufferHandleValue{std::move(device), row});
}

// The same device Ref is copied into every handle; an empty span gives an empty tuple.
Ref buffer_handle_table(std::span<const BufferHandle> rows, const Ref& device) {
  return tuple_from(rows.size(), [&](size_t i) { return buffer_handle_object(rows[i], device); });
}

// Only a copy of the row comes back; the held Device object, and any device_id it carries, is
// dropped.
std::optional<BufferHandle> buffer_handle_from_object(PyObject* o) {
  if (!is_instance(o, buffer_handle_type())) return std::nullopt;
  return unbox<BufferHandleValue>(o).row;
}

// Fields are fed in a fixed order. For example, a named device kind contributes only its index,
// while a private kind adds its raw byte. This matches row equality, which compares the raw byte
// only for private kinds.
uint64_t buffer_handle_hash(const BufferHandle& row) {
  FieldHasher h;
  // byte_size is fed as 64 bits and alignment as 32 bits.
  h.u64(row.byte_size).u32(row.alignment);
  h.enumeration(row.device.index());
  if (row.device.is_private()) h.u8(row.device.raw());
  // The sync mode is fed as its enumerator value.
  h.enumeration(static_cast<uint64_t>(row.sync_mode));
  h.enumeration(row.memory_class.index());
  if (row.memory_class.is_private()) h.u8(row.memory_class.raw());
  return h.digest();
}

// Registers the type together with two alignment constants: MIN_BUFFER_ALIGNMENT from the core and
// PAGE_ALIGNMENT, which is 4096.
void register_buffer_handle(PyObject* module) {
  add_type(module, buffer_handle_type());
  add_to_module(module, "MIN_BUFFER_ALIGNMENT", to_python(unsigned{MIN_BUFFER_ALIGNMENT}));
  add_to_module(module, "PAGE_ALIGNMENT", to_python(unsigned{kPageAlignment}));
}

}  // namespace quilix::py
