#include "io/stream/writer.h"

#include <utility>

namespace quilix::io {

ContainerStatus FrameWriter::write_tensor(const TensorDescriptor& descriptor,
                                          std::span<const std::span<const uint8_t>> buffers) {
  QLX_TRY(usable());
  QLX_ASSIGN_OR_RETURN(const CheckedEntry entry, check_tensor_write({}, descriptor, buffers, rules()));
  return emit_frame(entry);
}

ContainerStatus FrameWriter::emit_frame(const CheckedEntry& entry) {
  // The whole frame offered at once: a file takes it in one gathered write,
  // and the memory buffer appends all of it or nothing under one lock.
  std::vector<std::span<const uint8_t>> ranges;
  ranges.reserve(entry.buffers.size() + 1);
  ranges.emplace_back(entry.descriptor);
  ranges.insert(ranges.end(), entry.buffers.begin(), entry.buffers.end());
  return stop_.record(sink_->write_all(ranges));
}

ContainerStatus FrameWriter::write_composite(const TensorDescriptor& head,
                                             std::span<const WriteItem> members) {
  // A group refused half-way would leave its head and first members in the
  // stream, and whatever the writer wrote next would read back as the
  // members still missing: the whole tree is checked first.
  QLX_TRY(usable());
  QLX_ASSIGN_OR_RETURN(const std::vector<CheckedEntry> entries, check_composite_write({}, head, members, rules()));
  for (const CheckedEntry& entry : entries) QLX_TRY(emit_frame(entry));
  return {};
}

ContainerResult<std::unique_ptr<WriteSink>> FrameWriter::finish() && {
  QLX_TRY(stop_.begin_finish());
  // Released unclosed on the way out of a stopped writer: the failure that
  // stopped it was reported when it happened.
  std::unique_ptr<WriteSink> sink = std::move(sink_);
  QLX_TRY(lift(sink->flush()));
  QLX_TRY(lift(sink->close()));
  return sink;
}

}  // namespace quilix::io
