#include "io/stream/writer.h"

#include <utility>

namespace quilix::io {

ContainerStatus FrameWriter::write_tensor(const TensorDescriptor& descriptor,
                                          std::span<const std::span<const uint8_t>> buffers) {
  QLX_ASSIGN_OR_RETURN(const std::vector<uint8_t> encoded, check_tensor_write({}, descriptor, buffers, rules()));
  return emit_frame(encoded, buffers);
}

ContainerStatus FrameWriter::emit_frame(std::span<const uint8_t> encoded,
                                        std::span<const std::span<const uint8_t>> buffers) {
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
  // A group refused half-way would leave its head and first members in the
  // stream, and whatever the writer wrote next would read back as the
  // members still missing: the whole tree is checked first.
  QLX_ASSIGN_OR_RETURN(const std::vector<std::vector<uint8_t>> encoded,
                       check_composite_write({}, head, members, rules()));
  const std::vector<uint8_t>* next = encoded.data();
  QLX_TRY(emit_frame(*next++, {}));
  return write_members(members, next);
}

ContainerStatus FrameWriter::write_members(std::span<const WriteItem> members,
                                           const std::vector<uint8_t>*& encoded) {
  for (const WriteItem& member : members) {
    QLX_TRY(emit_frame(*encoded++, member.buffers()));
    if (member.is_composite()) QLX_TRY(write_members(member.members(), encoded));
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
