// The layout classes outside the addressable and sparse families:
// CompositeLayout (the head of a composite, which owns no buffers),
// PrivateExtensionLayout (opaque parameters under a private tag) and
// UnknownLayout (a tag no named layout uses, with its raw payload).
#include <iterator>

#include "python/bind/errors.h"
#include "python/layout/layout.h"
#include "python/layout/layout_internal.h"

namespace quilix::py {

// The rule name is checked first, so an unknown rule is reported even when combine_op is also
// wrong. Examples: ("overlay", "add") gives overlay(Add), ("group", "add") raises ValueError
// because group takes no combine_op, and ("overlay", absent) raises ValueError because overlay
// needs one.
CompositionRule parse_composition_rule(std::string_view rule,
                                       std::optional<std::string_view> combine_op) {
  // Computed once and used twice: as the third accepted name in the check below, and to choose
  // between the two branches after it.
  const bool overlay = rule == "overlay";
  if (rule != "partition" && rule != "group" && !overlay)
    throw_error(PyExc_ValueError, "invalid composition rule " + python_quoted(rule) +
                                      ": expected 'partition', 'overlay', or 'group'");
  // Partition and group carry no combine operation, so a combine_op given with them is refused
  // rather than dropped.
  if (!overlay) {
    if (combine_op)
      throw_error(PyExc_ValueError, "combine_op does not apply to a " + python_quoted(rule) +
                                        " composition; it is only meaningful for 'overlay'");
    return rule == "partition" ? CompositionRule::partition() : CompositionRule::group();
  }
  if (!combine_op)
    throw_error(PyExc_ValueError,
                "an overlay composition requires combine_op='replace' or combine_op='add'");
  // Only the exact, case-sensitive names "replace" and "add" are accepted; anything else falls
  // through to the error below.
  if (*combine_op == "replace") return CompositionRule::overlay(CombineOp::Replace);
  if (*combine_op == "add") return CompositionRule::overlay(CombineOp::Add);
  throw_error(PyExc_ValueError,
              "invalid combine_op " + python_quoted(*combine_op) + ": expected 'replace' or 'add'");
}

namespace {

using namespace layout_internal;

// An empty method table holding only the terminating row, as QLX_LAYOUT_TYPE expects. All three
// classes in this file share it, because none of them has methods.
PyMethodDef g_no_methods[] = {kMethodEnd};

// ---------------------------------------------------------------------------
// CompositeLayout

// Reserved on the wire for an open composite, which this version cannot use.
constexpr uint32_t kOpenMemberCount = 0xFFFFFFFF;

// Argument conversion happens first, then the rule is parsed, then the reserved count is checked.
// An invalid rule is therefore reported before a reserved member_count. Example:
// CompositeLayout('overlay', 2, 'add') holds an overlay(Add) rule with member_count 2.
Ref composite_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // Three named parameters with the first two required; combine_op may be omitted.
  Args a("CompositeLayout", args, kwargs, {"composition_rule", "member_count", "combine_op"}, 3, 2);
  const std::string rule_name = a.get<NameArgument>(0).text;
  const auto member_count = a.get<uint32_t>(1);
  // Absent when combine_op is not given. Otherwise the string_view below points into op_name's
  // text, which lives until this function returns.
  const auto op_name = a.opt<NameArgument>(2);
  CompositeLayout composite;
  composite.composition_rule = parse_composition_rule(
      rule_name, op_name ? std::optional<std::string_view>(op_name->text) : std::nullopt);
  // Only 0xFFFFFFFF is refused here, as a core error rather than a ValueError. Every other count,
  // 0 included, is stored as given.
  if (member_count == kOpenMemberCount) throw_core_error(CoreError::OpenCompositeReserved());
  composite.member_count = member_count;
  return new_layout(type, composite);
}

// Returns the rule's own name, so it reads back as the same string the constructor accepted.
Ref composite_rule(LayoutObject* self) {
  return to_python(held<CompositeLayout>(self).composition_rule.name());
}
// None for partition and group, since parse_composition_rule gives only overlays a combine
// operation.
Ref composite_combine_op(LayoutObject* self) {
  const auto op = held<CompositeLayout>(self).composition_rule.combine_op();
  return op ? to_python(combine_op_name(*op)) : none();
}
// Brace initialization to unsigned fails to compile if member_count's type would narrow, so the
// conversion stays exact.
Ref composite_member_count(LayoutObject* self) {
  return to_python(unsigned{held<CompositeLayout>(self).member_count});
}
// Example: overlay(Add) with 2 members gives "CompositeLayout(composition_rule='overlay',
// member_count=2, combine_op='add')". The combine_op part is written only when present, which
// matches the constructor's default of None.
Ref composite_repr(LayoutObject* self) {
  const auto& c = held<CompositeLayout>(self);
  std::string text = std::string("CompositeLayout(composition_rule='") +
                     c.composition_rule.name() +
                     "', member_count=" + std::to_string(c.member_count);
  if (auto op = c.composition_rule.combine_op())
    text += std::string(", combine_op='") + combine_op_name(*op) + "'";
  return to_python(text + ")");
}

// The three read-only attributes of CompositeLayout, ending with the empty row the table requires.
PyGetSetDef g_composite_getters[] = {
    getter<&composite_rule>("composition_rule", "'partition', 'overlay' or 'group'."),
    getter<&composite_combine_op>("combine_op",
                                  "'replace' or 'add' for an overlay, None otherwise."),
    getter<&composite_member_count>("member_count", "Number of member tensors."),
    kGetterEnd,
};

// The "name(signature)\n--\n\n" head is the CPython text-signature convention, which lets
// inspect.signature report the parameters.
const char kCompositeDoc[] =
    "CompositeLayout(composition_rule, member_count, combine_op=None)\n--\n\n"
    "The layout of a composite head, which owns no buffers: member_count member tensors\n"
    "combined by composition_rule, 'partition', 'group', or 'overlay' with combine_op\n"
    "'replace' or 'add'.";

// Defines g_composite_slots, g_composite_spec and g_composite_cell, whose type derives from the
// base Layout type.
QLX_LAYOUT_TYPE(g_composite, "CompositeLayout", kCompositeDoc, &composite_new, &composite_repr,
                g_composite_getters, g_no_methods)

// ---------------------------------------------------------------------------
// PrivateExtensionLayout

Ref private_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // tag and extension_layout_id are required; extension_data may be omitted.
  Args a("PrivateExtensionLayout", args, kwargs,
         {"tag", "extension_layout_id", "extension_data"}, 3, 2);
  const auto tag = a.get<uint8_t>(0);
  const auto id = a.get<uint64_t>(1);
  // An omitted extension_data becomes an empty byte string, so the layout always holds a payload,
  // possibly of length 0.
  auto data = a.opt<ByteString>(2).value_or(ByteString{});
  // Checking the tag and the other parameters is left to create; its error is re-raised through
  // throw_core_error.
  auto layout = PrivateExtensionLayout::create(tag, id, std::move(data));
  if (!layout.ok()) throw_core_error(layout.error());
  // The checked value is moved out of the result into the new object.
  return new_layout(type, std::move(layout).value());
}

Ref private_id(LayoutObject* self) {
  return to_python(held<PrivateExtensionLayout>(self).extension_layout_id());
}
Ref private_data(LayoutObject* self) {
  return to_python(held<PrivateExtensionLayout>(self).extension_data());
}
// Shows the length of the payload rather than its bytes, so this text cannot be passed back to the
// constructor unchanged.
Ref private_repr(LayoutObject* self) {
  const auto& p = held<PrivateExtensionLayout>(self);
  return to_python("PrivateExtensionLayout(tag=" + hex_byte(p.tag()) +
                   ", extension_layout_id=" + std::to_string(p.extension_layout_id()) +
                   ", extension_data=" + std::to_string(p.extension_data().size()) + " bytes)");
}

PyGetSetDef g_private_getters[] = {
    getter<&private_id>("extension_layout_id", "The private layout's identifier."),
    getter<&private_data>("extension_data", "The opaque parameters (a new bytes object)."),
    kGetterEnd,
};

const char kPrivateDoc[] =
    "PrivateExtensionLayout(tag, extension_layout_id, extension_data=None)\n--\n\n"
    "A layout private to an agreement between one producer and one consumer: a tag in\n"
    "0xF0-0xFE, an identifier and opaque parameter bytes. Its buffer count is known only\n"
    "to its definer.";

QLX_LAYOUT_TYPE(g_private, "PrivateExtensionLayout", kPrivateDoc, &private_new, &private_repr,
                g_private_getters, g_no_methods)

// ---------------------------------------------------------------------------
// UnknownLayout

struct NamedTag {
  uint8_t tag;
  const char* name;
  const char* class_name;
};
// The twelve named tags an UnknownLayout may not use, each paired with the kind's name and class
// for the error message. The private range is checked separately in unknown_new.
constexpr NamedTag kNamedTags[] = {
    {layout_tag::kRowMajor, "row_major", "RowMajorLayout"},
    {layout_tag::kColMajor, "col_major", "ColMajorLayout"},
    {layout_tag::kStrided, "strided", "StridedLayout"},
    {layout_tag::kTiled, "tiled", "TiledLayout"},
    {layout_tag::kMorton, "morton", "MortonLayout"},
    {layout_tag::kCoo, "coo", "CooLayout"},
    {layout_tag::kCsr, "csr", "CsrLayout"},
    {layout_tag::kCsc, "csc", "CscLayout"},
    {layout_tag::kCsf, "csf", "CsfLayout"},
    {layout_tag::kBlockPaged, "block_paged", "BlockPagedLayout"},
    {layout_tag::kComposite, "composite", "CompositeLayout"},
    {layout_tag::kHilbert, "hilbert", "HilbertLayout"},
};

[[noreturn]] void refuse_known_tag(uint8_t tag, const char* name, const char* class_name) {
  throw_error(PyExc_ValueError, "tag " + hex_byte(tag) + " is the " + name +
                                    " layout, not an unknown one; use quilix." + class_name +
                                    " instead");
}

// Up to two arguments, tag required. Tags are refused in order: named tags first, then the private
// range, then whatever UnknownLayout::create rejects.
Ref unknown_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("UnknownLayout", args, kwargs, {"tag", "raw_bytes"}, 2, 1);
  const auto tag = a.get<uint8_t>(0);
  auto raw = a.opt<ByteString>(1).value_or(ByteString{});
  // A linear scan of the twelve entries; the first matching tag raises at once.
  for (const NamedTag& named : kNamedTags)
    if (named.tag == tag) refuse_known_tag(tag, named.name, named.class_name);
  // Both range ends are inclusive and belong to PrivateExtensionLayout.
  if (tag >= layout_tag::kPrivateFirst && tag <= layout_tag::kPrivateLast)
    refuse_known_tag(tag, "private extension", "PrivateExtensionLayout");
  auto layout = UnknownLayout::create(tag, std::move(raw));
  if (!layout.ok()) throw_core_error(layout.error());
  return new_layout(type, std::move(layout).value());
}

// Like the private payload getter, this builds its result from the held byte string on each call.
Ref unknown_raw_bytes(LayoutObject* self) {
  return to_python(held<UnknownLayout>(self).raw_bytes());
}
// As with the private layout, only the payload length is shown.
Ref unknown_repr(LayoutObject* self) {
  const auto& u = held<UnknownLayout>(self);
  return to_python("UnknownLayout(tag=" + hex_byte(u.tag()) +
                   ", raw_bytes=" + std::to_string(u.raw_bytes().size()) + " bytes)");
}

PyGetSetDef g_unknown_getters[] = {
    getter<&unknown_raw_bytes>("raw_bytes", "The raw payload bytes (a new bytes object)."),
    kGetterEnd,
};

const char kUnknownDoc[] =
    "UnknownLayout(tag, raw_bytes=None)\n--\n\n"
    "A layout under a tag that no named or private layout uses (0x0C-0x3F, 0x41-0xEF),\n"
    "kept with its raw payload bytes. A descriptor holding one can be built and inspected\n"
    "but not encoded.";

// The third class with no methods, built from the same macro on the shared object shape.
QLX_LAYOUT_TYPE(g_unknown, "UnknownLayout", kUnknownDoc, &unknown_new, &unknown_repr,
                g_unknown_getters, g_no_methods)

}  // namespace

namespace layout_internal {
// Each getter returns the type held by the cell its macro defined above.
PyTypeObject* composite_layout_type() { return g_composite_cell.get(); }
PyTypeObject* private_extension_layout_type() { return g_private_cell.get(); }
PyTypeObject* unknown_layout_type() { return g_unknown_cell.get(); }
}  // namespace layout_internal

}  // namespace quilix::py
