#include "io/item.h"

#include "core/descriptor/composite.h"
#include "io/flat_release.h"

namespace quilix::io {

ContainerItem::~ContainerItem() { release_members_flat(members); }

WriteItem::~WriteItem() { release_members_flat(members_); }

namespace {

ContainerStatus validate_level(const TensorDescriptor& head, std::span<const WriteItem> members,
                               uint64_t depth) {
  // The depth comes first: it also bounds this walk's own recursion,
  // however deep the caller's tree goes.
  if (depth >= kMaxCompositeDepth) return ContainerError::CompositeTooDeep(kMaxCompositeDepth);
  QLX_ASSIGN_OR_RETURN(CompositeHead check, lift(CompositeHead::from_descriptor(head)));
  for (const WriteItem& member : members) QLX_TRY(lift(check.push_member(member.descriptor())));
  QLX_TRY(lift(std::move(check).finish()));
  for (const WriteItem& member : members)
    if (member.is_composite()) QLX_TRY(validate_level(member.descriptor(), member.members(), depth + 1));
  return {};
}

}  // namespace

ContainerStatus validate_composite_tree(const TensorDescriptor& head, std::span<const WriteItem> members) {
  return validate_level(head, members, 0);
}

}  // namespace quilix::io
