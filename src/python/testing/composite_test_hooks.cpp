// Compiled only when QUILIX_TEST_HOOKS is on: the parts of Composite that
// only the file and stream code reach (the writers' walk, the readers'
// constructor) and the member-count limit no test can reach with
// real objects.
#ifdef QUILIX_TEST_HOOKS
#include <cstdint>
#include <string>
#include <vector>

#include "python/bind/registry.h"
#include "python/tensor/composite.h"
#include "python/tensor/composite_internal.h"
#include "python/tensor/tensor.h"
#include "python/values/descriptor.h"

namespace quilix::py {
namespace {

PyObject* checked_composite(PyObject* o) {
  if (!is_composite(o)) throw_error(PyExc_TypeError, "expected a quilix.Composite");
  return o;
}

Ref list_of(std::vector<Ref> items) {
  return list_from(items.size(), [&](size_t i) { return std::move(items[i]); });
}

Ref tuple_of(std::vector<Ref> items) {
  return tuple_from(items.size(), [&](size_t i) { return std::move(items[i]); });
}

Ref bytes_of(const uint8_t* p, size_t n) {
  return Ref::checked(
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(p), static_cast<Py_ssize_t>(n)));
}

Ref name_or_none(const io::WriteItem& item) {
  return item.name().empty() ? none() : to_python(item.name());
}

// The members of a write item beside the member objects they came from:
// [(kind, name or None, Descriptor, [(bytes, views the member's own store)],
//   [members])]
Ref member_items(const io::WriteItem& item, PyObject* composite) {
  Ref objects = Ref::checked(PyObject_GetAttrString(composite, "members"));
  std::vector<Ref> out;
  for (size_t k = 0; k < item.members().size(); ++k) {
    const io::WriteItem& m = item.members()[k];
    PyObject* object = PyTuple_GetItem(objects.get(), static_cast<Py_ssize_t>(k));
    if (!object) throw_error_already_set();
    std::vector<Ref> buffers;
    for (size_t i = 0; i < m.buffers().size(); ++i) {
      const auto& view = m.buffers()[i];
      const BufferStore* store = is_tensor(object) ? tensor_record(object).store(i) : nullptr;
      const bool borrowed = store && store->data() == view.data() && store->length() == view.size();
      buffers.push_back(tuple_of({bytes_of(view.data(), view.size()), bool_object(borrowed)}));
    }
    out.push_back(tuple_of({to_python(m.is_composite() ? "composite" : "tensor"),
                            name_or_none(m), descriptor_object(m.descriptor()),
                            list_of(std::move(buffers)),
                            m.is_composite() ? member_items(m, object) : list_of({})}));
  }
  return list_of(std::move(out));
}

// (name or None, head Descriptor, [members]) of composite_write_item.
Ref test_write_item(PyObject*, CallArgs call) {
  Args a("_test_composite_write_item", call, {"composite", "name"}, 2, 1);
  PyObject* composite = checked_composite(a[0]);
  const io::WriteItem item = composite_write_item(composite, a.opt<std::string>(1).value_or(""));
  return tuple_of({name_or_none(item), descriptor_object(item.descriptor()), member_items(item, composite)});
}

// What the readers do with a decoded head and converted member objects.
Ref test_from_decoded(PyObject*, CallArgs call) {
  Args a("_test_composite_from_decoded", call, {"head", "members"}, 2, 2);
  if (!is_instance(a[0], descriptor_type()))
    throw_error(PyExc_TypeError, "head must be a quilix.Descriptor");
  const Py_ssize_t n = PySequence_Size(a[1]);
  if (n < 0) throw_error_already_set();
  std::vector<Ref> members;
  for (Py_ssize_t i = 0; i < n; ++i) members.push_back(Ref::checked(PySequence_GetItem(a[1], i)));
  return composite_from_decoded(descriptor_value(a[0]), std::move(members));
}

Ref test_member_total(PyObject*, PyObject* count) {
  check_composite_member_total(from_python<uint64_t>(count));
  return none();
}

PyMethodDef g_hooks[] = {
    method<&test_write_item>("_test_composite_write_item",
                             "A composite's write tree, as tuples beside its member objects."),
    method<&test_from_decoded>("_test_composite_from_decoded",
                               "A Composite from a head Descriptor and member objects."),
    method<&test_member_total>("_test_composite_member_total",
                               "Checks a member count against the composite limit."),
    kMethodEnd,
};

}  // namespace

void register_composite_test_hooks(PyObject* module) { add_test_hooks(module, g_hooks); }

}  // namespace quilix::py
#endif
