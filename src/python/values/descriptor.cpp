// Descriptor: a frozen Python face of one TensorDescriptor, with the getters
// it shares with Tensor; laid out like dtype.cpp.
#include "python/values/descriptor.h"

#include <span>
#include <string>

#include "core/descriptor/shape_math.h"
#include "python/bind/errors.h"
#include "python/bind/quoting.h"
#include "python/bind/registry.h"
#include "python/layout/layout.h"
#include "python/values/buffer_handle.h"
#include "python/values/device.h"
#include "python/values/dtype.h"
#include "python/values/metadata.h"
#include "python/values/quantization.h"

namespace quilix::py {

// ---------------------------------------------------------------------------
// Getters shared with Tensor

Ref shape_object(const std::vector<uint64_t>& shape) { return extents_to_tuple(shape, true); }

// element_count_in_order yields nothing for a dynamic extent or a product past 2**64 - 1; both
// cases become None. Example: a shape of (2, 3, 4) gives 24.
Ref size_object(const std::vector<uint64_t>& shape) {
  const auto count = element_count_in_order(shape);
  return count ? to_python(*count) : none();
}

// There are three outcomes. A section that fails to decode raises, an absent section gives None,
// and a decoded scheme becomes a new object.
Ref quantization_getter(const TensorDescriptor& d) {
  auto scheme = d.decode_quantization();
  // The raise happens before any dereference, so the value checks below only run on a successfully
  // decoded Result.
  if (!scheme.ok()) throw_core_error(scheme.error(), "failed to decode quantization: ");
  if (!scheme->has_value()) return none();
  return quantization_to_object(**scheme);
}

// Each call builds a fresh object from the stored section, or returns None when the section is
// absent.
Ref statistics_getter(const TensorDescriptor& d) {
  return d.statistics() ? statistics_object(*d.statistics()) : none();
}

Ref shard_getter(const TensorDescriptor& d) {
  return d.shard() ? shard_object(*d.shard()) : none();
}

Ref extension_type_getter(const TensorDescriptor& d) {
  return d.extension_type() ? extension_type_object(*d.extension_type()) : none();
}

// The caller chooses the Device. That lets Tensor and Descriptor share this code while reporting
// different device objects.
Ref buffer_handles_tuple(const TensorDescriptor& d, const Ref& device) {
  return buffer_handle_table(d.buffers(), device);
}

// ---------------------------------------------------------------------------
// Equality

namespace {

// Floats compare as numbers here, unlike the core's bitwise record
// equality: 0.0 equals -0.0 and a NaN equals nothing.
bool statistics_equal(const Statistics& a, const Statistics& b) {
  // Each field is compared with ==, so float fields follow IEEE rules rather than bit patterns.
  return a.computed_mask == b.computed_mask && a.nnz == b.nnz &&
         a.sparsity_ratio == b.sparsity_ratio && a.value_min == b.value_min &&
         a.value_max == b.value_max && a.value_abs_max == b.value_abs_max &&
         a.value_mean == b.value_mean && a.value_stddev == b.value_stddev && a.nm_n == b.nm_n &&
         a.nm_m == b.nm_m && a.has_nan == b.has_nan && a.has_inf == b.has_inf;
}

// Two absent values are equal and one absent value is unequal. Only when both values are present
// is eq consulted.
template <class T, class Eq>
bool optional_equal(const std::optional<T>& a, const std::optional<T>& b, Eq eq) {
  // This check also guards the dereference below: once the presence flags match, !a covers
  // both-absent and only both-present reaches eq.
  if (a.has_value() != b.has_value()) return false;
  return !a || eq(*a, *b);
}

}  // namespace

// The same lambda compares each section whose own == is exact. Statistics alone uses
// statistics_equal, so a NaN statistic makes two otherwise identical descriptors unequal.
bool descriptors_equal(const TensorDescriptor& a, const TensorDescriptor& b) {
  const auto same = [](const auto& x, const auto& y) { return x == y; };
  // Buffer rows compare a device kind's or memory class's raw byte only for
  // the private kind; BufferHandle's own equality does exactly that.
  return a.version_major() == b.version_major() && a.version_minor() == b.version_minor() &&
         a.byte_offset() == b.byte_offset() && a.element_type() == b.element_type() &&
         a.shape() == b.shape() && a.layout() == b.layout() && a.buffers() == b.buffers() &&
         optional_equal(a.quantization(), b.quantization(), same) &&
         optional_equal(a.shard(), b.shard(), same) &&
         optional_equal(a.statistics(), b.statistics(), statistics_equal) &&
         optional_equal(a.extension_type(), b.extension_type(), same) &&
         a.member_role() == b.member_role();
}

DeviceValue declared_device(const TensorDescriptor& d) {
  // A record with no buffer rows reports the host: cpu, device_id 0, standard memory.
  if (d.buffers().empty()) return DeviceValue{DeviceKind::Cpu, 0, MemoryClass::Standard};
  const BufferHandle& row = d.buffers().front();
  // The row carries no device index, so device_id is always 0 here.
  return DeviceValue{row.device, 0, row.memory_class};
}

// ---------------------------------------------------------------------------
// The class

namespace {

// A Descriptor holds its record in the Result the decoder returns, always a
// value once the object exists: Descriptor.decode then has the decoder build
// the record inside the object, where moving it in afterwards walked its
// layout and sections twice more (a measurable part of the call).
using Record = Result<TensorDescriptor>;
using DescriptorObject = PyBox<Record>;

// Calls value() without a check. This relies on decode releasing any object whose Result holds an
// error before it can escape.
const TensorDescriptor& held(DescriptorObject* self) { return self->value.value(); }

// A failed encode raises with the prefix "cannot encode: ". A successful one moves the bytes out
// of the Result instead of copying them.
std::vector<uint8_t> encode_or_raise(const TensorDescriptor& d) {
  auto bytes = d.encode();
  if (!bytes.ok()) throw_core_error(bytes.error(), "cannot encode: ");
  return std::move(bytes).value();
}

Ref get_dtype(DescriptorObject* self) { return dtype_object(held(self).element_type()); }
Ref get_shape(DescriptorObject* self) { return shape_object(held(self).shape()); }
Ref get_ndim(DescriptorObject* self) { return to_python(held(self).rank()); }
Ref get_size(DescriptorObject* self) { return size_object(held(self).shape()); }
Ref get_layout(DescriptorObject* self) { return layout_to_object(held(self).layout()); }
// declared_device is read once per call, and every handle in the tuple shares that single Device.
Ref get_buffer_handles(DescriptorObject* self) {
  // One Device for the whole table rather than one per row.
  return buffer_handles_tuple(held(self), device_object(declared_device(held(self))));
}
Ref get_buffer_count(DescriptorObject* self) {
  return to_python(static_cast<uint64_t>(held(self).buffers().size()));
}
// Builds a new Device on each access, so two reads of d.device are equal but are not the same
// object.
Ref get_device(DescriptorObject* self) { return device_object(declared_device(held(self))); }
Ref get_quantization(DescriptorObject* self) { return quantization_getter(held(self)); }
Ref get_shard(DescriptorObject* self) { return shard_getter(held(self)); }
Ref get_statistics(DescriptorObject* self) { return statistics_getter(held(self)); }
Ref get_extension_type(DescriptorObject* self) { return extension_type_getter(held(self)); }
Ref get_byte_offset(DescriptorObject* self) { return to_python(held(self).byte_offset()); }
// PyTuple_Pack takes its own references, so major and minor release theirs when the function
// returns.
Ref get_version(DescriptorObject* self) {
  Ref major = to_python(unsigned{held(self).version_major()});
  Ref minor = to_python(unsigned{held(self).version_minor()});
  return Ref::checked(PyTuple_Pack(2, major.get(), minor.get()));
}
// Nothing is cached: the record cannot change, but a length kept beside it
// would be one more thing to keep right.
Ref get_encoded_len(DescriptorObject* self) {
  // Runs a full encode on every access, so this getter costs as much as encode().
  return to_python(static_cast<uint64_t>(encode_or_raise(held(self)).size()));
}

Ref encode(DescriptorObject* self) { return to_python(encode_or_raise(held(self))); }

// The input must be a bytes object; bytearray and memoryview are refused by PyBytes_Check.
Ref decode(PyObject*, CallArgs call) {
  Args a("decode", call, {"data"}, 1, 1);
  PyObject* data = a[0];
  if (!PyBytes_Check(data)) {
    // The parameter name is attached to the conversion error, so the message names 'data'.
    with_param_note(a.name(0), [&] { throw_cannot_convert(data, "bytes"); });
  }
  char* bytes = nullptr;
  Py_ssize_t length = 0;
  if (PyBytes_AsStringAndSize(data, &bytes, &length) < 0) throw_error_already_set();
  // The span points into the bytes object's own buffer. This is valid because the argument stays
  // alive for the whole call.
  const std::span<const uint8_t> input(reinterpret_cast<const uint8_t*>(bytes),
                                       static_cast<size_t>(length));
  // The decoder's Result is built directly inside the new object and may hold an error at this
  // point.
  Ref object =
      box_make_final<Record>(descriptor_type(), [&] { return TensorDescriptor::decode(input); });
  const Record& record = unbox<Record>(object.get());
  if (!record.ok()) {
    // The error is copied out first because record refers to storage inside object. Releasing
    // object before the copy would leave record dangling.
    const CoreError error = record.error();
    // Dropping the object before raising keeps the invariant that held() relies on: no Descriptor
    // holding an error is ever handed out.
    object = Ref();
    throw_core_error(error, "cannot decode: ");
  }
  return object;
}

Ref repr(DescriptorObject* self) {
  const TensorDescriptor& d = held(self);
  // Only the buffer count is shown, not the rows. Example: quilix.Descriptor(dtype=float32,
  // shape=..., layout='...', buffers=1).
  return to_python(std::string("quilix.Descriptor(dtype=") + d.element_type().canonical_name() +
                   ", shape=" + shape_text(d.shape()) + ", layout='" + d.layout().name() +
                   "', buffers=" + std::to_string(d.buffers().size()) + ")");
}

Ref richcompare(DescriptorObject* self, PyObject* other, int op) {
  // An object that is not a Descriptor is never reported as equal.
  return compare_equality(reinterpret_cast<PyObject*>(self), other, op, [&] {
    return is_instance(other, descriptor_type()) &&
           descriptors_equal(held(self), descriptor_value(other));
  });
}

const char kDescriptorDoc[] =
    "What a tensor declares about itself, without its data: element type, shape, layout,\n"
    "buffer table and the optional quantization, shard, statistics and extension-type\n"
    "sections.\n"
    "\n"
    "Obtained from Tensor.descriptor, Composite.descriptor or Descriptor.decode(data);\n"
    "it cannot be constructed directly. Descriptors are immutable, compare field by\n"
    "field and are unhashable. encode() gives the self-delimiting binary descriptor.";

PyGetSetDef g_getters[] = {
    getter<&get_dtype>("dtype", "The element type (the interned Dtype for a named type)."),
    getter<&get_shape>("shape", "One extent per dimension; None for a dynamic dimension."),
    getter<&get_ndim>("ndim", "The number of dimensions."),
    getter<&get_size>("size",
                      "The element count; None with a dynamic dimension or past 2**64 - 1."),
    getter<&get_layout>("layout", "A new layout object of the layout's class."),
    getter<&get_buffer_handles>("buffer_handles",
                                "One BufferHandle per buffer-table row, in table order."),
    getter<&get_buffer_count>("buffer_count",
                              "The number of buffer-table rows (0 for a composite head)."),
    getter<&get_device>("device",
                        "The device of buffer 0 (device_id 0); cpu for a composite head."),
    getter<&get_quantization>("quantization", "The quantization scheme, or None."),
    getter<&get_shard>("shard", "The shard section, or None."),
    getter<&get_statistics>("statistics", "The statistics section, or None."),
    getter<&get_extension_type>("extension_type",
                                "The extension-type section (for an extension dtype), or None."),
    getter<&get_byte_offset>("byte_offset",
                             "Offset of element [0, ..., 0] from the start of buffer 0."),
    getter<&get_version>("version", "The descriptor format version as (major, minor)."),
    getter<&get_encoded_len>("encoded_len", "The number of bytes encode() produces."),
    kGetterEnd,
};

PyMethodDef g_methods[] = {
    method<&encode>("encode",
                    "encode($self, /)\n--\n\n"
                    "The binary descriptor as bytes; its bytes 6 to 9 hold its total length."),
    method<&decode>("decode",
                    "decode($cls, data)\n--\n\n"
                    "Decodes one binary descriptor from the front of `data` (bytes); bytes\n"
                    "after the descriptor's declared length are ignored.",
                    METH_CLASS),
    kMethodEnd,
};

// Equality is defined but hashing is disabled, so Descriptors cannot serve as set members or dict
// keys.
PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>(kDescriptorDoc)},
    {Py_tp_dealloc, slot_dealloc<Record>()},
    {Py_tp_repr, slot_unary<&repr>()},
    {Py_tp_hash, slot_unhashable()},
    {Py_tp_richcompare, slot_richcompare<&richcompare>()},
    {Py_tp_getset, g_getters},
    {Py_tp_methods, g_methods},
    {0, nullptr},
};

// Instantiation is disallowed. Objects come only from descriptor_object and from decode.
PyType_Spec g_spec = {
    "builtins.Descriptor",
    sizeof(DescriptorObject),
    0,
    kValueClassFlags | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    g_slots,
};

TypeCell g_type(&g_spec);

}  // namespace

PyTypeObject* descriptor_type() { return g_type.get(); }

Ref descriptor_object(const TensorDescriptor& d) {
  // The record is copied into a Result inside the new object.
  return box_new_final<Record>(descriptor_type(), d);
}

Ref descriptor_object(TensorDescriptor&& d) {
  // Moving the record in avoids copying its layout and sections.
  return box_new_final<Record>(descriptor_type(), std::move(d));
}

const TensorDescriptor& descriptor_value(PyObject* descriptor) {
  // The caller must already have checked that the object is a Descriptor. No type check happens
  // here.
  return unbox<Record>(descriptor).value();
}

// Only the type is added; decode is reached through it as a class method.
void register_descriptor(PyObject* module) { add_type(module, descriptor_type()); }

}  // namespace quilix::py
