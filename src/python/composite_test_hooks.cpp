// Compiled only when QUILIX_TEST_HOOKS is on: the parts of Composite that
// only the file and stream code reach (the two collecting walks, the
// reader's constructor) and the member-count limit no test can reach with
// real objects.
#ifdef QUILIX_TEST_HOOKS
#include <cstdint>
#include <string>
#include <vector>

#include "python/composite.h"
#include "python/composite_internal.h"
#include "python/descriptor.h"
#include "python/registry.h"
#include "python/tensor.h"

namespace quilix::py {


namespace {

// Any kind other than Tensor reads as "composite".
const char* kind_name(CompositeMemberKind kind) {
  return kind == CompositeMemberKind::Tensor ? "tensor" : "composite";
}

// Refuses anything but a Composite with TypeError before a collecting walk receives it, and
// returns its argument so it can wrap the call.
PyObject* checked_composite(PyObject* o) {
  if (!is_composite(o)) throw_error(PyExc_TypeError, "expected a quilix.Composite");
  return o;
}

// Each Ref is moved out of items into the new list, so the list takes over those references.
Ref list_of(std::vector<Ref> items) {
  return list_from(items.size(), [&](size_t i) { return std::move(items[i]); });
}

Ref tuple_of(std::vector<Ref> items) {
  return tuple_from(items.size(), [&](size_t i) { return std::move(items[i]); });
}

// The n bytes are copied into a new bytes object, so the Python result never views the composite's
// memory.
Ref bytes_of(const uint8_t* p, size_t n) {
  return Ref::checked(
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(p), static_cast<Py_ssize_t>(n)));
}

// (kind, name, Descriptor, [buffer bytes], [member entries])
Ref save_entries(const std::vector<CompositeSaveEntry>& entries) {
  std::vector<Ref> out;
  for (const CompositeSaveEntry& e : entries) {
    std::vector<Ref> buffers;
    for (const auto& b : e.buffers) buffers.push_back(bytes_of(b.data(), b.size()));
    // The tuple order matches the layout above; a tensor entry has no members, so its last element
    // is an empty list.
    out.push_back(tuple_of({to_python(kind_name(e.kind)), to_python(e.name),
                            descriptor_object(e.descriptor), list_of(std::move(buffers)),
                            save_entries(e.members)}));
  }
  return list_of(std::move(out));
}

// (kind, Descriptor, member object, [(bytes, views the member's own store)],
//  [member items])
Ref stream_items(const std::vector<CompositeStreamMember>& items) {
  std::vector<Ref> out;
  for (const CompositeStreamMember& item : items) {
    std::vector<Ref> buffers;
    for (size_t i = 0; i < item.buffers.size(); ++i) {
      const auto& view = item.buffers[i];
      // Only a tensor member has a store for buffer i; a nested composite's item gets nullptr and
      // reports False.
      const BufferStore* store =
          is_tensor(item.object.get()) ? tensor_record(item.object.get()).store(i) : nullptr;
      // True when the view starts at the member's own store and spans its whole length, which lets
      // a test confirm that the stream walk copied nothing.
      const bool borrowed = store && store->data() == view.data() && store->length() == view.size();
      buffers.push_back(tuple_of({bytes_of(view.data(), view.size()), bool_object(borrowed)}));
    }
    out.push_back(tuple_of({to_python(kind_name(item.kind)), descriptor_object(item.descriptor),
                            item.object, list_of(std::move(buffers)),
                            stream_items(item.members)}));
  }
  return list_of(std::move(out));
}

Ref test_collect_save(PyObject*, CallArgs call) {
  Args a("_test_collect_composite_save_members", call, {"composite", "name"}, 2, 2);
  // name is converted before the composite is checked, so a bad name is reported ahead of a
  // non-Composite first argument.
  const std::string name = a.get<std::string>(1);
  return save_entries(collect_composite_save_members(checked_composite(a[0]), name));
}

Ref test_collect_stream(PyObject*, PyObject* composite) {
  return stream_items(collect_stream_composite_members(checked_composite(composite)));
}

// What the readers do with a decoded head and converted member objects.
Ref test_from_decoded(PyObject*, CallArgs call) {
  Args a("_test_composite_from_decoded", call, {"head", "members"}, 2, 2);
  if (!is_instance(a[0], descriptor_type()))
    throw_error(PyExc_TypeError, "head must be a quilix.Descriptor");
  const Py_ssize_t n = PySequence_Size(a[1]);
  // PySequence_Size returns -1 with the error already set for an object that is not a sequence.
  if (n < 0) throw_error_already_set();
  std::vector<Ref> members;
  for (Py_ssize_t i = 0; i < n; ++i) members.push_back(Ref::checked(PySequence_GetItem(a[1], i)));
  // The members go in as given, unchecked, just as the readers pass members they checked on
  // arrival.
  return composite_from_decoded(descriptor_value(a[0]), std::move(members));
}

Ref test_member_total(PyObject*, PyObject* count) {
  // The count is converted to an unsigned 64-bit value and checked against the limit, with no
  // objects built; None is returned once the check returns.
  check_composite_member_total(from_python<uint64_t>(count));
  return none();
}

// add_test_hooks reads this table up to kMethodEnd and sets each entry on the module as a plain
// attribute, outside __all__.
PyMethodDef g_hooks[] = {
    method<&test_collect_save>("_test_collect_composite_save_members",
                               "The save entries of a composite's members, as tuples."),
    method<&test_collect_stream>("_test_collect_stream_composite_members",
                                 "The stream items of a composite's members, as tuples."),
    method<&test_from_decoded>("_test_composite_from_decoded",
                               "A Composite from a head Descriptor and member objects."),
    method<&test_member_total>("_test_composite_member_total",
                               "Checks a member count against the composite limit."),
    kMethodEnd,
};

}  // namespace

// Called from register_test_hooks, so these hooks exist only in the test build.
void register_composite_test_hooks(PyObject* module) { add_test_hooks(module, g_hooks); }

}  // namespace quilix::py
#endif
