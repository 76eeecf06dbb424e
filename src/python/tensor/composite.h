// The Composite class: a head descriptor presenting one logical tensor over
// ordered members, each a Tensor or another Composite; and the walk that
// turns a composite into the tree the file and stream writers take.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/descriptor/descriptor.h"
#include "core/error.h"
#include "io/item.h"
#include "python/bind/bind.h"
#include "python/bind/shape.h"

namespace quilix::py {

PyTypeObject* composite_type();
inline bool is_composite(PyObject* o) { return is_instance(o, composite_type()); }

// The head descriptor of a Composite object (checked by the caller).
const TensorDescriptor& composite_head(PyObject* composite);

// The body of Composite(...), after argument conversion: parses the rule,
// the shape and the members, builds the head, gives overlay members their
// roles and runs the composite checks. `dtype` must be a Dtype object; the
// composite keeps that very object.
Ref build_composite(std::string_view rule, const ShapeItems& shape, PyObject* dtype,
                    std::vector<Ref> members, std::optional<std::string_view> combine_op);

// A Composite over a decoded head and its already converted members. The
// readers have run the composite checks as the members arrived, so they are
// not run again; member roles are kept as decoded.
Ref composite_from_decoded(TensorDescriptor head, std::vector<Ref> members);

// A head that cannot be assembled: InvalidDescriptorError
// "invalid composite head: " + the error's text.
[[noreturn]] void composite_head_error(const CoreError& error);

// The write tree of a composite: its head, then each member with its
// descriptor as the composite holds it (with the role the composite gave
// it), a Tensor member with views of every buffer, buffer 0 first, a
// Composite member with its own members in turn. Nothing is copied or
// referenced: the tree borrows from `composite`, which the caller keeps
// alive while the tree is in use (a Composite and its members never
// change). With a name, as the file wants, the head takes it and every
// member is named "<its composite's name>.<k>" (w.1 has members w.1.0,
// w.1.1, ...); without one, as the stream wants, nothing is named. The walk
// does not recurse and stops at the first head deeper than a writer takes,
// which enters the tree without its members: how deep a writer takes stays
// the writer's own check, which refuses that head before its members count.
io::WriteItem composite_write_item(PyObject* composite, std::string name = {});

}  // namespace quilix::py
