#include "io/stream/writer.h"

#include <utility>

namespace quilix::io {
namespace {

// The frame checks, in their fixed order: the count, then for each buffer
// its size before its sync mode, so the first failing buffer decides.
ContainerStatus check_frame(const TensorDescriptor& descriptor,
                            std::span<const std::span<const uint8_t>> buffers, bool cross_machine) {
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
ContainerStatus check_frames(const TensorDescriptor& head, std::span<const WriteItem> members,
                             bool cross_machine) {
  QLX_TRY(check_frame(head, {}, cross_machine));
  for (const WriteItem& member : members) {
    if (member.is_composite())
      QLX_TRY(check_frames(member.descriptor(), member.members(), cross_machine));
    else
      QLX_TRY(check_frame(member.descriptor(), member.buffers(), cross_machine));
  }
  return {};
}

}  // namespace

ContainerStatus FrameWriter::write_tensor(const TensorDescriptor& descriptor,
                                          std::span<const std::span<const uint8_t>> buffers) {
  QLX_TRY(check_frame(descriptor, buffers, cross_machine_));
  return emit_frame(descriptor, buffers);
}

ContainerStatus FrameWriter::emit_frame(const TensorDescriptor& descriptor,
                                        std::span<const std::span<const uint8_t>> buffers) {
  QLX_ASSIGN_OR_RETURN(const std::vector<uint8_t> encoded, lift(descriptor.encode()));

  // The whole frame offered at once: a file takes it in one gathered write,
  // and the memory buffer appends all of it or nothing under one lock.
  std::vector<std::span<const uint8_t>> ranges;
  ranges.reserve(buffers.size() + 1);
  ranges.emplace_back(encoded);
  ranges.insert(ranges.end(), buffers.begin(), buffers.end());
  return lift(sink_->write_all(ranges));
}

ContainerStatus FrameWriter::write_composite(const TensorDescriptor& head,
                                             std::span<const WriteItem> members) {
  QLX_TRY(validate_composite_tree(head, members));
  QLX_TRY(check_frames(head, members, cross_machine_));
  return write_members(head, members);
}

ContainerStatus FrameWriter::write_members(const TensorDescriptor& head,
                                           std::span<const WriteItem> members) {
  QLX_TRY(emit_frame(head, {}));
  for (const WriteItem& member : members) {
    if (member.is_composite())
      QLX_TRY(write_members(member.descriptor(), member.members()));
    else
      QLX_TRY(emit_frame(member.descriptor(), member.buffers()));
  }
  return {};
}

ContainerResult<std::unique_ptr<WriteSink>> FrameWriter::finish() && {
  std::unique_ptr<WriteSink> sink = std::move(sink_);
  QLX_TRY(lift(sink->flush()));
  QLX_TRY(lift(sink->close()));
  return sink;
}

}  // namespace quilix::io
