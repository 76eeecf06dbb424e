#include "io/stream/writer.h"

#include <utility>

#include "io/runtime.h"

namespace quilix::io {

namespace {

// A composite of millions of members goes out as millions of frames, a
// system call each to a file: the group asks the running wait's check
// before its first frame and then once it has written this much, each
// frame weighing its bytes and a fixed share for the call, so that a
// thousand small frames or 16 MiB of large ones come between two asks.
constexpr uint64_t kFrameWeight = uint64_t{16} << 10;
constexpr uint64_t kWeightPerAsk = uint64_t{16} << 20;

uint64_t weight(const CheckedEntry& entry) {
  uint64_t bytes = kFrameWeight + entry.descriptor.size();
  for (const std::span<const uint8_t>& buffer : entry.buffers) bytes += buffer.size();
  return bytes;
}

}  // namespace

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
  uint64_t since_ask = kWeightPerAsk;
  for (size_t k = 0; k < entries.size(); ++k) {
    if (since_ask >= kWeightPerAsk) {
      since_ask = 0;
      // Before the first frame nothing is written and the writer goes on;
      // after it the stream ends inside the group, as after a write that
      // failed part-way, and the writer stops.
      if (interrupt_requested(Wake::Step)) {
        IoError stop = interrupted("write", {});
        return k == 0 ? ContainerError::Io(std::move(stop)) : stop_.record(std::move(stop));
      }
    }
    QLX_TRY(emit_frame(entries[k]));
    since_ask += weight(entries[k]);
  }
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
