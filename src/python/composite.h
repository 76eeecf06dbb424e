// The Composite class: a head descriptor presenting one logical tensor over
// ordered members, each a Tensor or another Composite; and the two walks
// that flatten a composite into the entries the file and stream writers
// take.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/descriptor/descriptor.h"
#include "core/error.h"
#include "python/bind.h"
#include "python/shape.h"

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

// A copy of a Tensor's descriptor or of a Composite's head descriptor; the
// caller has checked that `member` is one of the two.
TensorDescriptor extract_composite_member(PyObject* member);

// A Composite over a decoded head and its already converted members. The
// readers have run the composite checks as the members arrived, so they are
// not run again; member roles are kept as decoded.
Ref composite_from_decoded(TensorDescriptor head, std::vector<Ref> members);

// A head that cannot be assembled: InvalidDescriptorError
// "invalid composite head: " + the error's text.
[[noreturn]] void composite_head_error(const CoreError& error);
// Members that fail the composite rules: InvalidDescriptorError with the
// error's text alone.
[[noreturn]] void composite_error(const CoreError& error);

enum class CompositeMemberKind : uint8_t { Tensor, Composite };

// One member of a composite being saved, named "<composite name>.<k>".
struct CompositeSaveEntry {
  CompositeMemberKind kind;
  std::string name;
  // The member descriptor as the composite holds it (with its role), or a
  // nested composite's head.
  TensorDescriptor descriptor;
  // Tensor: views of every buffer, buffer 0 first. Nothing is copied: the
  // views stay valid for as long as the composite saved lives, since its
  // members and their stores never change.
  std::vector<std::span<const uint8_t>> buffers;
  // Composite: its own member entries, named under `name`.
  std::vector<CompositeSaveEntry> members;
};

// The member entries of `composite` saved under `name`, in member order,
// nested composites recursively (w.1 has members w.1.0, w.1.1, ...).
std::vector<CompositeSaveEntry> collect_composite_save_members(PyObject* composite,
                                                               std::string_view name);

// One member of a composite being written to a stream. Nothing is copied:
// `buffers` view the member tensor's own stores, which `object` keeps alive.
// Destroy with the interpreter lock held (or hand `object` to
// release_anywhere first).
struct CompositeStreamMember {
  CompositeMemberKind kind;
  TensorDescriptor descriptor;
  Ref object;
  // Tensor: views of every buffer, buffer 0 first.
  std::vector<std::span<const uint8_t>> buffers;
  // Composite: its own member items.
  std::vector<CompositeStreamMember> members;
};

std::vector<CompositeStreamMember> collect_stream_composite_members(PyObject* composite);

}  // namespace quilix::py
