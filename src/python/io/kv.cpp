/*
 * Converts key-value metadata between Python objects and io::KvValue and io::KvEntry, in both
 * directions. Lists become arrays, with each element converted by a recursive call, and dicts
 * become entry vectors. The reverse path builds Python values kind by kind and then a fresh dict.
 */
#include "python/io/kv.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "python/bind/errors.h"

namespace quilix::py {

io::KvValue kv_value_from_python(PyObject* value) {
  // Bool is checked before int because Python's bool is an int subclass; otherwise True would
  // become int64 1.
  if (PyBool_Check(value)) return io::KvValue::boolean(value == Py_True);
  if (PyLong_Check(value)) {
    const long long v = PyLong_AsLongLong(value);
    // -1 is a legal value, so only the error indicator tells an overflow apart; e.g. 2**63 raises
    // OverflowError here.
    if (v == -1 && PyErr_Occurred()) throw_error_already_set();
    return io::KvValue::int64(v);
  }
  if (PyFloat_Check(value)) return io::KvValue::float64(PyFloat_AsDouble(value));
  if (PyUnicode_Check(value)) return io::KvValue::str(from_python<std::string>(value));
  if (PyBytes_Check(value)) return io::KvValue::bytes(from_python<ByteString>(value));
  if (PyList_Check(value)) {
    const Py_ssize_t n = PyList_Size(value);
    // Every nested list comes through this same check, so [[1], []] is refused at its inner empty
    // list.
    if (n == 0) throw_error(file_error(), "KV array must not be empty");
    RecursionGuard guard(" while converting a KV array");
    io::KvValue::Array elements;
    elements.reserve(static_cast<size_t>(n));
    // The list is read by index on every step: converting an element runs
    // no Python code, but the list could still be shorter than it was.
    for (Py_ssize_t i = 0; i < PyList_Size(value); ++i) {
      Ref element = Ref::borrow(PyList_GetItem(value, i));
      elements.push_back(kv_value_from_python(element.get()));
    }
    return io::KvValue::array(std::move(elements));
  }
  throw_error(file_error(), "unsupported KV value type: " + type_name(value) +
                                " (expected bool, int, float, str, bytes, or list)");
}

std::vector<io::KvEntry> kv_entries_from_python(PyObject* dict) {
  std::vector<io::KvEntry> entries;
  entries.reserve(static_cast<size_t>(PyDict_Size(dict)));
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // Entries come out in the dict's insertion order, so kv_dict later rebuilds the same order.
  while (PyDict_Next(dict, &position, &key, &value)) {
    Ref k = Ref::borrow(key);
    Ref v = Ref::borrow(value);
    std::string name = from_python<std::string>(k.get());
    entries.push_back(io::KvEntry{std::move(name), kv_value_from_python(v.get())});
  }
  return entries;
}

Ref kv_value_to_python(const io::KvValue& value) {
  using Kind = io::KvValue::Kind;
  switch (value.kind()) {
    case Kind::Str: return to_python(std::string_view(value.as_str()));
    case Kind::Int64: return to_python(value.as_int64());
    // Uint64 values also come back as a Python int, so after a round trip they cannot be told
    // apart from Int64.
    case Kind::Uint64: return to_python(value.as_uint64());
    case Kind::Float64: return to_python(value.as_float64());
    case Kind::Bool: return bool_object(value.as_bool());
    case Kind::Bytes: return to_python(value.as_bytes());
    case Kind::Array: {
      const io::KvValue::Array& elements = value.as_array();
      return list_from(elements.size(), [&](size_t i) { return kv_value_to_python(elements[i]); });
    }
  }
  // Reached only when kind() holds a value that none of the cases above cover.
  throw std::logic_error("unknown KV value kind");
}

Ref kv_dict(const std::vector<io::KvEntry>& entries) {
  Ref dict = Ref::checked(PyDict_New());
  for (const io::KvEntry& entry : entries) {
    Ref key = to_python(std::string_view(entry.key));
    // If two entries share a key, the later one's value replaces the earlier one in the dict.
    check_status(PyDict_SetItem(dict.get(), key.get(), kv_value_to_python(entry.value).get()));
  }
  return dict;
}

}  // namespace quilix::py
