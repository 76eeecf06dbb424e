#include "io/stream/writer.h"

#include <utility>

#include "core/descriptor/composite.h"

namespace quilix::io {
namespace {

// The frame checks, in their fixed order: the count, then for each buffer
// its size before its sync mode, so the first failing buffer decides.
Result<void, ContainerError> check_frame(const TensorDescriptor& descriptor,
                                         std::span<const std::span<const uint8_t>> buffers,
                                         bool cross_machine) {
  const std::vector<BufferHandle>& rows = descriptor.buffers();
  if (buffers.size() != rows.size())
    return ContainerError::BufferCountMismatch(rows.size(), buffers.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (buffers[i].size() != rows[i].byte_size)
      return ContainerError::BufferSizeMismatch(i, rows[i].byte_size, buffers[i].size());
    if (cross_machine && rows[i].sync_mode != SyncMode::ProducerSynced)
      return ContainerError::CrossMachineSyncMode(i, static_cast<uint8_t>(rows[i].sync_mode));
  }
  return {};
}

// The frame checks of every frame of a group, in the order they are
// written. A group refused half-way would leave its head and first members
// in the stream, and whatever the writer wrote next would read back as the
// members still missing.
Result<void, ContainerError> check_frames(const TensorDescriptor& head,
                                          std::span<const FrameMember> members, bool cross_machine) {
  QLX_TRY(check_frame(head, {}, cross_machine));
  for (const FrameMember& member : members) {
    if (member.is_composite())
      QLX_TRY(check_frames(member.descriptor(), member.members(), cross_machine));
    else
      QLX_TRY(check_frame(member.descriptor(), member.buffers(), cross_machine));
  }
  return {};
}

}  // namespace

Result<void, ContainerError> FrameWriter::write_tensor(
    const TensorDescriptor& descriptor, std::span<const std::span<const uint8_t>> buffers) {
  QLX_TRY(check_frame(descriptor, buffers, cross_machine_));
  return emit_frame(descriptor, buffers);
}

Result<void, ContainerError> FrameWriter::emit_frame(
    const TensorDescriptor& descriptor, std::span<const std::span<const uint8_t>> buffers) {
  auto encoded = descriptor.encode();
  if (!encoded.ok()) return ContainerError::Format(std::move(encoded).error());

  // The whole frame offered at once: a file takes it in one gathered write,
  // and the memory buffer appends all of it or nothing under one lock.
  std::vector<std::span<const uint8_t>> ranges;
  ranges.reserve(buffers.size() + 1);
  ranges.emplace_back(*encoded);
  ranges.insert(ranges.end(), buffers.begin(), buffers.end());
  auto written = sink_->write_all(ranges);
  if (!written.ok()) return ContainerError::Io(std::move(written).error());
  return {};
}

Status validate_composite_tree(const TensorDescriptor& head, std::span<const FrameMember> members) {
  QLX_ASSIGN_OR_RETURN(CompositeHead check, CompositeHead::from_descriptor(head));
  for (const FrameMember& member : members) QLX_TRY(check.push_member(member.descriptor()));
  QLX_TRY(std::move(check).finish());
  for (const FrameMember& member : members)
    if (member.is_composite()) QLX_TRY(validate_composite_tree(member.descriptor(), member.members()));
  return {};
}

Result<void, ContainerError> FrameWriter::write_composite(const TensorDescriptor& head,
                                                          std::span<const FrameMember> members) {
  auto valid = validate_composite_tree(head, members);
  if (!valid.ok()) return ContainerError::Format(std::move(valid).error());
  QLX_TRY(check_frames(head, members, cross_machine_));
  return write_members(head, members);
}

Result<void, ContainerError> FrameWriter::write_members(const TensorDescriptor& head,
                                                        std::span<const FrameMember> members) {
  QLX_TRY(emit_frame(head, {}));
  for (const FrameMember& member : members) {
    if (member.is_composite())
      QLX_TRY(write_members(member.descriptor(), member.members()));
    else
      QLX_TRY(emit_frame(member.descriptor(), member.buffers()));
  }
  return {};
}

Result<std::unique_ptr<WriteSink>, ContainerError> FrameWriter::finish() && {
  std::unique_ptr<WriteSink> sink = std::move(sink_);
  auto flushed = sink->flush();
  if (!flushed.ok()) return ContainerError::Io(std::move(flushed).error());
  return sink;
}

}  // namespace quilix::io
