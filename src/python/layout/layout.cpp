// The base class Layout and what the fourteen layout classes share: the
// common getters, validate_against_shape, hashing, equality and the base
// text form; layout_tag_kind; and the conversions between values and objects.
#include "python/layout/layout.h"

#include "core/siphash.h"
#include "python/bind/errors.h"
#include "python/bind/registry.h"
#include "python/bind/shape.h"
#include "python/layout/layout_internal.h"

namespace quilix::py {

namespace layout_internal {

// Every constructor in dense.cpp and layout_to_object go through here, so each Layout object holds
// its TensorLayout by value.
Ref new_layout(PyTypeObject* type, TensorLayout value) {
  return box_new<TensorLayout>(type, std::move(value));
}

}  // namespace layout_internal

namespace {

using namespace layout_internal;

// ---------------------------------------------------------------------------
// Getters

Ref get_tag(LayoutObject* self) { return to_python(unsigned{self->value.tag()}); }
// Private and unknown layouts both report "extension", so the name alone does not tell them apart;
// tag does.
Ref get_name(LayoutObject* self) { return to_python(self->value.name()); }
Ref get_is_dense(LayoutObject* self) {
  // Density is decided from the kind alone, through the buffer plan's is_dense_layout, not from
  // any parameter.
  return bool_object(is_dense_layout(self->value.kind()));
}
Ref get_is_virtual(LayoutObject* self) {
  // Only the Composite kind counts as virtual.
  return bool_object(self->value.kind() == LayoutKind::Composite);
}
Ref get_buffer_count(LayoutObject* self) {
  // layout_buffer_count returns an optional value. An empty result, documented for private and
  // unknown layouts, becomes None.
  const auto count = layout_buffer_count(self->value);
  return count ? to_python(*count) : none();
}

// ---------------------------------------------------------------------------
// Method

Ref validate_against_shape(LayoutObject* self, CallArgs call) {
  // The shape is required. parse_shape turns its items into a vector of uint64_t before the core
  // check sees it.
  Args a("validate_against_shape", call, {"shape"}, 1, 1);
  const std::vector<uint64_t> shape = parse_shape(a.get<ShapeItems>(0));
  const Status status = self->value.validate_against_shape(shape);
  // On failure the core error is raised with a prefix naming the layout, e.g. "layout 'csr' cannot
  // describe this shape: " followed by the core message.
  if (!status.ok())
    throw_core_error(status.error(), std::string("layout '") + self->value.name() +
                                         "' cannot describe this shape: ");
  // On success the method returns None; it checks and does not transform anything.
  return none();
}

// ---------------------------------------------------------------------------
// Hash: the fields in declaration order under SipHash-1-3 with zero keys, so
// the value is the same in every process.

void feed_strides(FieldHasher& h, const std::optional<std::vector<int64_t>>& strides) {
  // The presence flag goes first, so absent and empty strides hash differently. Absent feeds only
  // "false", while present but empty feeds "true" and then an empty list.
  h.presence(strides.has_value());
  if (strides) h.list(*strides);
}

// The switch feeds the fields of the held kind and covers every LayoutKind case. Row-major and
// col-major feed nothing here and rely on the kind fed first in hash.
void feed_fields(FieldHasher& h, const TensorLayout& layout) {
  switch (layout.kind()) {
    case LayoutKind::RowMajor:
    case LayoutKind::ColMajor:
      return;
    case LayoutKind::Strided:
      h.list(layout.get_if<StridedLayout>()->strides);
      return;
    case LayoutKind::Tiled:
      // Every level of the chain is fed, unlike repr, which stops after four.
      for (const TiledLayout* level = layout.get_if<TiledLayout>(); level;
           level = level->inner_tiled()) {
        h.list(level->tile_shape());
        h.u8(level->outer_layout());
        h.u8(level->inner_layout());
        feed_strides(h, level->outer_strides());
        feed_strides(h, level->inner_strides());
        // A trailing presence bit per level marks whether another level follows. Chains of
        // different depth therefore feed different sequences even when their shared levels match.
        h.presence(level->inner_tiled() != nullptr);
      }
      return;
    case LayoutKind::Morton:
      h.list(layout.get_if<MortonLayout>()->morton_bits());
      return;
    case LayoutKind::Coo: {
      const auto& coo = *layout.get_if<CooLayout>();
      h.u64(coo.nnz).boolean(coo.is_sorted);
      return;
    }
    case LayoutKind::Csr:
      h.u64(layout.get_if<CsrLayout>()->nnz);
      return;
    case LayoutKind::Csc:
      h.u64(layout.get_if<CscLayout>()->nnz);
      return;
    case LayoutKind::Csf: {
      const auto& csf = *layout.get_if<CsfLayout>();
      h.u64(csf.nnz).list(csf.mode_order);
      return;
    }
    case LayoutKind::BlockPaged: {
      const auto& bp = *layout.get_if<BlockPagedLayout>();
      h.u32(bp.page_size()).u64(bp.num_pages()).u32(bp.paged_axis()).u32(bp.num_seqs());
      h.enumeration(static_cast<uint64_t>(bp.kv_role()));
      h.presence(bp.layer_index().has_value());
      if (bp.layer_index()) h.u32(*bp.layer_index());
      h.enumeration(static_cast<uint64_t>(bp.block_table_index_type()));
      return;
    }
    case LayoutKind::Composite: {
      const auto& c = *layout.get_if<CompositeLayout>();
      h.enumeration(static_cast<uint64_t>(c.composition_rule.kind()));
      // A combine operation is fed only when the rule carries one, so rules with and without one
      // differ in length.
      if (auto op = c.composition_rule.combine_op()) h.enumeration(static_cast<uint64_t>(*op));
      h.u32(c.member_count);
      return;
    }
    case LayoutKind::Hilbert: {
      const auto& hb = *layout.get_if<HilbertLayout>();
      h.u32(hb.hilbert_order()).u32(hb.hilbert_rank());
      return;
    }
    case LayoutKind::PrivateExtension: {
      const auto& p = *layout.get_if<PrivateExtensionLayout>();
      h.u8(p.tag()).u64(p.extension_layout_id()).byte_string(p.extension_data());
      return;
    }
    case LayoutKind::Unknown: {
      const auto& u = *layout.get_if<UnknownLayout>();
      h.u8(u.tag()).byte_string(u.raw_bytes());
      return;
    }
  }
}

// The kind is fed before any field. Row-major and col-major, which have no fields, still hash
// differently.
uint64_t hash(LayoutObject* self) {
  FieldHasher h;
  h.u64(static_cast<uint64_t>(self->value.kind()));
  feed_fields(h, self->value);
  return h.digest();
}

// ---------------------------------------------------------------------------
// Equality: an operand of another class is simply unequal; ordering is left
// to the interpreter, which refuses it.

Ref richcompare(LayoutObject* self, PyObject* other, int op) {
  // compare_equality is handed the test as a lambda. Per the comment above, any comparison other
  // than equality is left to the interpreter.
  return compare_equality(reinterpret_cast<PyObject*>(self), other, op, [&] {
    // A non-Layout operand fails the instance check and compares unequal. Otherwise the
    // TensorLayout values decide.
    return is_instance(other, layout_type()) && self->value == unbox<TensorLayout>(other);
  });
}

// The generic text shows the tag through hex_byte and the quoted name. Classes that install their
// own repr slot, as those in dense.cpp do, use theirs instead.
Ref repr(LayoutObject* self) {
  return to_python("Layout(tag=" + hex_byte(self->value.tag()) + ", name='" +
                   self->value.name() + "')");
}

// ---------------------------------------------------------------------------
// The base type

const char kLayoutDoc[] =
    "The base class of every layout: how a tensor's elements are arranged in its buffers.\n"
    "\n"
    "Each concrete subclass (RowMajorLayout, CsrLayout, ...) holds the parameters of one\n"
    "layout kind. Layouts are immutable, compare by value and hash the same in every\n"
    "process. Layout itself cannot be instantiated.";

// These getters are defined once on the base type and are reached by attribute lookup from every
// subclass.
PyGetSetDef g_getters[] = {
    getter<&get_tag>("tag", "The layout's wire tag."),
    getter<&get_name>("name",
                      "The layout's name ('extension' for private and unknown layouts)."),
    getter<&get_is_dense>("is_dense", "True when the elements are directly addressable."),
    getter<&get_is_virtual>("is_virtual",
                            "True for the composite layout, which owns no data buffer."),
    getter<&get_buffer_count>(
        "buffer_count",
        "The number of buffers the layout requires; None for private and unknown layouts."),
    kGetterEnd,
};

PyMethodDef g_methods[] = {
    method<&validate_against_shape>(
        "validate_against_shape",
        "validate_against_shape($self, shape)\n--\n\n"
        "Checks that this layout can describe a tensor of `shape` (a sequence of ints,\n"
        "None for a dynamic dimension); raises InvalidDescriptorError otherwise."),
    kMethodEnd,
};

// slot_dealloc<TensorLayout> is the single deallocation for the base type, tied to the
// TensorLayout each object holds.
PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>(kLayoutDoc)},
    {Py_tp_dealloc, slot_dealloc<TensorLayout>()},
    {Py_tp_repr, slot_unary<&repr>()},
    {Py_tp_hash, slot_hash<&hash>()},
    {Py_tp_richcompare, slot_richcompare<&richcompare>()},
    {Py_tp_getset, g_getters},
    {Py_tp_methods, g_methods},
    {0, nullptr},
};

// DISALLOW_INSTANTIATION makes calling Layout itself raise TypeError. BASETYPE lets the concrete
// classes derive from it, and IMMUTABLETYPE forbids setting attributes on the type.
PyType_Spec g_spec = {
    "builtins.Layout",
    sizeof(LayoutObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION |
        Py_TPFLAGS_IMMUTABLETYPE,
    g_slots,
};

TypeCell g_type(&g_spec);

// ---------------------------------------------------------------------------
// layout_tag_kind

const char* tag_kind(uint8_t tag) {
  // This test runs first, so 0x00 and 0xFF are "invalid" whatever the ranges below contain.
  if (tag == 0x00 || tag == 0xFF) return "invalid";
  // The named tags are the contiguous run from kRowMajor through kComposite, plus kHilbert, which
  // lies outside that run.
  if ((tag >= layout_tag::kRowMajor && tag <= layout_tag::kComposite) ||
      tag == layout_tag::kHilbert)
    return "named";
  if (tag >= layout_tag::kPrivateFirst && tag <= layout_tag::kPrivateLast) return "private";
  // Any tag that is not invalid, named or private falls through to "reserved".
  return "reserved";
}

Ref layout_tag_kind(PyObject*, CallArgs call) {
  Args a("layout_tag_kind", call, {"tag"}, 1, 1);
  return to_python(tag_kind(a.get<uint8_t>(0)));
}

PyMethodDef g_layout_tag_kind = method<&layout_tag_kind>(
    "layout_tag_kind",
    "layout_tag_kind(tag)\n--\n\n"
    "Classifies a layout wire tag (0-255): 'named' for a layout this system implements,\n"
    "'reserved' for a tag a later version of the format may assign, 'private' for a\n"
    "layout private to one producer and one consumer, 'invalid' for a tag that can never\n"
    "appear in a conforming descriptor.");

// The classes in the order of their kinds.
using TypeGetter = PyTypeObject* (*)();
// Position i must hold the class of the kind whose integer value is i, because layout_class
// indexes this array by the kind. Hilbert therefore comes after Composite here.
constexpr TypeGetter kClassByKind[kLayoutKindCount] = {
    &row_major_layout_type, &col_major_layout_type,   &strided_layout_type,
    &tiled_layout_type,     &morton_layout_type,      &coo_layout_type,
    &csr_layout_type,       &csc_layout_type,         &csf_layout_type,
    &block_paged_layout_type, &composite_layout_type, &hilbert_layout_type,
    &private_extension_layout_type, &unknown_layout_type,
};

// The classes in the order they are added to the module.
constexpr TypeGetter kRegistrationOrder[kLayoutKindCount] = {
    &row_major_layout_type, &col_major_layout_type, &strided_layout_type,
    &tiled_layout_type,     &morton_layout_type,    &hilbert_layout_type,
    &coo_layout_type,       &csr_layout_type,       &csc_layout_type,
    &csf_layout_type,       &block_paged_layout_type, &composite_layout_type,
    &private_extension_layout_type, &unknown_layout_type,
};

}  // namespace

// ---------------------------------------------------------------------------
// Internal interface

PyTypeObject* layout_type() { return g_type.get(); }

// The kind's integer value picks the getter, and calling it yields the type object. A CSR value
// maps to CsrLayout, for instance.
PyTypeObject* layout_class(LayoutKind kind) { return kClassByKind[static_cast<int>(kind)](); }

Ref layout_to_object(const TensorLayout& layout) {
  // new_layout takes the value by parameter, so the caller's TensorLayout is left as it was.
  return new_layout(layout_class(layout.kind()), layout);
}

TensorLayout layout_from_object(PyObject* o) {
  // The check is against the base type, so an instance of any of the concrete classes is accepted.
  if (is_instance(o, layout_type())) return unbox<TensorLayout>(o);
  // The type's __name__ is fetched only to build the error message, e.g. "... got dict" for a
  // dict. Ref::checked takes the result of the attribute lookup.
  Ref name = Ref::checked(
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__name__"));
  throw_error(PyExc_TypeError,
              "layout must be a quilix.Layout instance (e.g. quilix.CsrLayout(nnz=4)), got " +
                  from_python<std::string>(name.get()));
}

void register_layout_api(PyObject* module) {
  // layout_tag_kind goes in first, then the base Layout type. The base is added before any
  // subclass.
  add_function(module, &g_layout_tag_kind);
  add_type(module, layout_type());
  // The fourteen classes are added in kRegistrationOrder, which lists the dense classes first and
  // differs from the kind order of kClassByKind.
  for (TypeGetter type : kRegistrationOrder) add_type(module, type());
}

}  // namespace quilix::py
