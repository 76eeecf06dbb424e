// Composite: a head descriptor and the member objects themselves. The class
// is laid out like dtype.cpp, but it holds Python references, so it takes
// part in garbage collection and releases nested members without recursing.
#include "python/tensor/composite.h"

#include <memory>
#include <stdexcept>
#include <utility>

#include "core/descriptor/composite.h"
#include "python/bind/errors.h"
#include "python/bind/quoting.h"
#include "python/bind/registry.h"
#include "python/io/bridge.h"
#include "python/layout/layout.h"
#include "python/tensor/composite_internal.h"
#include "python/tensor/tensor.h"
#include "python/values/descriptor.h"
#include "python/values/dtype.h"

namespace quilix::py {

void composite_head_error(const CoreError& error) {
  throw_core_error(error, "invalid composite head: ");
}

void check_composite_member_total(uint64_t count) {
  if (count > 0xFFFFFFFFu)
    throw_error(invalid_descriptor_error(), "a composite cannot have more than 2^32-1 members");
  if (count == 0xFFFFFFFFu) throw_core_error(CoreError::OpenCompositeReserved());
}

namespace {

// A member's descriptor, as the composite holds it, is the member's own (a
// Tensor's descriptor, a Composite's head) unless the composite gave it a
// role: members never change and the composite keeps them alive, so a copy
// of each would only double the memory and the time of a read of many.
struct CompositeMember {
  Ref object;
  bool is_composite;
  std::unique_ptr<const TensorDescriptor> placed;  // with the role given here
};

// Nothing here changes after construction.
struct CompositeValue {
  TensorDescriptor head;
  std::vector<CompositeMember> members;
  Ref dtype;

  int traverse(visitproc visit, void* arg) const {
    for (const CompositeMember& m : members) Py_VISIT(m.object.get());
    Py_VISIT(dtype.get());
    return 0;
  }
};

using CompositeObject = PyBox<CompositeValue>;

const CompositeValue& held(PyObject* o) { return unbox<CompositeValue>(o); }
const CompositeValue& held(CompositeObject* self) { return self->value; }

const TensorDescriptor& described(const CompositeMember& m) {
  if (m.placed) return *m.placed;
  return m.is_composite ? held(m.object.get()).head : tensor_record(m.object.get()).descriptor;
}

// The member objects as a composite holds them, each checked to be a Tensor
// or a Composite, and whether the collector follows any of them. One pass,
// asking the signal handlers as it goes: millions of members take a good
// part of a second to walk.
struct MemberList {
  std::vector<CompositeMember> members;
  bool any_tracked = false;
};

MemberList member_list(std::vector<Ref> objects) {
  MemberList out;
  out.members.reserve(objects.size());
  for (size_t i = 0; i < objects.size(); ++i) {
    check_signals_at(i);
    PyObject* m = objects[i].get();
    const bool tensor = is_tensor(m);
    const bool nested = !tensor && is_composite(m);
    if (!tensor && !nested)
      throw_error(PyExc_TypeError, "members[" + std::to_string(i) +
                                       "] must be a quilix.Tensor or a quilix.Composite, got " +
                                       type_name(m));
    // Settled when a tensor or composite is made, and never changed.
    out.any_tracked = out.any_tracked || PyObject_GC_IsTracked(m);
    out.members.push_back(CompositeMember{std::move(objects[i]), nested, nullptr});
  }
  return out;
}

Ref new_composite(TensorDescriptor head, MemberList members, Ref dtype) {
  // Members that the collector leaves out (tensors owning their memory,
  // composites of them) cannot lead back here, and a composite never
  // changes: such a composite is left out too, so a deep chain read from a
  // stream is not walked by every collection.
  const bool may_close_cycle = members.any_tracked || PyObject_GC_IsTracked(dtype.get());
  Ref object = box_new<CompositeValue>(
      composite_type(), CompositeValue{std::move(head), std::move(members.members), std::move(dtype)});
  if (!may_close_cycle) PyObject_GC_UnTrack(object.get());
  return object;
}

bool composite_eq(const CompositeValue& a, const CompositeValue& b) {
  if (!descriptors_equal(a.head, b.head)) return false;
  if (a.members.size() != b.members.size()) return false;
  for (size_t i = 0; i < a.members.size(); ++i) {
    const CompositeMember& x = a.members[i];
    const CompositeMember& y = b.members[i];
    if (x.is_composite != y.is_composite) return false;
    if (x.is_composite) {
      RecursionGuard guard(" in comparison");
      if (!composite_eq(held(x.object.get()), held(y.object.get()))) return false;
    } else if (!descriptors_equal(described(x), described(y))) {
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Text form

// From this depth on the member list is elided, so a composite shows its
// own members and those of its composite members.
constexpr int kElidedLevel = 2;

std::string composite_text(const CompositeValue& v, int level) {
  const auto* layout = v.head.layout().get_if<CompositeLayout>();
  std::string text = std::string("quilix.Composite(rule='") +
                     (layout ? layout->composition_rule.name() : "?") +
                     "', shape=" + tuple_text(v.head.shape()) + ", members=[";
  if (level >= kElidedLevel) {
    text += "\u2026";
  } else {
    for (size_t i = 0; i < v.members.size(); ++i) {
      if (i) text += ", ";
      const CompositeMember& m = v.members[i];
      text += m.is_composite ? composite_text(held(m.object.get()), level + 1) : "Tensor";
    }
  }
  return text + "])";
}

// ---------------------------------------------------------------------------
// Getters and slots

Ref get_member_roles(CompositeObject* self) {
  const auto& members = held(self).members;
  return tuple_from(members.size(), [&](size_t i) {
    const std::optional<uint8_t>& role = described(members[i]).member_role();
    return !role ? none() : to_python(*role == kMemberRoleBase ? "base" : "correction");
  });
}

Ref get_descriptor(CompositeObject* self) { return descriptor_object(held(self).head); }

Ref get_members(CompositeObject* self) {
  const auto& members = held(self).members;
  return tuple_from(members.size(), [&](size_t i) { return members[i].object; });
}

Ref get_member_count(CompositeObject* self) {
  return to_python(static_cast<uint64_t>(held(self).members.size()));
}
Ref get_layout(CompositeObject* self) { return layout_to_object(held(self).head.layout()); }
// Plain ints throughout: a dynamic extent reads as 2**64 - 1, not None.
Ref get_shape(CompositeObject* self) { return extents_to_tuple(held(self).head.shape(), false); }
Ref get_dtype(CompositeObject* self) { return held(self).dtype; }
Ref get_ndim(CompositeObject* self) { return to_python(held(self).head.rank()); }

Ref repr(CompositeObject* self) { return to_python(composite_text(held(self), 0)); }

Ref richcompare(CompositeObject* self, PyObject* other, int op) {
  return compare_equality(reinterpret_cast<PyObject*>(self), other, op, [&] {
    return is_composite(other) && composite_eq(held(self), held(other));
  });
}

// ---------------------------------------------------------------------------
// Constructor

// The members argument: any sequence but a str, read one item at a time,
// asking the signal handlers as it goes.
std::vector<Ref> member_sequence(PyObject* o) {
  if (PyUnicode_Check(o))
    throw_error(PyExc_TypeError,
                "'str' object cannot be converted to a sequence of members");
  size_t read = 0;
  return sequence_items<Ref>(o, [&read](PyObject* item) {
    check_signals_at(read++);
    return Ref::borrow(item);
  });
}

Ref composite_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  Args a("Composite", args, kwargs, {"composition_rule", "shape", "dtype", "members", "combine_op"},
         1, 4);
  const std::string rule = a.get<NameArgument>(0).text;
  const auto shape = a.get<ShapeItems>(1);
  a.get<ElementType>(2);  // must be a Dtype; the object itself is kept
  std::vector<Ref> members = with_param_note(a.name(3), [&] { return member_sequence(a[3]); });
  const auto combine_op = a.opt<NameArgument>(4);
  return build_composite(rule, shape, a[2], std::move(members),
                         combine_op ? std::optional<std::string_view>(combine_op->text) : std::nullopt);
}

const char kCompositeDoc[] =
    "Composite(composition_rule, *, shape, dtype, members, combine_op=None)\n--\n\n"
    "One logical tensor made of ordered members, each a Tensor or another Composite.\n"
    "\n"
    "composition_rule says how the members combine: 'partition' tiles the shape with\n"
    "disjoint shards, 'overlay' (with combine_op 'replace' or 'add') applies correction\n"
    "members to a base member spanning the whole shape, and 'group' merely collects\n"
    "them. shape must be fully known (no None). The members are checked against the\n"
    "head when the composite is made and kept as the very objects given; an overlay's\n"
    "members are given their roles (the first the base, the others corrections) in the\n"
    "composite's own copies of their descriptors. Composites never change, compare by\n"
    "their descriptors (never by buffer contents) and are unhashable.";

PyGetSetDef g_getters[] = {
    getter<&get_member_roles>(
        "member_roles", "Per member: 'correction', 'base', or None when it carries no role."),
    getter<&get_descriptor>("descriptor", "A new Descriptor holding a copy of the head."),
    getter<&get_members>("members", "The member objects, in order."),
    getter<&get_member_count>("member_count", "The number of members."),
    getter<&get_layout>("layout", "The head's CompositeLayout."),
    getter<&get_shape>("shape",
                       "The head shape as plain ints (a dynamic extent reads 2**64 - 1)."),
    getter<&get_dtype>("dtype", "The Dtype the head presents."),
    getter<&get_ndim>("ndim", "The number of head dimensions."),
    kGetterEnd,
};

PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>(kCompositeDoc)},
    {Py_tp_new, slot_new<&composite_new>()},
    // Releasing a composite releases its members, which may be composites
    // in turn: released flat, a chain a million deep takes the stack of one.
    {Py_tp_dealloc, slot_flat_gc_dealloc<CompositeValue>()},
    {Py_tp_traverse, slot_traverse<CompositeValue>()},
    {Py_tp_repr, slot_unary<&repr>()},
    {Py_tp_hash, slot_unhashable()},
    {Py_tp_richcompare, slot_richcompare<&richcompare>()},
    {Py_tp_getset, g_getters},
    {0, nullptr},
};

PyType_Spec g_spec = {
    "builtins.Composite",
    sizeof(CompositeObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    g_slots,
};

TypeCell g_type(&g_spec);

}  // namespace

// ---------------------------------------------------------------------------
// Internal interface

PyTypeObject* composite_type() { return g_type.get(); }

const TensorDescriptor& composite_head(PyObject* composite) { return held(composite).head; }

Ref build_composite(std::string_view rule_name, const ShapeItems& shape_items, PyObject* dtype,
                    std::vector<Ref> members, std::optional<std::string_view> combine_op) {
  const CompositionRule rule = parse_composition_rule(rule_name, combine_op);
  std::vector<uint64_t> shape = extract_static_shape(shape_items, "quilix.Composite()");
  MemberList placed = member_list(std::move(members));
  check_composite_member_total(placed.members.size());
  const ElementType element_type = from_python<ElementType>(dtype);

  auto head = TensorDescriptor::assemble(
      1, 0, element_type, std::move(shape), 0,
      CompositeLayout{rule, static_cast<uint32_t>(placed.members.size())}, {}, std::nullopt,
      std::nullopt, std::nullopt, std::nullopt);
  if (!head.ok()) composite_head_error(head.error());

  auto assembly = CompositeHead::from_descriptor(*head);
  if (!assembly.ok()) throw_core_error(assembly.error());
  // Millions of members take seconds to gather and check, with the lock
  // held. They were gathered asking the signal handlers as they went; the
  // check asks them too, as each member is placed and pushed and then while
  // the members are checked as a whole, so Ctrl-C stops it.
  SignalWatch signals;
  const auto checked = [&signals](const Status& status) {
    signals.raise_pending();
    if (!status.ok()) throw_core_error(status.error());
  };
  const bool overlay = rule.kind() == CompositionRule::Kind::Overlay;
  for (size_t k = 0; k < placed.members.size(); ++k) {
    CompositeMember& member = placed.members[k];
    const TensorDescriptor& own = described(member);
    // A nested head is left without a role: it cannot carry one on the
    // wire, so the overlay check refuses it as the member it is.
    if (overlay && !own.member_role() && !own.is_composite_head()) {
      auto given = own.with_member_role(k == 0 ? kMemberRoleBase : kMemberRoleCorrection);
      if (!given.ok()) throw_core_error(given.error());
      member.placed = std::make_unique<const TensorDescriptor>(std::move(given).value());
    }
    checked(assembly->push_member(described(member), signals.check()));
  }
  checked(std::move(assembly).value().finish(signals.check()));

  return new_composite(std::move(head).value(), std::move(placed), Ref::borrow(dtype));
}

Ref composite_from_decoded(TensorDescriptor head, std::vector<Ref> members) {
  MemberList placed = member_list(std::move(members));
  // The readers hand over only heads they have checked against their
  // members; anything else is a broken contract, not a user error.
  const auto* layout = head.layout().get_if<CompositeLayout>();
  if (!layout || layout->member_count != placed.members.size())
    throw std::logic_error("decoded composite head does not match its members");
  Ref dtype = new_dtype_object(head.element_type());
  return new_composite(std::move(head), std::move(placed), std::move(dtype));
}

io::WriteItem composite_write_item(PyObject* composite, std::string name) {
  // Built bottom-up with an explicit stack: a level becomes an item once
  // all its members have, so no vector is touched after it is moved.
  struct Level {
    const CompositeValue* value;
    std::string name;
    const TensorDescriptor* head;
    std::vector<io::WriteItem> members;
  };
  const CompositeValue& root = held(composite);
  std::vector<Level> open;
  open.push_back(Level{&root, std::move(name), &root.head, {}});
  size_t walked = 0;
  for (;;) {
    Level& level = open.back();
    const size_t k = level.members.size();
    if (k < level.value->members.size()) {
      check_signals_at(walked++);
      const CompositeMember& m = level.value->members[k];
      const TensorDescriptor& descriptor = described(m);
      std::string member_name = level.name.empty() ? std::string() : level.name + "." + std::to_string(k);
      if (k == 0) level.members.reserve(level.value->members.size());
      if (m.is_composite && open.size() < io::kMaxCompositeDepth) {
        open.push_back(Level{&held(m.object.get()), std::move(member_name), &descriptor, {}});
      } else if (m.is_composite) {
        // A writer refuses a head this deep before it reads its members, so
        // the walk goes no deeper. Each level's name is its parent's and
        // more: a chain built thousands deep would cost names whose total
        // grows with the square of its depth before that refusal.
        level.members.push_back(io::WriteItem::composite(std::move(member_name), descriptor, {}));
      } else {
        level.members.push_back(io::WriteItem::tensor(std::move(member_name), descriptor,
                                                      tensor_record(m.object.get()).buffer_views()));
      }
      continue;
    }
    io::WriteItem done =
        io::WriteItem::composite(std::move(level.name), *level.head, std::move(level.members));
    open.pop_back();
    if (open.empty()) return done;
    open.back().members.push_back(std::move(done));
  }
}

void register_composite(PyObject* module) { add_type(module, composite_type()); }

}  // namespace quilix::py
