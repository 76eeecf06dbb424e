// Composite tensors: a head descriptor that owns no data (composite layout)
// and ordered member descriptors that carry it. Whoever assembles one --
// the Composite record, the readers as members arrive, the writers before
// writing -- runs the same three steps: CompositeHead::from_descriptor, one
// push_member per member in order, then finish.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "core/descriptor/cursor.h"
#include "core/descriptor/descriptor.h"
#include "core/descriptor/layout.h"
#include "core/result.h"

namespace quilix {

// member_role values of the composite-member section.
inline constexpr uint8_t kMemberRoleCorrection = 0x00;
inline constexpr uint8_t kMemberRoleBase = 0x01;
inline constexpr size_t kCompositeMemberSectionSize = 16;

// Asked every millisecond or so while a composite's members are checked,
// one by one as they arrive and then as a whole: true stops the check with
// CompositeCheckInterrupted. The core knows no signals; whoever runs the
// check says how a user asks it to stop.
using StopPoll = std::function<bool()>;

// Reads the 16-byte composite-member section and returns its member_role.
// The role byte is judged before the reserved bytes are read.
Result<uint8_t> decode_composite_member(Cursor& in);

// A composite under assembly. Each push_member either accepts the member or
// returns an error and leaves the head unchanged; after an error the caller
// abandons the assembly.
class CompositeHead {
 public:
  // A partition member's place in the head's index space: its shard offset
  // and its own shape.
  struct Box {
    std::vector<uint64_t> origin;
    std::vector<uint64_t> extent;
  };

  static Result<CompositeHead> from_descriptor(const TensorDescriptor& head);

  // Checks `member` against the head and the members accepted so far. A
  // caller gathering millions of members spends seconds before finish, so
  // `poll` (when given) is asked before every kMembersPerPoll-th member, and
  // a stop leaves the head unchanged.
  Status push_member(const TensorDescriptor& member, const StopPoll& poll = {});
  static constexpr uint64_t kMembersPerPoll = 1024;

  // Checks the accepted members as a whole, asking `poll` (when given)
  // whether to go on. Consumes the head.
  Status finish(const StopPoll& poll = {}) &&;

  const std::vector<uint64_t>& head_shape() const { return head_shape_; }
  const std::vector<Box>& member_boxes() const { return member_boxes_; }
  // Members accepted so far; also the index errors report for the next one.
  uint64_t accepted() const { return accepted_; }
  uint32_t member_count() const { return member_count_; }
  const CompositionRule& rule() const { return rule_; }
  uint8_t head_type_tag() const { return head_type_tag_; }

 private:
  CompositeHead(std::vector<uint64_t> head_shape, uint32_t member_count, CompositionRule rule,
                uint8_t head_type_tag)
      : head_shape_(std::move(head_shape)),
        member_count_(member_count),
        rule_(rule),
        head_type_tag_(head_type_tag) {}

  // The checks partition and overlay members share: shard, parent shape,
  // bounds and element type.
  Status check_placed_member(const TensorDescriptor& member) const;
  Status push_overlay_member(const TensorDescriptor& member);

  std::vector<uint64_t> head_shape_;
  std::vector<Box> member_boxes_;
  uint64_t accepted_ = 0;
  uint32_t member_count_ = 0;
  CompositionRule rule_;
  uint8_t head_type_tag_ = 0;
};

// A head with its members, checked as a whole. Immutable once built.
class Composite {
 public:
  // Runs from_descriptor, push_member for each member in order, and finish,
  // all with `poll`; returns the first error, dropping everything it was
  // given.
  static Result<Composite> create(TensorDescriptor head, std::vector<TensorDescriptor> members,
                                  const StopPoll& poll = {});

  const TensorDescriptor& head() const { return head_; }
  const std::vector<TensorDescriptor>& members() const { return members_; }

 private:
  Composite(TensorDescriptor head, std::vector<TensorDescriptor> members)
      : head_(std::move(head)), members_(std::move(members)) {}

  TensorDescriptor head_;
  std::vector<TensorDescriptor> members_;
};

}  // namespace quilix
