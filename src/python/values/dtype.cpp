// Dtype: the frozen Python face of an ElementType, and the dtype submodule.
//
// This file is the model for a class on the binding layer: a PyBox holding a
// plain C++ value, getters and methods as free functions over that box, the
// slots wired through slot_*<>() helpers, one static PyType_Spec in a
// TypeCell, and a registration function called by the module body.
#include "python/values/dtype.h"

#include <array>
#include <functional>
#include <memory>

#include "python/bind/errors.h"
#include "python/bind/quoting.h"
#include "python/bind/registry.h"

namespace quilix::py {
namespace {

using DtypeObject = PyBox<ElementType>;

// What the Python face reports beyond the core's name, tag, bit width and
// packing, one row per element kind in kind order.
struct KindTraits {
  uint8_t alignment;
  bool is_float;
  bool is_signed;
  bool is_integer;
  bool is_sub_byte;
};

constexpr bool X = true;
constexpr bool _ = false;

constexpr KindTraits kTraits[kElementKindCount] = {
    // align  float signed integer sub-byte
    {2, X, X, _, _},   // float16
    {2, X, X, _, _},   // bfloat16
    {4, X, X, _, _},   // float32
    {8, X, X, _, _},   // float64
    {1, _, X, X, _},   // int8
    {1, _, _, X, _},   // uint8
    {2, _, X, X, _},   // int16
    {2, _, _, X, _},   // uint16
    {4, _, X, X, _},   // int32
    {4, _, _, X, _},   // uint32
    {8, _, X, X, _},   // int64
    {8, _, _, X, _},   // uint64
    {1, _, _, _, X},   // bool: one bit, neither integer nor signed
    {1, X, X, _, _},   // float8_e4m3
    {1, X, X, _, _},   // float8_e5m2
    {1, X, _, _, _},   // float8_e8m0: the one unsigned float
    {1, X, X, _, X},   // float4_e2m1
    {1, X, X, _, X},   // float6_e2m3
    {1, X, X, _, X},   // float6_e3m2
    {16, X, X, _, _},  // float128
    {1, _, X, X, X},   // int4
    {1, _, _, X, X},   // uint4
    {1, _, X, X, X},   // int2
    {1, _, _, X, X},   // uint2
    {4, X, X, _, _},   // complex64: complex counts as float and signed
    {8, X, X, _, _},   // complex128
    {1, _, _, _, _},   // extension: its width lives in its ExtensionType section
};

const KindTraits& traits(const ElementType& t) { return kTraits[t.index()]; }

// Tier 1 is exactly the tags below 0x40, so every extension type is tier 2.
int tier(const ElementType& t) { return t.to_tag() < 0x40 ? 1 : 2; }

// The process-wide registry from wire tag to interned object. It is built
// completely before it is published and never changed afterwards; every
// reader holds the interpreter lock.
using DtypeRegistry = std::array<Ref, 256>;
const DtypeRegistry* g_registry = nullptr;

// ---------------------------------------------------------------------------
// Getters

Ref get_name(DtypeObject* self) { return to_python(self->value.canonical_name()); }
Ref get_bit_width(DtypeObject* self) { return to_python(self->value.bits()); }
Ref get_is_integer(DtypeObject* self) { return to_python(traits(self->value).is_integer); }
Ref get_is_float(DtypeObject* self) { return to_python(traits(self->value).is_float); }
Ref get_is_signed(DtypeObject* self) { return to_python(traits(self->value).is_signed); }
Ref get_is_sub_byte(DtypeObject* self) { return to_python(traits(self->value).is_sub_byte); }
Ref get_tier(DtypeObject* self) { return to_python(tier(self->value)); }
Ref get_is_array_api(DtypeObject* self) { return to_python(tier(self->value) == 1); }
Ref get_tag(DtypeObject* self) { return to_python(unsigned{self->value.to_tag()}); }
Ref get_element_alignment(DtypeObject* self) {
  return to_python(unsigned{traits(self->value).alignment});
}

// ---------------------------------------------------------------------------
// Class methods (self is the class)

Ref from_name(PyObject*, CallArgs call) {
  Args a("from_name", call, {"name"}, 1, 1);
  // A str is quoted rather than strictly decoded: one that UTF-8 cannot
  // carry matches no name and still gets the "unknown name" message.
  if (!PyUnicode_Check(a[0])) a.get<std::string>(0);  // the conversion error, naming 'name'
  const std::string name = message_text(a[0]);
  for (int i = 0; i < kNamedElementKindCount; ++i) {
    ElementType t(static_cast<ElementKind>(i));
    if (name == t.canonical_name()) return dtype_object(t);
  }
  throw_error(invalid_descriptor_error(), "unknown element type name: '" + name + "'");
}

Ref from_tag(PyObject*, CallArgs call) {
  Args a("from_tag", call, {"tag"}, 1, 1);
  auto type = ElementType::from_tag(a.get<uint8_t>(0));
  if (!type.ok()) throw_core_error(type.error(), "invalid element type: ");
  return dtype_object(*type);
}

// ---------------------------------------------------------------------------
// Slots

Ref repr(DtypeObject* self) { return to_python(format_dtype_repr(self->value)); }
Ref str(DtypeObject* self) { return get_name(self); }

// The wire tag itself: small, never -1, and the same in every process.
Py_hash_t hash(DtypeObject* self) { return self->value.to_tag(); }

Ref richcompare(DtypeObject* self, PyObject* other, int op) {
  return compare_values_unordered<ElementType>(reinterpret_cast<PyObject*>(self), other, op,
                                               dtype_type(), "Dtype", std::equal_to<>{});
}

// ---------------------------------------------------------------------------
// Module function

Ref buffer_size_bytes(PyObject*, CallArgs call) {
  Args a("buffer_size_bytes", call, {"dtype", "count"}, 2, 2);
  const auto type = a.get<ElementType>(0);
  const auto count = a.get<uint64_t>(1);
  if (type.is_extension())
    throw_error(invalid_descriptor_error(),
                "an extension type's width lives in its ExtensionType section, not its dtype: use "
                "quilix.ExtensionType(...).buffer_size_bytes(count)");
  auto bytes = packed_byte_size(type, count);
  if (!bytes) {
    with_param_note(a.name(1), [&] {
      throw_error(PyExc_OverflowError, "a buffer of " + std::to_string(count) + " " +
                                           type.canonical_name() +
                                           " elements would exceed 2**64 - 1 bytes");
    });
  }
  return to_python(*bytes);
}

// ---------------------------------------------------------------------------
// The type

const char kDtypeDoc[] =
    "An element type of the tensor interchange format.\n"
    "\n"
    "Each named type exists once: the tier-1 types as quilix.float32 and so on, every\n"
    "named type in the submodule quilix.dtype. Dtype.from_name and Dtype.from_tag return\n"
    "those same objects; from_tag also accepts the private tags 0xF0-0xFE, giving an\n"
    "extension type whose width lives in its ExtensionType section. Dtype objects are\n"
    "immutable and hash to their wire tag; they cannot be constructed directly.";

PyGetSetDef g_getters[] = {
    getter<&get_name>("name", "Canonical lower-case name ('extension' for an extension type)."),
    getter<&get_bit_width>("bit_width", "Bits per element (0 for an extension type)."),
    getter<&get_is_integer>("is_integer", "True for the integer types."),
    getter<&get_is_float>("is_float", "True for the floating-point types, complex included."),
    getter<&get_is_signed>("is_signed", "True for the signed types."),
    getter<&get_is_sub_byte>("is_sub_byte", "True when an element takes less than a byte."),
    getter<&get_tier>("tier", "1 for the core types (wire tag below 0x40), otherwise 2."),
    getter<&get_is_array_api>("is_array_api", "True for the tier-1 types."),
    getter<&get_tag>("tag", "The wire tag."),
    getter<&get_element_alignment>("element_alignment",
                                   "Alignment of one element in bytes (not of the buffer)."),
    kGetterEnd,
};

PyMethodDef g_methods[] = {
    method<&from_name>("from_name",
                       "from_name($cls, name)\n--\n\n"
                       "The element type whose canonical name is exactly `name`.",
                       METH_CLASS),
    method<&from_tag>("from_tag",
                      "from_tag($cls, tag)\n--\n\n"
                      "The element type of a wire tag (0-255); 0xF0-0xFE give extension types.",
                      METH_CLASS),
    kMethodEnd,
};

PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>(kDtypeDoc)},
    {Py_tp_dealloc, slot_dealloc<ElementType>()},
    {Py_tp_repr, slot_unary<&repr>()},
    {Py_tp_str, slot_unary<&str>()},
    {Py_tp_hash, slot_hash<&hash>()},
    {Py_tp_richcompare, slot_richcompare<&richcompare>()},
    {Py_tp_getset, g_getters},
    {Py_tp_methods, g_methods},
    {0, nullptr},
};

PyType_Spec g_spec = {
    "builtins.Dtype",
    sizeof(DtypeObject),
    0,
    kValueClassFlags | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    g_slots,
};

TypeCell g_type(&g_spec);

PyMethodDef g_buffer_size_bytes = method<&buffer_size_bytes>(
    "buffer_size_bytes",
    "buffer_size_bytes(dtype, count)\n--\n\n"
    "Bytes a buffer needs for `count` packed elements of `dtype`. Sub-byte types are\n"
    "packed and rounded up to whole bytes; the 6-bit floats pack four elements into\n"
    "three bytes. Extension types are refused: their width lives in their\n"
    "ExtensionType section.");

}  // namespace

// ---------------------------------------------------------------------------
// Internal interface

PyTypeObject* dtype_type() { return g_type.get(); }

Ref dtype_object(ElementType type) {
  if (g_registry && !type.is_extension()) return (*g_registry)[type.to_tag()];
  return new_dtype_object(type);
}

Ref new_dtype_object(ElementType type) { return box_new<ElementType>(dtype_type(), type); }

std::optional<ElementType> dtype_from_object(PyObject* o) {
  return unbox_if<ElementType>(o, dtype_type());
}

template <>
ElementType from_python<ElementType>(PyObject* o) {
  if (auto type = dtype_from_object(o)) return *type;
  throw_cannot_convert(o, "Dtype");
}

std::string format_dtype_repr(ElementType type) {
  if (type.is_extension()) return "quilix.Dtype.from_tag(" + hex_byte(type.to_tag()) + ")";
  return (tier(type) == 1 ? "quilix." : "quilix.dtype.") + std::string(type.canonical_name());
}

const char kSubmoduleDoc[] =
    "The 26 named element types, one interned Dtype object each.\n"
    "\n"
    "The tier-1 types (float16, bfloat16, float32, float64, the signed and unsigned\n"
    "integers of 8 to 64 bits, and bool) are also on the top module: quilix.float32\n"
    "is quilix.dtype.float32. The others live here only: the 8-, 6- and 4-bit\n"
    "floats, float128, int4, uint4, int2, uint2, complex64 and complex128\n"
    "(quilix.dtype.complex64). Dtype.from_name and Dtype.from_tag find them by name\n"
    "or wire tag; Dtype.from_tag(0xF0) to (0xFE) gives an extension type.";

void build_dtype_submodule(PyObject* module) {
  add_type(module, dtype_type());
  add_function(module, &g_buffer_size_bytes);

  Ref submodule = Ref::checked(PyModule_New("dtype"));
  check_status(PyModule_SetDocString(submodule.get(), kSubmoduleDoc));
  auto registry = std::make_unique<DtypeRegistry>();
  for (int i = 0; i < kNamedElementKindCount; ++i) {
    const ElementType type(static_cast<ElementKind>(i));
    Ref object = box_new<ElementType>(dtype_type(), type);
    (*registry)[type.to_tag()] = object;
    add_to_module(submodule.get(), type.canonical_name(), object);
    if (tier(type) == 1) add_to_module(module, type.canonical_name(), object);
  }
  // A second initialisation in the same process keeps the first registry,
  // so from_tag and from_name keep returning the objects they returned.
  if (!g_registry) g_registry = registry.release();

  add_submodule(module, "dtype", std::move(submodule));
}

}  // namespace quilix::py
