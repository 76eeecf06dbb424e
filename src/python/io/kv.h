// Key-value metadata of a container file, from Python for save and back to
// Python for load_kv.
#pragma once

#include <vector>

#include "io/file/format.h"
#include "python/bind/bind.h"

namespace quilix::py {

// One value: exactly bool, then int (signed 64-bit; OverflowError beyond),
// float, str, bytes, or a non-empty list of such values, each a subclass
// too. Anything else, and an empty list at any depth, raises FileError.
// Whether a list's elements share one kind and do not nest is the writer's
// check, not this one's.
io::KvValue kv_value_from_python(PyObject* value);

// The entries of a dict, in dict order; a key that is not a str raises the
// conversion's TypeError.
std::vector<io::KvEntry> kv_entries_from_python(PyObject* dict);

// Both integer kinds become int, every other kind its own Python type.
Ref kv_value_to_python(const io::KvValue& value);

// A new dict from the entries, in their order.
Ref kv_dict(const std::vector<io::KvEntry>& entries);

}  // namespace quilix::py
