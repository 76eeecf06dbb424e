/*
 * Checks composite tensors: a head descriptor with a composite layout, and the member descriptors
 * that carry its data. from_descriptor reads the head's shape, declared member count, composition
 * rule and element type tag into a CompositeHead. push_member then checks each member in order
 * against that state, counting accepted members and, for partitions, recording each member's box.
 * finish consumes the head, compares the count with the declared one and, for partitions, gives
 * the boxes to the partition check. Composite::create runs these three steps over a whole list of
 * members.
 */
#include "core/descriptor/composite.h"

#include <algorithm>
#include <limits>
#include <span>
#include <string>
#include <utility>

#include "core/descriptor/buffer_handle.h"
#include "core/descriptor/composite_internal.h"
#include "core/descriptor/partition_internal.h"
#include "core/hex.h"

namespace quilix {

namespace {

// Correction is 0x00 and base is 0x01, so these are the only roles that pass.
constexpr uint8_t kMaxMemberRole = kMemberRoleBase;
// The section is one role byte followed by reserved bytes, all of which must be zero.
constexpr size_t kMemberSectionReserved = kCompositeMemberSectionSize - 1;

}  // namespace

namespace composite_internal {

Status check_member_count(uint32_t declared, uint64_t accepted) {
  if (accepted == declared) return {};
  const uint32_t reported = accepted > std::numeric_limits<uint32_t>::max()
                                ? std::numeric_limits<uint32_t>::max()
                                : static_cast<uint32_t>(accepted);
  return CoreError::CompositeMemberCountMismatch(declared, reported);
}

}  // namespace composite_internal

Result<uint8_t> decode_composite_member(Cursor& in) {
  QLX_ASSIGN_OR_RETURN(const uint8_t role, in.read_u8());
  if (role > kMaxMemberRole) return CoreError::InvalidMemberRole(role);
  QLX_ASSIGN_OR_RETURN(const std::span<const uint8_t> reserved,
                       in.read_bytes(kMemberSectionReserved));
  if (std::any_of(reserved.begin(), reserved.end(), [](uint8_t b) { return b != 0; }))
    return CoreError::ReservedBytesNonZero("composite_member._reserved");
  return role;
}

Result<CompositeHead> CompositeHead::from_descriptor(const TensorDescriptor& head) {
  const auto* layout = head.layout().get_if<CompositeLayout>();
  if (layout == nullptr)
    return CoreError::InvalidLayout("composite head's layout_tag must be 0x0B (Composite), got " +
                                    hex_byte(head.layout().tag()));
  const CompositionRule rule = layout->composition_rule;
  // Only a group head may keep a DYNAMIC extent.
  if (rule.kind() != CompositionRule::Kind::Group &&
      std::find(head.shape().begin(), head.shape().end(), DYNAMIC) != head.shape().end())
    return CoreError::InvalidLayout(
        "partition/overlay composite head shape MUST NOT contain a DYNAMIC dimension "
        "(coverage/volume math requires a fully static shape)");
  return CompositeHead(head.shape(), layout->member_count, rule, head.element_type().to_tag());
}

Status CompositeHead::check_placed_member(const TensorDescriptor& member) const {
  // accepted_ grows only after a member passes, so it is also the index of the member being
  // checked.
  const uint64_t index = accepted_;
  if (!member.shard()) return CoreError::CompositeMemberMissingShard(index);
  const Shard& shard = *member.shard();
  if (shard.parent_shape() != head_shape_)
    return CoreError::CompositeMemberParentShapeMismatch(index);
  // The parent shape is the head's, so this bounds the member by the head;
  // the end of each extent saturates instead of wrapping.
  QLX_TRY(shard.check_bounds(member.shape()));
  // A quantized member stores codes, not values of the head's type.
  const uint8_t member_tag = member.element_type().to_tag();
  if (!member.quantization() && member_tag != head_type_tag_)
    return CoreError::CompositeMemberTypeMismatch(index, member_tag, head_type_tag_);
  return {};
}

Status CompositeHead::push_overlay_member(const TensorDescriptor& member) {
  QLX_TRY(check_placed_member(member));
  if (!member.member_role()) return CoreError::CompositeMemberFlagMismatch(rule_.rule_byte(), false);
  const uint8_t role = *member.member_role();
  // Only the decoder sets a role, and it refuses any other value; refuse it
  // here too rather than guess what it means.
  if (role > kMaxMemberRole) return CoreError::InvalidMemberRole(role);
  // The first overlay member must be the base, at the origin and with the head's full shape; for a
  // head [4, 6], that means offset [0, 0] and shape [4, 6].
  if (accepted_ == 0) {
    if (role != kMemberRoleBase) return CoreError::CompositeOverlayBaseNotFirst();
    const auto& offset = member.shard()->shard_offset();
    const bool at_origin = std::all_of(offset.begin(), offset.end(), [](uint64_t o) { return o == 0; });
    if (!at_origin || member.shape() != head_shape_)
      return CoreError::CompositeOverlayBaseNotSpanning();
  } else if (role == kMemberRoleBase) {
    return CoreError::CompositeOverlayBaseNotFirst();
  }
  ++accepted_;
  return {};
}

Status CompositeHead::push_member(const TensorDescriptor& member, const StopPoll& poll) {
  // The poll comes before any check, so a stop leaves the head unchanged. With kMembersPerPoll at
  // 1024 and accepted_ at 1023, the 1024th member is polled.
  if (poll && (accepted_ + 1) % kMembersPerPoll == 0 && poll()) return CoreError::CompositeCheckInterrupted();
  switch (rule_.kind()) {
    case CompositionRule::Kind::Partition:
      QLX_TRY(check_placed_member(member));
      // A partition member must carry no composite-member section.
      if (member.member_role())
        return CoreError::CompositeMemberFlagMismatch(rule_.rule_byte(), true);
      // The box is recorded only after every check passes, so a refused member leaves no box
      // behind.
      member_boxes_.push_back(Box{member.shard()->shard_offset(), member.shape()});
      ++accepted_;
      return {};
    case CompositionRule::Kind::Overlay:
      return push_overlay_member(member);
    // Group members skip the shard, parent-shape and type checks; only the role section is
    // refused.
    case CompositionRule::Kind::Group:
      if (member.member_role())
        return CoreError::CompositeMemberFlagMismatch(rule_.rule_byte(), true);
      ++accepted_;
      return {};
  }
  return {};
}

Status CompositeHead::finish(const StopPoll& poll) && {
  // Taken out so the boxes are released however this returns.
  const std::vector<Box> boxes = std::move(member_boxes_);
  // A moved-from vector's state is unspecified; clearing it leaves the head empty.
  member_boxes_.clear();

  // The count is checked first, so a wrong count is reported before any coverage error.
  QLX_TRY(composite_internal::check_member_count(member_count_, accepted_));

  switch (rule_.kind()) {
    case CompositionRule::Kind::Partition:
      return composite_internal::check_partition(head_shape_, boxes, poll);
    case CompositionRule::Kind::Overlay:
      // A declared count of zero passes the count check, but an overlay with no members is refused
      // here.
      if (accepted_ == 0) return CoreError::CompositeOverlayEmpty();
      return {};
    case CompositionRule::Kind::Group:
      return {};
  }
  return {};
}

Result<Composite> Composite::create(TensorDescriptor head, std::vector<TensorDescriptor> members,
                                     const StopPoll& poll) {
  QLX_ASSIGN_OR_RETURN(CompositeHead assembly, CompositeHead::from_descriptor(head));
  // Members are checked in order, and the first error is returned.
  for (const TensorDescriptor& member : members) QLX_TRY(assembly.push_member(member, poll));
  QLX_TRY(std::move(assembly).finish(poll));
  // from_descriptor only read the head, so it can be moved into the record here.
  return Composite(std::move(head), std::move(members));
}

}  // namespace quilix
