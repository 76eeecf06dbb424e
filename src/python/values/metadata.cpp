// Statistics, Shard and ExtensionType: frozen holders of one section record
// each, with a constructor and a repr; laid out like dtype.cpp. They define
// no comparison or hash of their own, so both are Python's identity defaults.
#include "python/values/metadata.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "python/bind/errors.h"
#include "python/bind/float_text.h"
#include "python/bind/quoting.h"
#include "python/bind/registry.h"

namespace quilix::py {
namespace {

using StatisticsObject = PyBox<Statistics>;
using ShardObject = PyBox<Shard>;
using ExtensionTypeObject = PyBox<ExtensionType>;

// Appends "name=value" to a repr's parts when the value is present.
void push_repr_field(std::vector<std::string>& parts, const char* name,
                     const std::optional<std::string>& value) {
  // Nothing is appended for an absent value, so a repr lists only the fields that were set and
  // never shows a placeholder for the rest.
  if (value) parts.push_back(std::string(name) + "=" + *value);
}

// Builds `open`, then the parts separated by ", ", then ")". For example, "X(" with {"a=1", "b=2"}
// gives "X(a=1, b=2)", and an empty vector gives "X()".
std::string joined(const char* open, const std::vector<std::string>& parts) {
  std::string text = open;
  for (size_t i = 0; i < parts.size(); ++i) {
    // The separator goes before every part except the first, so no trailing comma is ever written.
    if (i) text += ", ";
    text += parts[i];
  }
  return text + ")";
}

// ---------------------------------------------------------------------------
// Statistics

// What the constructor was given: absent and None both mean "not supplied".
struct StatisticsFields {
  // Each member mirrors one constructor keyword. The optional wrapper records whether the caller
  // supplied it, separately from the value.
  std::optional<uint64_t> nnz;
  std::optional<double> sparsity_ratio;
  std::optional<double> value_min;
  std::optional<double> value_max;
  std::optional<double> value_abs_max;
  std::optional<double> value_mean;
  std::optional<double> value_stddev;
  std::optional<uint8_t> nm_n;
  std::optional<uint8_t> nm_m;
  std::optional<bool> has_nan;
  std::optional<bool> has_inf;
};

// True when both fields of a pair that shares one validity bit are supplied,
// false when neither is; one without the other is refused.
template <class A, class B>
bool pair_supplied(const std::optional<A>& a, const std::optional<B>& b, const char* names) {
  // Exactly one of the pair is present: the error names both fields so the caller knows which
  // keyword is missing.
  if (a.has_value() != b.has_value())
    throw_error(invalid_descriptor_error(),
                std::string(names) + " share one validity bit: supply both or neither");
  // Both presences are equal at this point, so a's presence answers for the pair.
  return a.has_value();
}

// Fields that share a validity bit are supplied together or not at all; the
// groups are checked in mask order and the first failure is raised. Values
// themselves are not checked. Fields of a clear group stay zero.
Statistics validate_statistics(const StatisticsFields& f) {
  Statistics s;
  // nnz and sparsity_ratio each have their own bit, so each is taken alone with no pairing check.
  if (f.nnz) {
    s.computed_mask |= Statistics::kNnz;
    s.nnz = *f.nnz;
  }
  if (f.sparsity_ratio) {
    s.computed_mask |= Statistics::kSparsityRatio;
    s.sparsity_ratio = *f.sparsity_ratio;
  }
  // Counts how many of the three range fields were supplied. 3 sets kRange and 0 leaves the bit
  // clear. For example, value_min and value_max without value_abs_max gives 2, which is refused.
  const int range = int{f.value_min.has_value()} + int{f.value_max.has_value()} +
                    int{f.value_abs_max.has_value()};
  if (range == 3) {
    s.computed_mask |= Statistics::kRange;
    s.value_min = *f.value_min;
    s.value_max = *f.value_max;
    s.value_abs_max = *f.value_abs_max;
  } else if (range != 0) {
    throw_error(invalid_descriptor_error(),
                "value_min, value_max and value_abs_max share one validity bit: supply all three "
                "or none");
  }
  // The pair groups are checked after the range group. A call that is incomplete in both the range
  // and the moments raises the range message only.
  if (pair_supplied(f.value_mean, f.value_stddev, "value_mean and value_stddev")) {
    s.computed_mask |= Statistics::kMoments;
    s.value_mean = *f.value_mean;
    s.value_stddev = *f.value_stddev;
  }
  if (pair_supplied(f.nm_n, f.nm_m, "nm_n and nm_m")) {
    s.computed_mask |= Statistics::kNmPattern;
    s.nm_n = *f.nm_n;
    s.nm_m = *f.nm_m;
  }
  if (pair_supplied(f.has_nan, f.has_inf, "has_nan and has_inf")) {
    s.computed_mask |= Statistics::kNonFinite;
    s.has_nan = *f.has_nan;
    s.has_inf = *f.has_inf;
  }
  return s;
}

// Every argument is read by its index in the name list below. Reordering or inserting a name means
// renumbering every a.opt call that follows.
Ref statistics_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("Statistics", args, kwargs,
         {"nnz", "sparsity_ratio", "value_min", "value_max", "value_abs_max", "value_mean",
          "value_stddev", "nm_n", "nm_m", "has_nan", "has_inf"},
         0, 0);
  StatisticsFields f;
  f.nnz = a.opt<uint64_t>(0);
  f.sparsity_ratio = a.opt<double>(1);
  f.value_min = a.opt<double>(2);
  f.value_max = a.opt<double>(3);
  f.value_abs_max = a.opt<double>(4);
  f.value_mean = a.opt<double>(5);
  f.value_stddev = a.opt<double>(6);
  f.nm_n = a.opt<uint8_t>(7);
  f.nm_m = a.opt<uint8_t>(8);
  f.has_nan = a.opt<bool>(9);
  f.has_inf = a.opt<bool>(10);
  // Validation runs before box_new, so a refused combination raises without allocating a
  // Statistics object.
  return box_new<Statistics>(type, validate_statistics(f));
}

// A field's value when its group bit is set, otherwise None: a decoded
// section may carry anything in the fields of a clear group.
template <class T>
Ref when_valid(const Statistics& s, uint32_t bit, T value) {
  // The stored field is converted only when its group bit is set. A clear group answers None
  // whatever bytes the field holds.
  return (s.computed_mask & bit) ? to_python(value) : none();
}

Ref get_nnz(StatisticsObject* self) {
  return when_valid(self->value, Statistics::kNnz, self->value.nnz);
}
Ref get_sparsity_ratio(StatisticsObject* self) {
  return when_valid(self->value, Statistics::kSparsityRatio, self->value.sparsity_ratio);
}
Ref get_value_min(StatisticsObject* self) {
  return when_valid(self->value, Statistics::kRange, self->value.value_min);
}
Ref get_value_max(StatisticsObject* self) {
  return when_valid(self->value, Statistics::kRange, self->value.value_max);
}
Ref get_value_abs_max(StatisticsObject* self) {
  return when_valid(self->value, Statistics::kRange, self->value.value_abs_max);
}
Ref get_value_mean(StatisticsObject* self) {
  return when_valid(self->value, Statistics::kMoments, self->value.value_mean);
}
Ref get_value_stddev(StatisticsObject* self) {
  return when_valid(self->value, Statistics::kMoments, self->value.value_stddev);
}
Ref get_nm_n(StatisticsObject* self) {
  // The uint8_t field is widened to unsigned before conversion; the nm_m getter does the same.
  return when_valid(self->value, Statistics::kNmPattern, unsigned{self->value.nm_n});
}
Ref get_nm_m(StatisticsObject* self) {
  return when_valid(self->value, Statistics::kNmPattern, unsigned{self->value.nm_m});
}
Ref get_has_nan(StatisticsObject* self) {
  return when_valid(self->value, Statistics::kNonFinite, self->value.has_nan);
}
Ref get_has_inf(StatisticsObject* self) {
  return when_valid(self->value, Statistics::kNonFinite, self->value.has_inf);
}
// Unlike the other getters this ignores no bits: the mask is returned whole, including any bits
// outside the named groups.
Ref get_computed_mask(StatisticsObject* self) { return to_python(self->value.computed_mask); }

// Lists the supplied groups in constructor order as keyword=value text. For example, a mask with
// only kNnz set gives "Statistics(nnz=7)", and an empty mask gives "Statistics()".
Ref statistics_repr(StatisticsObject* self) {
  const Statistics& s = self->value;
  // Each field's text is formatted before the bit is tested and then dropped when its group is
  // clear. format_stat_float accepts any double, so a clear group's leftover value only costs the
  // formatting.
  auto when = [&](uint32_t bit, std::string text) -> std::optional<std::string> {
    if (!(s.computed_mask & bit)) return std::nullopt;
    return text;
  };
  std::vector<std::string> parts;
  // The repr keeps the constructor's keyword names, so the text reads as a call that would rebuild
  // an equal set of fields.
  push_repr_field(parts, "nnz", when(Statistics::kNnz, std::to_string(s.nnz)));
  push_repr_field(parts, "sparsity_ratio",
                  when(Statistics::kSparsityRatio, format_stat_float(s.sparsity_ratio)));
  push_repr_field(parts, "value_min", when(Statistics::kRange, format_stat_float(s.value_min)));
  push_repr_field(parts, "value_max", when(Statistics::kRange, format_stat_float(s.value_max)));
  push_repr_field(parts, "value_abs_max",
                  when(Statistics::kRange, format_stat_float(s.value_abs_max)));
  push_repr_field(parts, "value_mean", when(Statistics::kMoments, format_stat_float(s.value_mean)));
  push_repr_field(parts, "value_stddev",
                  when(Statistics::kMoments, format_stat_float(s.value_stddev)));
  // std::to_string promotes the uint8_t to an integer type, so the repr shows digits such as "2"
  // rather than a character.
  push_repr_field(parts, "nm_n", when(Statistics::kNmPattern, std::to_string(s.nm_n)));
  push_repr_field(parts, "nm_m", when(Statistics::kNmPattern, std::to_string(s.nm_m)));
  push_repr_field(parts, "has_nan", when(Statistics::kNonFinite, bool_text(s.has_nan)));
  push_repr_field(parts, "has_inf", when(Statistics::kNonFinite, bool_text(s.has_inf)));
  return to_python(joined("Statistics(", parts));
}

// Getter table for the Statistics class. It must end with kGetterEnd, which marks the end of the
// array.
PyGetSetDef g_statistics_getters[] = {
    getter<&get_nnz>("nnz", "Count of non-zero elements, or None when not computed."),
    getter<&get_sparsity_ratio>("sparsity_ratio", "Fraction of zero elements, or None."),
    getter<&get_value_min>("value_min", "Smallest value, or None."),
    getter<&get_value_max>("value_max", "Largest value, or None."),
    getter<&get_value_abs_max>("value_abs_max", "Largest absolute value, or None."),
    getter<&get_value_mean>("value_mean", "Mean of the values, or None."),
    getter<&get_value_stddev>("value_stddev", "Standard deviation of the values, or None."),
    getter<&get_nm_n>("nm_n", "N of an N:M structured-sparsity pattern, or None."),
    getter<&get_nm_m>("nm_m", "M of an N:M structured-sparsity pattern, or None."),
    getter<&get_has_nan>("has_nan", "Whether any value is NaN, or None when not computed."),
    getter<&get_has_inf>("has_inf", "Whether any value is infinite, or None when not computed."),
    getter<&get_computed_mask>("computed_mask",
                               "The validity bits of the section, as stored (unsigned 32-bit)."),
    kGetterEnd,
};

// The slot list ends with the {0, nullptr} sentinel. There is no richcompare or hash slot, so
// equality and hashing fall back to object identity.
PyType_Slot g_statistics_slots[] = {
    {Py_tp_doc,
     const_cast<char*>(
         "Statistics(*, nnz=None, sparsity_ratio=None, value_min=None, value_max=None, "
         "value_abs_max=None, value_mean=None, value_stddev=None, nm_n=None, nm_m=None, "
         "has_nan=None, has_inf=None)\n--\n\n"
         "Precomputed facts about a tensor's values. Every argument is optional; fields that\n"
         "share a validity bit are supplied together: value_min, value_max and value_abs_max;\n"
         "value_mean and value_stddev; nm_n and nm_m; has_nan and has_inf. A getter answers\n"
         "None for a field that was not supplied. Immutable; compares by identity.")},
    {Py_tp_new, slot_new<&statistics_new>()},
    {Py_tp_dealloc, slot_dealloc<Statistics>()},
    {Py_tp_repr, slot_unary<&statistics_repr>()},
    {Py_tp_getset, g_statistics_getters},
    {0, nullptr},
};
// The object size is that of the PyBox holding a Statistics. The item size is 0 because instances
// have no variable-length part.
PyType_Spec g_statistics_spec = {"builtins.Statistics", sizeof(StatisticsObject), 0,
                                 kValueClassFlags, g_statistics_slots};
// Holds the spec; statistics_type() obtains the class through get() on this cell.
TypeCell g_statistics_type(&g_statistics_spec);

// ---------------------------------------------------------------------------
// Shard

Ref shard_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // Both parent_shape and shard_offset are required, and each is converted to a vector of unsigned
  // 64-bit extents.
  Args a("Shard", args, kwargs, {"parent_shape", "shard_offset"}, 2, 2);
  auto parent_shape = a.get<std::vector<uint64_t>>(0);
  auto shard_offset = a.get<std::vector<uint64_t>>(1);
  // Shard::create does the checking of the two vectors. value_or_raise turns its failure into a
  // raised error, so no box is made for a refused pair.
  return box_new<Shard>(
      type, value_or_raise(Shard::create(std::move(parent_shape), std::move(shard_offset))));
}

Ref get_parent_shape(ShardObject* self) {
  // Both getters return tuples built from the stored extents, while the repr writes the same
  // values as lists.
  return extents_to_tuple(self->value.parent_shape(), false);
}
Ref get_shard_offset(ShardObject* self) {
  return extents_to_tuple(self->value.shard_offset(), false);
}

// Writes the extents as a bracketed, comma-separated list. For example, {4, 0} gives "[4, 0]" and
// an empty vector gives "[]".
std::string bracketed(const std::vector<uint64_t>& v) {
  std::string text = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) text += ", ";
    text += std::to_string(v[i]);
  }
  return text + "]";
}

// Both vectors are always shown, even when empty, so a zero-dimensional shard reprs as
// "Shard(parent_shape=[], shard_offset=[])".
Ref shard_repr(ShardObject* self) {
  return to_python("Shard(parent_shape=" + bracketed(self->value.parent_shape()) +
                   ", shard_offset=" + bracketed(self->value.shard_offset()) + ")");
}

PyGetSetDef g_shard_getters[] = {
    getter<&get_parent_shape>("parent_shape", "Shape of the whole logical tensor, as a tuple."),
    getter<&get_shard_offset>("shard_offset",
                              "Where this piece starts along each dimension, as a tuple."),
    kGetterEnd,
};

PyType_Slot g_shard_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Shard(parent_shape, shard_offset)\n--\n\n"
                    "The place of a tensor inside a larger logical tensor: the parent's shape and\n"
                    "this piece's offset along each dimension, two sequences of the same length.\n"
                    "Immutable; compares by identity.")},
    {Py_tp_new, slot_new<&shard_new>()},
    {Py_tp_dealloc, slot_dealloc<Shard>()},
    {Py_tp_repr, slot_unary<&shard_repr>()},
    {Py_tp_getset, g_shard_getters},
    {0, nullptr},
};
PyType_Spec g_shard_spec = {"builtins.Shard", sizeof(ShardObject), 0, kValueClassFlags,
                            g_shard_slots};
TypeCell g_shard_type(&g_shard_spec);

// ---------------------------------------------------------------------------
// ExtensionType

struct ExtensionFields {
  // These defaults match those in the class doc string. Only keywords the caller passes replace
  // them.
  bool is_float = false;
  bool is_signed = false;
  uint8_t sign_bits = 0;
  uint8_t exponent_bits = 0;
  uint8_t mantissa_bits = 0;
  uint32_t exponent_bias = 0;
  bool has_nan = false;
  bool has_inf = false;
};

// The width check comes first so that a reserved sub-byte width gets its own
// explanation rather than the core's packing error; the packing factor is
// derived, never given.
ExtensionType build_extension_type(uint32_t bit_width, const ExtensionFields& f) {
  // Zero is refused before the sub-byte check, so it gets its own message rather than the
  // reserved-width one.
  if (bit_width == 0) throw_error(invalid_descriptor_error(), "bit_width must be greater than 0");
  // Widths 1, 2 and 4 pass, and so does any width of 8 or more. For example, bit_width 3, 5, 6 or
  // 7 raises with the offending width in the message.
  if (bit_width < 8 && bit_width != 1 && bit_width != 2 && bit_width != 4)
    throw_error(invalid_descriptor_error(),
                "sub-byte extension types must be 1, 2 or 4 bits wide, not " +
                    std::to_string(bit_width) +
                    ": other widths are reserved to the built-in type space (docs/format.md "
                    "\u00a7 Extension type section)");
  // The packing factor comes from the width alone and callers never supply it. Per the getter doc,
  // this gives 8, 4 and 2 for 1, 2 and 4 bits, and 1 from 8 bits up.
  const uint8_t packing_factor = ExtensionType::packing_factor_for(bit_width);
  // The remaining rules on float versus integer fields are left to ExtensionType::create. Its
  // failure surfaces through value_or_raise.
  return value_or_raise(ExtensionType::create(bit_width, packing_factor, f.is_float, f.is_signed,
                                              f.sign_bits, f.exponent_bits, f.mantissa_bits,
                                              f.exponent_bias, f.has_nan, f.has_inf));
}

Ref extension_type_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("ExtensionType", args, kwargs,
         {"bit_width", "is_float", "is_signed", "sign_bits", "exponent_bits", "mantissa_bits",
          "exponent_bias", "has_nan", "has_inf"},
         1, 1);
  // The template parameter T is taken from the fallback's type. For example, uint8_t{0} makes a
  // supplied argument convert through a.get<uint8_t>, and an absent one yield 0.
  auto or_default = [&a]<class T>(size_t i, T fallback) {
    return a.given(i) ? a.get<T>(i) : fallback;
  };
  // bit_width is the one required argument; the eight fields after it all have defaults.
  const auto bit_width = a.get<uint32_t>(0);
  ExtensionFields f;
  f.is_float = or_default(1, false);
  f.is_signed = or_default(2, false);
  f.sign_bits = or_default(3, uint8_t{0});
  f.exponent_bits = or_default(4, uint8_t{0});
  f.mantissa_bits = or_default(5, uint8_t{0});
  f.exponent_bias = or_default(6, uint32_t{0});
  f.has_nan = or_default(7, false);
  f.has_inf = or_default(8, false);
  // build_extension_type raises before box_new for any refused description, so no half-built
  // object exists.
  return box_new<ExtensionType>(type, build_extension_type(bit_width, f));
}

Ref get_bit_width(ExtensionTypeObject* self) { return to_python(self->value.bit_width()); }
Ref get_packing_factor(ExtensionTypeObject* self) {
  return to_python(unsigned{self->value.packing_factor()});
}
Ref get_is_float(ExtensionTypeObject* self) { return to_python(self->value.is_float()); }
Ref get_is_signed(ExtensionTypeObject* self) { return to_python(self->value.is_signed()); }
Ref get_sign_bits(ExtensionTypeObject* self) {
  return to_python(unsigned{self->value.sign_bits()});
}
Ref get_exponent_bits(ExtensionTypeObject* self) {
  return to_python(unsigned{self->value.exponent_bits()});
}
Ref get_mantissa_bits(ExtensionTypeObject* self) {
  return to_python(unsigned{self->value.mantissa_bits()});
}
Ref get_exponent_bias(ExtensionTypeObject* self) { return to_python(self->value.exponent_bias()); }
Ref get_ext_has_nan(ExtensionTypeObject* self) { return to_python(self->value.has_nan()); }
Ref get_ext_has_inf(ExtensionTypeObject* self) { return to_python(self->value.has_inf()); }

// Returns the byte count from extension_buffer_size, which answers empty when the total would not
// fit in 64 bits.
Ref buffer_size_bytes(ExtensionTypeObject* self, CallArgs call) {
  Args a("buffer_size_bytes", call, {"element_count"}, 1, 1);
  const auto count = a.get<uint64_t>(0);
  auto bytes = extension_buffer_size(self->value, count);
  if (!bytes) {
    // The raise happens inside with_param_note, which is given the argument's name, element_count.
    // The message gives both the count and the bit width.
    with_param_note(a.name(0), [&] {
      throw_error(PyExc_OverflowError, "a buffer of " + std::to_string(count) + " elements of " +
                                           std::to_string(self->value.bit_width()) +
                                           " bits would exceed 2**64 - 1 bytes");
    });
  }
  // This is reached only when bytes holds a value, because the empty case raised above.
  return to_python(*bytes);
}

// Omits false flags and zero counts, so ExtensionType(8) reprs as "ExtensionType(bit_width=8)".
// bit_width is always shown. The packing factor is never shown because the constructor derives it.
Ref extension_type_repr(ExtensionTypeObject* self) {
  const ExtensionType& t = self->value;
  auto flag = [](bool set) -> std::optional<std::string> {
    return set ? std::optional<std::string>("True") : std::nullopt;
  };
  // Takes uint32_t so that one lambda serves both the uint8_t bit counts and the 32-bit exponent
  // bias.
  auto count = [](uint32_t v) -> std::optional<std::string> {
    return v ? std::optional<std::string>(std::to_string(v)) : std::nullopt;
  };
  std::vector<std::string> parts;
  push_repr_field(parts, "bit_width", std::to_string(t.bit_width()));
  push_repr_field(parts, "is_float", flag(t.is_float()));
  push_repr_field(parts, "is_signed", flag(t.is_signed()));
  push_repr_field(parts, "sign_bits", count(t.sign_bits()));
  push_repr_field(parts, "exponent_bits", count(t.exponent_bits()));
  push_repr_field(parts, "mantissa_bits", count(t.mantissa_bits()));
  push_repr_field(parts, "exponent_bias", count(t.exponent_bias()));
  push_repr_field(parts, "has_nan", flag(t.has_nan()));
  push_repr_field(parts, "has_inf", flag(t.has_inf()));
  return to_python(joined("ExtensionType(", parts));
}

PyGetSetDef g_extension_type_getters[] = {
    getter<&get_bit_width>("bit_width", "Bits per element."),
    getter<&get_packing_factor>("packing_factor",
                                "Elements per byte: 8, 4, 2 for 1, 2, 4 bits; 1 from 8 bits up."),
    getter<&get_is_float>("is_float", "True for a floating-point type."),
    getter<&get_is_signed>("is_signed", "True for a signed integer type."),
    getter<&get_sign_bits>("sign_bits", "Sign bits of a float type (0 or 1)."),
    getter<&get_exponent_bits>("exponent_bits", "Exponent bits of a float type."),
    getter<&get_mantissa_bits>("mantissa_bits", "Mantissa bits of a float type."),
    getter<&get_exponent_bias>("exponent_bias", "Exponent bias of a float type (unsigned 32-bit)."),
    getter<&get_ext_has_nan>("has_nan", "Whether the type can represent NaN."),
    getter<&get_ext_has_inf>("has_inf", "Whether the type can represent infinity."),
    kGetterEnd,
};

// The method table ends with kMethodEnd. buffer_size_bytes is the class's only method.
PyMethodDef g_extension_type_methods[] = {
    method<&buffer_size_bytes>(
        "buffer_size_bytes",
        "buffer_size_bytes($self, element_count)\n--\n\n"
        "Bytes a buffer needs for element_count packed elements: element_count * bit_width\n"
        "bits, rounded up to whole bytes. OverflowError when that exceeds 2**64 - 1."),
    kMethodEnd,
};

// As with Statistics, there is no comparison or hash slot here, so two equal descriptions compare
// unequal unless they are the same object.
PyType_Slot g_extension_type_slots[] = {
    {Py_tp_doc,
     const_cast<char*>(
         "ExtensionType(bit_width, *, is_float=False, is_signed=False, sign_bits=0, "
         "exponent_bits=0, mantissa_bits=0, exponent_bias=0, has_nan=False, has_inf=False)\n"
         "--\n\n"
         "The self-description of a private extension element type. bit_width is 1, 2 or 4, or\n"
         "8 and more; the packing factor follows from it. A float type has is_signed False and\n"
         "at most one sign bit; an integer type has no sign, exponent or mantissa bits and no\n"
         "exponent bias. Immutable; compares by identity.")},
    {Py_tp_new, slot_new<&extension_type_new>()},
    {Py_tp_dealloc, slot_dealloc<ExtensionType>()},
    {Py_tp_repr, slot_unary<&extension_type_repr>()},
    {Py_tp_getset, g_extension_type_getters},
    {Py_tp_methods, g_extension_type_methods},
    {0, nullptr},
};
PyType_Spec g_extension_type_spec = {"builtins.ExtensionType", sizeof(ExtensionTypeObject), 0,
                                     kValueClassFlags, g_extension_type_slots};
TypeCell g_extension_type_type(&g_extension_type_spec);

}  // namespace

// ---------------------------------------------------------------------------
// Internal interface

std::string format_stat_float(double value) {
  // NaN and infinities are written as float(...) expressions, so repr text containing them still
  // evaluates as Python.
  if (std::isnan(value)) return "float('nan')";
  if (std::isinf(value)) return value > 0 ? "float('inf')" : "float('-inf')";
  const double magnitude = std::fabs(value);
  // Values of magnitude at least 1e16, or nonzero and below 1e-4, take the exponent form. Zero and
  // everything in between is written positionally.
  if (magnitude >= 1e16 || (magnitude != 0.0 && magnitude < 1e-4)) {
    // Shortest digits in exponent form ("2.5e-05", "1e+16"), rewritten
    // without the sign and leading zeros of the exponent.
    char buf[64];
    // Scientific format without a precision gives the shortest digits that read back to the same
    // double.
    auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::scientific);
    // If the conversion into the 64-byte buffer fails, the field is written as "?" rather than
    // raising.
    if (ec != std::errc()) return "?";
    const std::string text(buf, end);
    const size_t e = text.find('e');
    // strtol reads the exponent's sign and digits as a number, and std::to_string writes it back.
    // For example, "2.5e-05" becomes "2.5e-5" and "1e+16" becomes "1e16".
    const long exponent = std::strtol(text.c_str() + e + 1, nullptr, 10);
    return text.substr(0, e) + "e" + std::to_string(exponent);
  }
  std::string text = positional_float_text(value);
  // Positional text without a decimal point gets ".0" appended, so a whole value still reads as a
  // float.
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

// Each accessor returns the class held by its TypeCell; the functions below build and test objects
// against these classes.
PyTypeObject* statistics_type() { return g_statistics_type.get(); }
PyTypeObject* shard_type() { return g_shard_type.get(); }
PyTypeObject* extension_type_type() { return g_extension_type_type.get(); }

// Wraps a core record in a new object of the class. This is the path for records that come from
// outside the constructor, which skips the constructor's checks.
Ref statistics_object(const Statistics& statistics) {
  return box_new<Statistics>(statistics_type(), statistics);
}
Ref shard_object(const Shard& shard) { return box_new<Shard>(shard_type(), shard); }
Ref extension_type_object(const ExtensionType& type) {
  return box_new<ExtensionType>(extension_type_type(), type);
}

// unbox_if returns nullopt for an object that is not of the given class.
std::optional<Statistics> statistics_from_object(PyObject* o) {
  return unbox_if<Statistics>(o, statistics_type());
}
std::optional<Shard> shard_from_object(PyObject* o) { return unbox_if<Shard>(o, shard_type()); }
std::optional<ExtensionType> extension_type_from_object(PyObject* o) {
  return unbox_if<ExtensionType>(o, extension_type_type());
}

template <>
Statistics from_python<Statistics>(PyObject* o) {
  // Anything that is not a Statistics object goes to throw_cannot_convert with the expected class
  // name. The Shard and ExtensionType versions below follow the same pattern.
  if (auto v = statistics_from_object(o)) return *v;
  throw_cannot_convert(o, "Statistics");
}
template <>
Shard from_python<Shard>(PyObject* o) {
  if (auto v = shard_from_object(o)) return *v;
  throw_cannot_convert(o, "Shard");
}
template <>
ExtensionType from_python<ExtensionType>(PyObject* o) {
  if (auto v = extension_type_from_object(o)) return *v;
  throw_cannot_convert(o, "ExtensionType");
}

// Adds the three classes to the given module.
void register_metadata_classes(PyObject* module) {
  add_type(module, statistics_type());
  add_type(module, shard_type());
  add_type(module, extension_type_type());
}

}  // namespace quilix::py
