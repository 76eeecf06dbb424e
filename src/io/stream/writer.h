// FrameWriter: emits tensors and composites as frames into a byte sink.
// Buffers go out straight from the caller's memory; the only allocation per
// frame is the encoded descriptor. Every check on a frame (or on a whole
// composite) runs before its first byte reaches the sink; an I/O failure
// part-way leaves what was written, since a stream cannot take bytes back.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "core/result.h"
#include "io/error.h"
#include "io/stream/frame.h"
#include "io/sink.h"

namespace quilix::io {

class FrameWriter {
 public:
  // With `cross_machine`, every buffer of every frame must be producer-synced.
  explicit FrameWriter(std::unique_ptr<WriteSink> sink, bool cross_machine = false)
      : sink_(std::move(sink)), cross_machine_(cross_machine) {}

  // One frame: the descriptor and one range per buffer-table row, in row
  // order, each exactly its row's byte_size long.
  Result<void, ContainerError> write_tensor(const TensorDescriptor& descriptor,
                                            std::span<const std::span<const uint8_t>> buffers);

  // Checks the whole composite tree, then writes the head's frame and every
  // member's frame group in pre-order. A member that breaks a composite rule
  // or fails its own frame checks leaves the sink untouched; only an I/O
  // failure can leave part of the group written.
  Result<void, ContainerError> write_composite(const TensorDescriptor& head,
                                               std::span<const FrameMember> members);

  // Flushes the sink and hands it back; the writer is spent either way. The
  // stream gains no bytes: it has no end marker.
  Result<std::unique_ptr<WriteSink>, ContainerError> finish() &&;

  bool cross_machine() const { return cross_machine_; }

 private:
  // Encodes the descriptor and hands the frame to the sink; the frame's
  // checks have already passed.
  Result<void, ContainerError> emit_frame(const TensorDescriptor& descriptor,
                                          std::span<const std::span<const uint8_t>> buffers);
  // Every frame of a group whose checks have all passed, in pre-order.
  Result<void, ContainerError> write_members(const TensorDescriptor& head,
                                             std::span<const FrameMember> members);

  std::unique_ptr<WriteSink> sink_;
  bool cross_machine_;
};

// The checks a composite passes before any of it is written: each level's
// members one by one and as a whole, then the levels below, depth-first.
Status validate_composite_tree(const TensorDescriptor& head, std::span<const FrameMember> members);

}  // namespace quilix::io
