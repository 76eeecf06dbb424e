// The five quantization classes and decode_quantization. Each class is a
// PyBox holding the core scheme value of its kind, checked by that kind's
// core constructor; laid out like dtype.cpp.
#include "python/values/quantization.h"

#include <functional>
#include <string>
#include <type_traits>

#include "core/siphash.h"
#include "python/bind/errors.h"
#include "python/bind/float_text.h"
#include "python/bind/registry.h"
#include "python/values/dtype.h"

namespace quilix::py {
namespace {

// Maps each scheme type to its registered Python class. The primary template has no definition, so
// scheme_object and richcompare can only be instantiated for the five specialised scheme types.
template <class S>
PyTypeObject* type_of();
template <>
PyTypeObject* type_of<PerTensorAffine>() { return per_tensor_affine_type(); }
template <>
PyTypeObject* type_of<PerChannelAffine>() { return per_channel_affine_type(); }
template <>
PyTypeObject* type_of<PerBlockAffine>() { return per_block_affine_type(); }
template <>
PyTypeObject* type_of<NF4>() { return nf4_type(); }
template <>
PyTypeObject* type_of<MXFP>() { return mxfp_type(); }

// Boxes into the registered class itself, while the tp_new paths box into whatever `type` Python
// passed. The static factories and quantization_to_object both come through here.
template <class S>
Ref scheme_object(const S& scheme) {
  return box_new<S>(type_of<S>(), scheme);
}

// Turns a core Result into its value. quantization_error_to_exception is declared [[noreturn]], so
// the dereference below runs only when result.ok() holds. Every constructor path runs its core
// check through here before anything is boxed.
template <class S>
S value_or_raise_quantization(Result<S> result) {
  if (!result.ok()) quantization_error_to_exception(result.error());
  return *result;
}

// Shortest text that reads back as the same 32-bit float, positional and
// without a fractional part when whole: "0.02", "1".
std::string scale_text(float v) { return positional_float_text(v); }

// An absent index prints as 0. The reprs call this only on their asymmetric branch.
std::string optional_index_text(std::optional<uint32_t> v) { return std::to_string(v.value_or(0)); }

// ---------------------------------------------------------------------------
// Hashing

void feed_optional_index(FieldHasher& h, std::optional<uint32_t> v) {
  // The presence flag goes in before the value, so an absent index and a present index of 0 feed
  // different bytes: absent feeds only the flag, present feeds the flag and then the four bytes of
  // the index.
  h.presence(v.has_value());
  if (v) h.u32(*v);
}

// Feeds the element type's index, and for extension types also its raw tag byte. Two extension
// types that share an index therefore still hash apart.
void feed_scale_type(FieldHasher& h, ElementType t) {
  h.enumeration(static_cast<uint64_t>(t.index()));
  if (t.is_extension()) h.u8(t.raw_tag());
}

// Fields are fed in a fixed order. quantization_hash reuses these overloads, so reordering a call
// here changes the digest from both the hash slot and quantization_hash.
uint64_t hash_fields(const PerChannelAffine& s) {
  FieldHasher h;
  h.u32(s.axis()).u32(s.scale_buffer_index());
  feed_optional_index(h, s.zero_point_buffer_index());
  feed_scale_type(h, s.scale_type());
  return h.digest();
}

// Same as the per-channel digest with block_size inserted after axis, so a per-channel and a
// per-block scheme feed different byte sequences.
uint64_t hash_fields(const PerBlockAffine& s) {
  FieldHasher h;
  h.u32(s.axis()).u32(s.block_size()).u32(s.scale_buffer_index());
  feed_optional_index(h, s.zero_point_buffer_index());
  feed_scale_type(h, s.scale_type());
  return h.digest();
}

// NF4 and MXFP feed the same three fields, so equal values hash alike across
// the two classes; equality still tells them apart.
template <class S>
uint64_t hash_block_scaled(const S& s) {
  FieldHasher h;
  h.u32(s.axis()).u32(s.block_size()).u32(s.scale_buffer_index());
  return h.digest();
}

// ---------------------------------------------------------------------------
// Getters shared by several classes

template <class S>
Ref get_axis(PyBox<S>* self) {
  // Shared by every class whose scheme has axis(). The getter tables below instantiate it once per
  // class.
  return to_python(self->value.axis());
}
template <class S>
Ref get_block_size(PyBox<S>* self) {
  return to_python(self->value.block_size());
}
template <class S>
Ref get_scale_buffer_index(PyBox<S>* self) {
  return to_python(self->value.scale_buffer_index());
}
template <class S>
Ref get_zero_point_buffer_index(PyBox<S>* self) {
  // None when the scheme has no zero-point buffer, which is the symmetric case.
  auto v = self->value.zero_point_buffer_index();
  return v ? to_python(*v) : none();
}

// The 32-bit scale is widened to double before conversion, so Python sees exactly the stored
// value: a stored 0.02f reads back as 0.019999999552965164.
Ref get_scale(PyBox<PerTensorAffine>* self) { return to_python(double{self->value.scale()}); }
// The braces widen the signed 32-bit zero point to int for to_python, without narrowing.
Ref get_zero_point(PyBox<PerTensorAffine>* self) {
  return to_python(int{self->value.zero_point()});
}

// A fresh object rather than the interned one: the scheme owns its value and
// nothing compares Dtype objects by identity.
Ref get_scale_type(PyBox<PerBlockAffine>* self) {
  return new_dtype_object(self->value.scale_type());
}

// ---------------------------------------------------------------------------
// Slots and methods shared by all five classes

template <class S>
Ref encode(PyBox<S>* self) {
  // Wrapping the box's value in a QuantizationScheme lets all five classes share the
  // standalone-section encoder. decode_quantization reads those bytes back into an object of the
  // same class.
  return to_python(QuantizationScheme(self->value).encode());
}

template <class S>
Ref richcompare(PyBox<S>* self, PyObject* other, int op) {
  // Passes the exact registered class and std::equal_to, so equality is decided by the scheme
  // type's own operator== on the two held values.
  return compare_values<S>(reinterpret_cast<PyObject*>(self), other, op, type_of<S>(),
                           std::equal_to<>{});
}

template <class S>
uint64_t hash(PyBox<S>* self) {
  // Chosen at compile time: NF4 and MXFP feed three fields through hash_block_scaled, and the
  // others use their hash_fields overload. There is no PerTensorAffine overload; its slot is
  // slot_unhashable, so hash<PerTensorAffine> is never instantiated.
  if constexpr (std::is_same_v<S, NF4> || std::is_same_v<S, MXFP>)
    return hash_block_scaled(self->value);
  else
    return hash_fields(self->value);
}

Ref repr_per_tensor(PyBox<PerTensorAffine>* self) {
  const PerTensorAffine& s = self->value;
  // The text mirrors the constructor's keyword names, for example PerTensorAffine(scale=0.02,
  // zero_point=-3).
  return to_python("PerTensorAffine(scale=" + scale_text(s.scale()) +
                   ", zero_point=" + std::to_string(s.zero_point()) + ")");
}

Ref repr_per_channel(PyBox<PerChannelAffine>* self) {
  const PerChannelAffine& s = self->value;
  // The repr names the factory for the value's kind. The symmetric form leaves out
  // zero_point_buffer_index because that factory takes no such argument.
  std::string text =
      s.is_symmetric() ? "PerChannelAffine.symmetric(" : "PerChannelAffine.asymmetric(";
  text += "axis=" + std::to_string(s.axis()) +
          ", scale_buffer_index=" + std::to_string(s.scale_buffer_index());
  if (!s.is_symmetric())
    text += ", zero_point_buffer_index=" + optional_index_text(s.zero_point_buffer_index());
  return to_python(text + ")");
}

Ref repr_per_block(PyBox<PerBlockAffine>* self) {
  const PerBlockAffine& s = self->value;
  std::string text = s.is_symmetric() ? "PerBlockAffine.symmetric(" : "PerBlockAffine.asymmetric(";
  text += "axis=" + std::to_string(s.axis()) + ", block_size=" + std::to_string(s.block_size()) +
          ", scale_buffer_index=" + std::to_string(s.scale_buffer_index());
  if (!s.is_symmetric())
    text += ", zero_point_buffer_index=" + optional_index_text(s.zero_point_buffer_index());
  // scale_type comes last in the text, matching the factory's final parameter, and is printed with
  // the dtype's own repr.
  return to_python(text + ", scale_type=" + format_dtype_repr(s.scale_type()) + ")");
}

template <class S>
Ref repr_block_scaled(PyBox<S>* self, const char* name) {
  const S& s = self->value;
  return to_python(std::string(name) + "(axis=" + std::to_string(s.axis()) +
                   ", block_size=" + std::to_string(s.block_size()) +
                   ", scale_buffer_index=" + std::to_string(s.scale_buffer_index()) + ")");
}
Ref repr_nf4(PyBox<NF4>* self) { return repr_block_scaled(self, "NF4"); }
Ref repr_mxfp(PyBox<MXFP>* self) { return repr_block_scaled(self, "MXFP"); }

// ---------------------------------------------------------------------------
// Construction: arguments are converted in parameter order, then checked by
// the core constructor; nothing is created when a check fails.

Ref per_tensor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("PerTensorAffine", args, kwargs, {"scale", "zero_point"}, 2, 2);
  // Narrowing rounds to the nearest 32-bit float; values beyond its range
  // become infinite and are refused with the rest.
  const auto scale = static_cast<float>(a.get<double>(0));
  // Read after scale, so a bad scale raises before zero_point is converted.
  const auto zero_point = a.get<int32_t>(1);
  // box_new uses the passed type, so the object gets whatever class Python is constructing.
  return box_new<PerTensorAffine>(
      type, value_or_raise_quantization(PerTensorAffine::create(scale, zero_point)));
}

Ref per_channel_symmetric(PyObject*, CallArgs call) {
  // "symmetric" is the name Args reports in errors; the per-block factory uses the same name.
  Args a("symmetric", call, {"axis", "scale_buffer_index"}, 2, 2);
  const auto axis = a.get<uint32_t>(0);
  const auto scale = a.get<uint32_t>(1);
  // A static factory with no self; the result is boxed in the registered class through
  // scheme_object.
  return scheme_object(value_or_raise_quantization(PerChannelAffine::symmetric(axis, scale)));
}

Ref per_channel_asymmetric(PyObject*, CallArgs call) {
  Args a("asymmetric", call, {"axis", "scale_buffer_index", "zero_point_buffer_index"}, 3,
         3);
  const auto axis = a.get<uint32_t>(0);
  const auto scale = a.get<uint32_t>(1);
  const auto zero_point = a.get<uint32_t>(2);
  return scheme_object(
      value_or_raise_quantization(PerChannelAffine::asymmetric(axis, scale, zero_point)));
}

Ref per_block_symmetric(PyObject*, CallArgs call) {
  Args a("symmetric", call, {"axis", "block_size", "scale_buffer_index", "scale_type"}, 4,
         4);
  const auto axis = a.get<uint32_t>(0);
  const auto block_size = a.get<uint32_t>(1);
  const auto scale = a.get<uint32_t>(2);
  // scale_type is converted last, so an error in an index argument is reported before an error in
  // scale_type.
  const auto scale_type = a.get<ElementType>(3);
  return scheme_object(
      value_or_raise_quantization(PerBlockAffine::symmetric(axis, block_size, scale, scale_type)));
}

Ref per_block_asymmetric(PyObject*, CallArgs call) {
  Args a("asymmetric", call,
         {"axis", "block_size", "scale_buffer_index", "zero_point_buffer_index", "scale_type"}, 5,
         5);
  const auto axis = a.get<uint32_t>(0);
  const auto block_size = a.get<uint32_t>(1);
  const auto scale = a.get<uint32_t>(2);
  const auto zero_point = a.get<uint32_t>(3);
  const auto scale_type = a.get<ElementType>(4);
  return scheme_object(value_or_raise_quantization(
      PerBlockAffine::asymmetric(axis, block_size, scale, zero_point, scale_type)));
}

template <class S>
Ref block_scaled_new(PyTypeObject* type, PyObject* args, PyObject* kwargs, const char* name) {
  // Shared by NF4 and MXFP. `name` labels the Args errors, and S::create applies each class's own
  // block_size check.
  Args a(name, args, kwargs, {"axis", "block_size", "scale_buffer_index"}, 3, 3);
  const auto axis = a.get<uint32_t>(0);
  const auto block_size = a.get<uint32_t>(1);
  const auto scale = a.get<uint32_t>(2);
  return box_new<S>(type, value_or_raise_quantization(S::create(axis, block_size, scale)));
}
Ref nf4_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return block_scaled_new<NF4>(type, args, kwargs, "NF4");
}
Ref mxfp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return block_scaled_new<MXFP>(type, args, kwargs, "MXFP");
}

// ---------------------------------------------------------------------------
// Module function

Ref decode_quantization(PyObject*, CallArgs call) {
  Args a("decode_quantization", call, {"data"}, 1, 1);
  PyObject* data = a[0];
  // Only bytes or a bytes subclass passes PyBytes_Check. Anything else, bytearray included, raises
  // with the parameter's name noted.
  if (!PyBytes_Check(data)) {
    with_param_note(a.name(0), [&] {
      throw_cannot_convert(data, "bytes");
    });
  }
  char* bytes = nullptr;
  Py_ssize_t length = 0;
  // Borrows the bytes object's internal buffer without copying; the span below views it only while
  // decode runs.
  check_status(PyBytes_AsStringAndSize(data, &bytes, &length));
  // A bytes object's length is never negative, so the cast to size_t keeps its value.
  auto scheme = QuantizationScheme::decode(std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(bytes), static_cast<size_t>(length)));
  // Decode failures carry the prefix "cannot decode quantization: " ahead of the core message.
  if (!scheme.ok()) throw_core_error(scheme.error(), "cannot decode quantization: ");
  // The decoded kind picks the class, so encode followed by decode_quantization returns an object
  // of the same class.
  return quantization_to_object(*scheme);
}

// ---------------------------------------------------------------------------
// The types


const char kEncodeDoc[] =
    "encode($self)\n--\n\n"
    "The scheme's standalone quantization section as bytes; decode_quantization reads it back.";

// PerTensorAffine

PyGetSetDef g_per_tensor_getters[] = {
    getter<&get_scale>("scale", "The scale, a 32-bit float widened exactly."),
    getter<&get_zero_point>("zero_point", "The zero point (signed 32-bit)."),
    kGetterEnd,
};
// encode is the only method here; its doc string kEncodeDoc is shared by all five classes.
PyMethodDef g_per_tensor_methods[] = {
    method<&encode<PerTensorAffine>>("encode", kEncodeDoc),
    kMethodEnd,
};
// The only one of the five with slot_unhashable in place of a hash slot, matching
// quantization_hash, which returns nullopt for per-tensor schemes.
PyType_Slot g_per_tensor_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "PerTensorAffine(scale, zero_point)\n--\n\n"
                    "One scale and zero point for the whole tensor. The scale is narrowed to the\n"
                    "nearest 32-bit float and must be finite and non-zero. Immutable; compares by\n"
                    "value and is unhashable.")},
    {Py_tp_new, slot_new<&per_tensor_new>()},
    {Py_tp_dealloc, slot_dealloc<PerTensorAffine>()},
    {Py_tp_repr, slot_unary<&repr_per_tensor>()},
    {Py_tp_hash, slot_unhashable()},
    {Py_tp_richcompare, slot_richcompare<&richcompare<PerTensorAffine>>()},
    {Py_tp_getset, g_per_tensor_getters},
    {Py_tp_methods, g_per_tensor_methods},
    {0, nullptr},
};
// Instances are sized as PyBox<PerTensorAffine>. With the "builtins." prefix, Python shows the
// bare class name in the type's repr.
PyType_Spec g_per_tensor_spec = {"builtins.PerTensorAffine", sizeof(PyBox<PerTensorAffine>), 0,
                                 kValueClassFlags, g_per_tensor_slots};
// The TypeCell holds the spec; per_tensor_affine_type returns the created type through it.
TypeCell g_per_tensor_type(&g_per_tensor_spec);

// PerChannelAffine

PyGetSetDef g_per_channel_getters[] = {
    getter<&get_axis<PerChannelAffine>>("axis", "The channel axis."),
    getter<&get_scale_buffer_index<PerChannelAffine>>(
        "scale_buffer_index", "Buffer index of the float32 scales, one per channel."),
    getter<&get_zero_point_buffer_index<PerChannelAffine>>(
        "zero_point_buffer_index", "Buffer index of the zero points, or None when symmetric."),
    kGetterEnd,
};
// The two static factories are the only way to build this class from Python: there is no tp_new
// slot and the spec disallows instantiation.
PyMethodDef g_per_channel_methods[] = {
    method<&per_channel_symmetric>("symmetric",
                                   "symmetric(axis, scale_buffer_index)\n--\n\n"
                                   "A per-channel scheme without zero points.",
                                   METH_STATIC),
    method<&per_channel_asymmetric>(
        "asymmetric",
        "asymmetric(axis, scale_buffer_index, zero_point_buffer_index)\n--\n\n"
        "A per-channel scheme with a zero-point buffer.",
        METH_STATIC),
    method<&encode<PerChannelAffine>>("encode", kEncodeDoc),
    kMethodEnd,
};
PyType_Slot g_per_channel_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "One float32 scale (and optionally one zero point) per index along an axis,\n"
                    "held in further buffers of the same tensor. Build one with\n"
                    "PerChannelAffine.symmetric or PerChannelAffine.asymmetric. Immutable and\n"
                    "hashable.")},
    {Py_tp_dealloc, slot_dealloc<PerChannelAffine>()},
    {Py_tp_repr, slot_unary<&repr_per_channel>()},
    {Py_tp_hash, slot_hash<&hash<PerChannelAffine>>()},
    {Py_tp_richcompare, slot_richcompare<&richcompare<PerChannelAffine>>()},
    {Py_tp_getset, g_per_channel_getters},
    {Py_tp_methods, g_per_channel_methods},
    {0, nullptr},
};
// Py_TPFLAGS_DISALLOW_INSTANTIATION makes calling PerChannelAffine(...) raise TypeError. Objects
// come only from the factories or from decode_quantization.
PyType_Spec g_per_channel_spec = {"builtins.PerChannelAffine", sizeof(PyBox<PerChannelAffine>), 0,
                                  kValueClassFlags | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                  g_per_channel_slots};
TypeCell g_per_channel_type(&g_per_channel_spec);

// PerBlockAffine

PyGetSetDef g_per_block_getters[] = {
    getter<&get_axis<PerBlockAffine>>("axis", "The blocked axis."),
    getter<&get_block_size<PerBlockAffine>>("block_size",
                                            "Elements per block (a power of two, at least 2)."),
    getter<&get_scale_buffer_index<PerBlockAffine>>("scale_buffer_index",
                                                    "Buffer index of the scales, one per block."),
    getter<&get_zero_point_buffer_index<PerBlockAffine>>(
        "zero_point_buffer_index", "Buffer index of the zero points, or None when symmetric."),
    getter<&get_scale_type>("scale_type",
                            "Element type of the scales: float16, bfloat16 or float32."),
    kGetterEnd,
};
PyMethodDef g_per_block_methods[] = {
    method<&per_block_symmetric>(
        "symmetric",
        "symmetric(axis, block_size, scale_buffer_index, scale_type)\n--\n\n"
        "A per-block scheme without zero points.",
        METH_STATIC),
    method<&per_block_asymmetric>(
        "asymmetric",
        "asymmetric(axis, block_size, scale_buffer_index, zero_point_buffer_index, scale_type)\n"
        "--\n\n"
        "A per-block scheme with a zero-point buffer.",
        METH_STATIC),
    method<&encode<PerBlockAffine>>("encode", kEncodeDoc),
    kMethodEnd,
};
PyType_Slot g_per_block_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "One scale (and optionally one zero point) per block of block_size elements\n"
                    "along an axis, held in further buffers of the same tensor. Build one with\n"
                    "PerBlockAffine.symmetric or PerBlockAffine.asymmetric. Immutable and\n"
                    "hashable.")},
    {Py_tp_dealloc, slot_dealloc<PerBlockAffine>()},
    {Py_tp_repr, slot_unary<&repr_per_block>()},
    {Py_tp_hash, slot_hash<&hash<PerBlockAffine>>()},
    {Py_tp_richcompare, slot_richcompare<&richcompare<PerBlockAffine>>()},
    {Py_tp_getset, g_per_block_getters},
    {Py_tp_methods, g_per_block_methods},
    {0, nullptr},
};
// Same construction rule as PerChannelAffine: only the static factories and decoding create
// objects.
PyType_Spec g_per_block_spec = {"builtins.PerBlockAffine", sizeof(PyBox<PerBlockAffine>), 0,
                                kValueClassFlags | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                g_per_block_slots};
TypeCell g_per_block_type(&g_per_block_spec);

// NF4 and MXFP

template <class S>
PyGetSetDef g_block_scaled_getters[] = {
    getter<&get_axis<S>>("axis", "The blocked axis."),
    getter<&get_block_size<S>>("block_size", "Elements per block."),
    getter<&get_scale_buffer_index<S>>("scale_buffer_index",
                                       "Buffer index of the per-block scales."),
    kGetterEnd,
};
// Variable templates give NF4 and MXFP separate tables, with each getter instantiated for its own
// PyBox type.
template <class S>
PyMethodDef g_block_scaled_methods[] = {
    method<&encode<S>>("encode", kEncodeDoc),
    kMethodEnd,
};

PyType_Slot g_nf4_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "NF4(axis, block_size, scale_buffer_index)\n--\n\n"
                    "4-bit normal-float values with one scale per block; block_size is a power of\n"
                    "two of at least 8. Immutable and hashable.")},
    {Py_tp_new, slot_new<&nf4_new>()},
    {Py_tp_dealloc, slot_dealloc<NF4>()},
    {Py_tp_repr, slot_unary<&repr_nf4>()},
    {Py_tp_hash, slot_hash<&hash<NF4>>()},
    {Py_tp_richcompare, slot_richcompare<&richcompare<NF4>>()},
    {Py_tp_getset, g_block_scaled_getters<NF4>},
    {Py_tp_methods, g_block_scaled_methods<NF4>},
    {0, nullptr},
};
// NF4 and MXFP keep a tp_new slot, so their classes are called directly with axis, block_size and
// scale_buffer_index.
PyType_Spec g_nf4_spec = {"builtins.NF4", sizeof(PyBox<NF4>), 0, kValueClassFlags, g_nf4_slots};
TypeCell g_nf4_type(&g_nf4_spec);

PyType_Slot g_mxfp_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "MXFP(axis, block_size, scale_buffer_index)\n--\n\n"
                    "Microscaling: small floats sharing one scale per block; block_size is a\n"
                    "power of two in [16, 2048]. Immutable and hashable.")},
    {Py_tp_new, slot_new<&mxfp_new>()},
    {Py_tp_dealloc, slot_dealloc<MXFP>()},
    {Py_tp_repr, slot_unary<&repr_mxfp>()},
    {Py_tp_hash, slot_hash<&hash<MXFP>>()},
    {Py_tp_richcompare, slot_richcompare<&richcompare<MXFP>>()},
    {Py_tp_getset, g_block_scaled_getters<MXFP>},
    {Py_tp_methods, g_block_scaled_methods<MXFP>},
    {0, nullptr},
};
PyType_Spec g_mxfp_spec = {"builtins.MXFP", sizeof(PyBox<MXFP>), 0, kValueClassFlags, g_mxfp_slots};
TypeCell g_mxfp_type(&g_mxfp_spec);

// register_quantization registers this as a module-level function.
PyMethodDef g_decode_quantization = method<&decode_quantization>(
    "decode_quantization",
    "decode_quantization(data)\n--\n\n"
    "The quantization object a standalone quantization section (bytes) holds. Bytes after\n"
    "the scheme's own size are ignored.");

}  // namespace

// ---------------------------------------------------------------------------
// Internal interface

PyTypeObject* per_tensor_affine_type() { return g_per_tensor_type.get(); }
PyTypeObject* per_channel_affine_type() { return g_per_channel_type.get(); }
PyTypeObject* per_block_affine_type() { return g_per_block_type.get(); }
PyTypeObject* nf4_type() { return g_nf4_type.get(); }
PyTypeObject* mxfp_type() { return g_mxfp_type.get(); }

// std::visit picks scheme_object for the alternative held, so the returned object's class always
// matches the scheme's kind.
Ref quantization_to_object(const QuantizationScheme& scheme) {
  return std::visit([](const auto& s) { return scheme_object(s); }, scheme.variant());
}

// Compares Py_TYPE by identity with the five registered classes, so an instance of a subclass is
// not recognised and reaches the error below.
QuantizationScheme quantization_from_object(PyObject* o) {
  PyTypeObject* type = Py_TYPE(o);
  if (type == per_tensor_affine_type()) return unbox<PerTensorAffine>(o);
  if (type == per_channel_affine_type()) return unbox<PerChannelAffine>(o);
  if (type == per_block_affine_type()) return unbox<PerBlockAffine>(o);
  if (type == nf4_type()) return unbox<NF4>(o);
  if (type == mxfp_type()) return unbox<MXFP>(o);
  // Raised as InvalidDescriptorError naming the object's type.
  throw_error(invalid_descriptor_error(),
              "expected a quantization descriptor (PerTensorAffine, PerChannelAffine, "
              "PerBlockAffine, NF4, or MXFP), got " +
                  type_name(o));
}

// No prefix, unlike decode_quantization's, so constructor errors carry the core message alone.
void quantization_error_to_exception(const CoreError& error) { throw_core_error(error); }

std::optional<uint64_t> quantization_hash(const QuantizationScheme& scheme) {
  return std::visit(
      [](const auto& s) -> std::optional<uint64_t> {
        using S = std::decay_t<decltype(s)>;
        // Mirrors the hash slots. Per-tensor schemes have no digest, NF4 and MXFP feed their three
        // shared fields, and the other two use hash_fields, so a scheme feeds the same fields here
        // as its Python object's hash.
        if constexpr (std::is_same_v<S, PerTensorAffine>)
          return std::nullopt;
        else if constexpr (std::is_same_v<S, NF4> || std::is_same_v<S, MXFP>)
          return hash_block_scaled(s);
        else
          return hash_fields(s);
      },
      scheme.variant());
}

// Adds decode_quantization and the five classes to the given module object.
void register_quantization(PyObject* module) {
  add_function(module, &g_decode_quantization);
  add_type(module, per_tensor_affine_type());
  add_type(module, per_channel_affine_type());
  add_type(module, per_block_affine_type());
  add_type(module, nf4_type());
  add_type(module, mxfp_type());
}

}  // namespace quilix::py
