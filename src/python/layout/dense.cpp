// The dense layout classes: RowMajorLayout, ColMajorLayout, StridedLayout,
// TiledLayout, MortonLayout and HilbertLayout.
#include <memory>

#include "python/bind/errors.h"
#include "python/layout/layout.h"
#include "python/layout/layout_internal.h"

namespace quilix::py {
namespace {

using namespace layout_internal;

// Shared empty getter table holding only the end marker, for the classes whose instances expose
// nothing beyond what the base class Layout provides.
PyGetSetDef g_no_getters[] = {kGetterEnd};
// Shared empty method table, used in the same way by every class in this file that adds no methods
// of its own.
PyMethodDef g_no_methods[] = {kMethodEnd};

// ---------------------------------------------------------------------------
// RowMajorLayout, ColMajorLayout

Ref row_major_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The name list is empty and both counts are 0. `a` is never read afterwards: building it is the
  // only work done on args and kwargs before the value is created.
  Args a("RowMajorLayout", args, kwargs, {}, 0, 0);
  // new_layout (layout.cpp) boxes the TensorLayout into a new object of the `type` this
  // constructor was called with.
  return new_layout(type, RowMajorLayout{});
}
// The repr is fixed text, because a row-major layout carries no parameters.
Ref row_major_repr(LayoutObject*) { return to_python("RowMajorLayout()"); }

// Same pattern as row_major_new: no arguments, and the value has no fields.
Ref col_major_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("ColMajorLayout", args, kwargs, {}, 0, 0);
  return new_layout(type, ColMajorLayout{});
}
Ref col_major_repr(LayoutObject*) { return to_python("ColMajorLayout()"); }

const char kRowMajorDoc[] =
    "RowMajorLayout()\n--\n\n"
    "Dense row-major (C order) layout: the last dimension varies fastest. One buffer.";
const char kColMajorDoc[] =
    "ColMajorLayout()\n--\n\n"
    "Dense column-major (Fortran order) layout: the first dimension varies fastest. One buffer.";

// The accessors at the end of the file read g_row_major_cell, g_col_major_cell and so on, so each
// first argument here must stay in step with those names.
QLX_LAYOUT_TYPE(g_row_major, "RowMajorLayout", kRowMajorDoc, &row_major_new, &row_major_repr,
                g_no_getters, g_no_methods)
QLX_LAYOUT_TYPE(g_col_major, "ColMajorLayout", kColMajorDoc, &col_major_new, &col_major_repr,
                g_no_getters, g_no_methods)

// ---------------------------------------------------------------------------
// StridedLayout

Ref strided_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // There is one name, "strides", with counts 1 and 1, so the argument is read unconditionally
  // below.
  Args a("StridedLayout", args, kwargs, {"strides"}, 1, 1);
  // The strides go into StridedLayout without any check here: no length check against a rank, and
  // no sign check, since zero and negative strides are allowed.
  return new_layout(type, StridedLayout{a.get<std::vector<int64_t>>(0)});
}
// Each access builds a new tuple from the stored vector, so changing the tuple cannot alter the
// layout.
Ref strided_strides(LayoutObject* self) { return int_tuple(held<StridedLayout>(self).strides); }
Ref strided_repr(LayoutObject* self) {
  // This is the same text as the strides getter, so the repr matches the constructor call, e.g.
  // StridedLayout(strides=(4, 1)) for a vector of 4 and 1.
  return to_python("StridedLayout(strides=" + tuple_text(held<StridedLayout>(self).strides) + ")");
}

PyGetSetDef g_strided_getters[] = {
    getter<&strided_strides>("strides", "Stride of each dimension, in elements."),
    kGetterEnd,
};

const char kStridedDoc[] =
    "StridedLayout(strides)\n--\n\n"
    "Dense layout with an explicit stride per dimension, counted in elements (not bytes);\n"
    "zero and negative strides are allowed. One buffer.";

QLX_LAYOUT_TYPE(g_strided, "StridedLayout", kStridedDoc, &strided_new, &strided_repr,
                g_strided_getters, g_no_methods)

// ---------------------------------------------------------------------------
// TiledLayout

// The tile orderings by name; only these four are accepted by the
// constructor.
struct Ordering {
  // The spelling callers pass for outer_layout and inner_layout, compared exactly and
  // case-sensitively.
  const char* name;
  // The layout tag stored in TiledLayout for that ordering.
  uint8_t tag;
};
// ordering_tag searches this table in order, and ordering_name searches it first.
constexpr Ordering kOrderings[] = {
    {"row_major", layout_tag::kRowMajor},
    {"col_major", layout_tag::kColMajor},
    {"strided", layout_tag::kStrided},
    {"tiled", layout_tag::kTiled},
};

// Linear match against kOrderings. For example, "col_major" yields layout_tag::kColMajor, while
// "morton" or "Row_Major" reach the ValueError below.
uint8_t ordering_tag(const std::string& name) {
  for (const Ordering& o : kOrderings)
    if (name == o.name) return o.tag;
  // The message quotes the rejected name through python_quoted and lists the four accepted
  // spellings.
  throw_error(PyExc_ValueError, "invalid tile ordering " + python_quoted(name) +
                                    ": expected 'row_major', 'col_major', 'strided', or 'tiled'");
}

// The name of any stored ordering byte, also those the constructor refuses.
const char* ordering_name(uint8_t tag) {
  // A stored byte may come from a TiledLayout built other than through tiled_new, so morton,
  // hilbert and any other byte still get a printable name.
  for (const Ordering& o : kOrderings)
    if (tag == o.tag) return o.name;
  if (tag == layout_tag::kMorton) return "morton";
  if (tag == layout_tag::kHilbert) return "hilbert";
  // This is also what the getters and repr show for any byte they do not know.
  return "extension";
}

// An absent inner_tiled yields nullptr, which TiledLayout::create receives as "no nested level".
std::unique_ptr<TiledLayout> inner_tiled_argument(const Args& a, size_t i) {
  if (!a.present(i)) return nullptr;
  return with_param_note(a.name(i), [&] {
    PyObject* o = a[i];
    // Only instances of the TiledLayout class pass this check. Any other object, including another
    // Layout subclass, goes to throw_cannot_convert with "TiledLayout".
    if (!is_instance(o, tiled_layout_type())) throw_cannot_convert(o, "TiledLayout");
    // The whole chain is copied: the given object is never shared.
    return std::make_unique<TiledLayout>(held<TiledLayout>(o));
  });
}

Ref tiled_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // There are six names with counts 6 and 1. Only tile_shape is read unconditionally; the other
  // five are read through given, opt or present, with defaults.
  Args a("TiledLayout", args, kwargs,
         {"tile_shape", "outer_layout", "inner_layout", "outer_strides", "inner_strides",
          "inner_tiled"},
         6, 1);
  auto tile_shape = a.get<std::vector<uint64_t>>(0);
  // An omitted outer_layout defaults to "row_major". The same applies to inner_layout on the next
  // line.
  const std::string outer_name = a.given(1) ? a.get<NameArgument>(1).text : "row_major";
  const std::string inner_name = a.given(2) ? a.get<NameArgument>(2).text : "row_major";
  auto outer_strides = a.opt<std::vector<int64_t>>(3);
  auto inner_strides = a.opt<std::vector<int64_t>>(4);
  // Every argument is converted before either name is mapped to a tag. A bad tile_shape or
  // inner_tiled is therefore reported before a bad ordering name.
  auto inner_tiled = inner_tiled_argument(a, 5);
  // Both names accept all four entries of kOrderings. Any narrower rule per level, such as which
  // orderings need strides or a nested level, is left to TiledLayout::create.
  const uint8_t outer = ordering_tag(outer_name);
  const uint8_t inner = ordering_tag(inner_name);
  auto tiled = TiledLayout::create(std::move(tile_shape), outer, inner, std::move(outer_strides),
                                   std::move(inner_strides), std::move(inner_tiled));
  // A core failure from create becomes a Python exception through throw_core_error. Nothing is
  // boxed in that case.
  if (!tiled.ok()) throw_core_error(tiled.error());
  return new_layout(type, std::move(tiled).value());
}

// Absent strides become None, and present strides become a tuple. This keeps the "None unless
// 'strided'" contract of the two getters.
Ref optional_strides(const std::optional<std::vector<int64_t>>& strides) {
  return strides ? int_tuple(*strides) : none();
}

Ref tiled_tile_shape(LayoutObject* self) { return int_tuple(held<TiledLayout>(self).tile_shape()); }
Ref tiled_outer_layout(LayoutObject* self) {
  // ordering_name can give "morton", "hilbert" or "extension" here for bytes the constructor would
  // refuse.
  return to_python(ordering_name(held<TiledLayout>(self).outer_layout()));
}
Ref tiled_inner_layout(LayoutObject* self) {
  return to_python(ordering_name(held<TiledLayout>(self).inner_layout()));
}
Ref tiled_outer_strides(LayoutObject* self) {
  return optional_strides(held<TiledLayout>(self).outer_strides());
}
Ref tiled_inner_strides(LayoutObject* self) {
  return optional_strides(held<TiledLayout>(self).inner_strides());
}
// The nested level is copied into a new TiledLayout object on every access, so two reads give two
// distinct objects with equal values.
Ref tiled_inner_tiled(LayoutObject* self) {
  const TiledLayout* inner = held<TiledLayout>(self).inner_tiled();
  if (!inner) return none();
  return new_layout(tiled_layout_type(), TiledLayout(*inner));
}

// Levels past the fourth are elided, so that a deep chain stays readable.
constexpr int kPrintedTiledDepth = 3;

// `depth` is 0 at the outermost level. For a five-level chain, the levels at depths 0 through 3
// print in full, and the level at depth 3 ends with ", inner_tiled=...".
std::string tiled_text(const TiledLayout& level, int depth) {
  std::string suffix;
  if (const TiledLayout* inner = level.inner_tiled()) {
    suffix = depth < kPrintedTiledDepth ? ", inner_tiled=" + tiled_text(*inner, depth + 1)
                                        : std::string(", inner_tiled=...");
  }
  // Strides are left out of the text. Two tilings that differ only in outer_strides or
  // inner_strides print alike, though hash and equality still tell them apart.
  return "TiledLayout(tile_shape=" + tuple_text(level.tile_shape()) + ", outer_layout='" +
         ordering_name(level.outer_layout()) + "', inner_layout='" +
         ordering_name(level.inner_layout()) + "'" + suffix + ")";
}

// The recursion starts at depth 0, so kPrintedTiledDepth bounds how deep the text goes, not how
// deep the chain is.
Ref tiled_repr(LayoutObject* self) { return to_python(tiled_text(held<TiledLayout>(self), 0)); }

// The six getters correspond one-to-one, by name, to the six constructor parameters.
PyGetSetDef g_tiled_getters[] = {
    getter<&tiled_tile_shape>("tile_shape", "Extent of a tile in each dimension."),
    getter<&tiled_outer_layout>("outer_layout", "Ordering of the tiles: 'row_major', ..."),
    getter<&tiled_inner_layout>("inner_layout", "Ordering within a tile: 'row_major', ..."),
    getter<&tiled_outer_strides>("outer_strides",
                                 "Strides of the tiles, or None unless outer_layout is 'strided'."),
    getter<&tiled_inner_strides>(
        "inner_strides", "Strides within a tile, or None unless inner_layout is 'strided'."),
    getter<&tiled_inner_tiled>(
        "inner_tiled", "The nested tiled layout (a new object), or None unless inner_layout is "
                       "'tiled'."),
    kGetterEnd,
};

const char kTiledDoc[] =
    "TiledLayout(tile_shape, outer_layout='row_major', inner_layout='row_major', "
    "outer_strides=None, inner_strides=None, inner_tiled=None)\n--\n\n"
    "Dense layout of fixed-shape tiles: outer_layout orders the tiles ('row_major',\n"
    "'col_major' or 'strided' with outer_strides), inner_layout the elements of a tile\n"
    "('row_major', 'col_major', 'strided' with inner_strides, or 'tiled' with\n"
    "inner_tiled, another TiledLayout). At most 8 levels in all. One buffer.";

// Like the other classes, TiledLayout has no methods of its own; validate_against_shape and the
// shared getters come from the base class.
QLX_LAYOUT_TYPE(g_tiled, "TiledLayout", kTiledDoc, &tiled_new, &tiled_repr, g_tiled_getters,
                g_no_methods)

// ---------------------------------------------------------------------------
// MortonLayout

Ref morton_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // morton_bits is the only argument and is required. Each element is converted to uint32_t before
  // MortonLayout::create sees it.
  Args a("MortonLayout", args, kwargs, {"morton_bits"}, 1, 1);
  // The rules in the docstring, each entry above 0, are left to MortonLayout::create. Its error
  // reaches Python through throw_core_error.
  auto morton = MortonLayout::create(a.get<std::vector<uint32_t>>(0));
  if (!morton.ok()) throw_core_error(morton.error());
  return new_layout(type, std::move(morton).value());
}
Ref morton_bits(LayoutObject* self) { return int_tuple(held<MortonLayout>(self).morton_bits()); }
Ref morton_repr(LayoutObject* self) {
  // This mirrors the morton_bits getter, e.g. MortonLayout(morton_bits=(3, 3)) for two dimensions
  // of up to 8 elements each.
  return to_python("MortonLayout(morton_bits=" +
                   tuple_text(held<MortonLayout>(self).morton_bits()) + ")");
}

PyGetSetDef g_morton_getters[] = {
    getter<&morton_bits>("morton_bits", "Bits per dimension: dimension k is at most "
                                        "2**morton_bits[k] long."),
    kGetterEnd,
};

const char kMortonDoc[] =
    "MortonLayout(morton_bits)\n--\n\n"
    "Dense Z-order layout; morton_bits gives the bits of each dimension (each above 0).\n"
    "One buffer.";

QLX_LAYOUT_TYPE(g_morton, "MortonLayout", kMortonDoc, &morton_new, &morton_repr,
                g_morton_getters, g_no_methods)

// ---------------------------------------------------------------------------
// HilbertLayout

Ref hilbert_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // Both arguments are required: two names with counts 2 and 2.
  Args a("HilbertLayout", args, kwargs, {"hilbert_order", "hilbert_rank"}, 2, 2);
  const auto order = a.get<uint32_t>(0);
  const auto rank = a.get<uint32_t>(1);
  // The range rules (order above 0, rank at least 2) are applied by HilbertLayout::create, not
  // here.
  auto hilbert = HilbertLayout::create(order, rank);
  if (!hilbert.ok()) throw_core_error(hilbert.error());
  return new_layout(type, std::move(hilbert).value());
}
Ref hilbert_order(LayoutObject* self) {
  // The braced unsigned widens the accessor's value before to_python. It would refuse to compile
  // if that type could narrow.
  return to_python(unsigned{held<HilbertLayout>(self).hilbert_order()});
}
Ref hilbert_rank(LayoutObject* self) {
  return to_python(unsigned{held<HilbertLayout>(self).hilbert_rank()});
}
Ref hilbert_repr(LayoutObject* self) {
  const auto& h = held<HilbertLayout>(self);
  // std::to_string prints plain decimals, e.g. HilbertLayout(hilbert_order=4, hilbert_rank=2).
  return to_python("HilbertLayout(hilbert_order=" + std::to_string(h.hilbert_order()) +
                   ", hilbert_rank=" + std::to_string(h.hilbert_rank()) + ")");
}

PyGetSetDef g_hilbert_getters[] = {
    getter<&hilbert_order>("hilbert_order", "Every dimension is 2**hilbert_order long."),
    getter<&hilbert_rank>("hilbert_rank", "The rank of the tensor (at least 2)."),
    kGetterEnd,
};

const char kHilbertDoc[] =
    "HilbertLayout(hilbert_order, hilbert_rank)\n--\n\n"
    "Dense Hilbert-curve layout of a tensor of rank hilbert_rank (at least 2) whose\n"
    "dimensions are each 2**hilbert_order long (hilbert_order above 0). One buffer.";

QLX_LAYOUT_TYPE(g_hilbert, "HilbertLayout", kHilbertDoc, &hilbert_new, &hilbert_repr,
                g_hilbert_getters, g_no_methods)

}  // namespace

namespace layout_internal {
// These accessors are what layout.cpp uses to map kinds to classes and to register the classes.
// inner_tiled_argument also uses tiled_layout_type for its instance check.
PyTypeObject* row_major_layout_type() { return g_row_major_cell.get(); }
PyTypeObject* col_major_layout_type() { return g_col_major_cell.get(); }
PyTypeObject* strided_layout_type() { return g_strided_cell.get(); }
PyTypeObject* tiled_layout_type() { return g_tiled_cell.get(); }
PyTypeObject* morton_layout_type() { return g_morton_cell.get(); }
PyTypeObject* hilbert_layout_type() { return g_hilbert_cell.get(); }
}  // namespace layout_internal

}  // namespace quilix::py
