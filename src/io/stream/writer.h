// FrameWriter: emits tensors and composites as frames into a byte sink.
// Buffers go out straight from the caller's memory; the only allocation per
// frame is the encoded descriptor. Every check on a frame (or on a whole
// composite) runs before its first byte reaches the sink; an I/O failure
// part-way leaves what was written, since a stream cannot take bytes back,
// and stops the writer (WriteStop).
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "io/error.h"
#include "io/item.h"
#include "io/sink.h"

namespace quilix::io {

class FrameWriter {
 public:
  // With `cross_machine`, every buffer of every frame must be producer-synced.
  explicit FrameWriter(std::unique_ptr<WriteSink> sink, bool cross_machine = false)
      : sink_(std::move(sink)), cross_machine_(cross_machine) {}

  // One frame: the descriptor and one range per buffer-table row, in row
  // order, each exactly its row's byte_size long.
  ContainerStatus write_tensor(const TensorDescriptor& descriptor,
                               std::span<const std::span<const uint8_t>> buffers);

  // Checks the whole composite tree (check_composite_write: the composite
  // rules, so no deeper than a default reader takes, then every frame's
  // own checks), then writes the head's frame and every member's frame
  // group in pre-order. A member that breaks a composite rule or fails its
  // own frame checks leaves the sink untouched; only an I/O failure can
  // leave part of the group written. The frames go out asking the running
  // wait's check now and then: a stop before the first one leaves the
  // sink untouched and the writer usable, a later one stops the writer as
  // such a failure does.
  ContainerStatus write_composite(const TensorDescriptor& head, std::span<const WriteItem> members);

  // Flushes and closes the sink, reporting what either reports (a file's
  // close may be the first to see a write lost), and hands it back; the
  // writer is spent either way. The stream gains no bytes: it has no end
  // marker. A stopped writer's stream may end inside a frame: its sink is
  // let go unclosed and finish returns WriterStopped. Every write and
  // finish after this one returns WriterFinished.
  ContainerResult<std::unique_ptr<WriteSink>> finish() &&;

  // Nothing while the writer takes frames; WriterStopped, which every
  // later write and finish return, once a write to the sink failed;
  // WriterFinished once finish has run.
  ContainerStatus usable() const { return stop_.check(); }

  bool cross_machine() const { return cross_machine_; }

 private:
  WriteRules rules() const { return {nullptr, cross_machine_}; }
  // Hands one checked frame to the sink.
  ContainerStatus emit_frame(const CheckedEntry& entry);

  std::unique_ptr<WriteSink> sink_;
  bool cross_machine_;
  WriteStop stop_{"stream"};
};

}  // namespace quilix::io
