// The stream: frames back to back, each one binary descriptor followed by
// that descriptor's buffers, with no header, length prefix, padding or
// terminator. A composite is its head's frame followed by one frame group per
// member, in pre-order. This header holds what the reader and the writer
// share: the frame start, the reader's limits, and the items going in and out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "core/descriptor/descriptor.h"
#include "io/aligned_block.h"

namespace quilix::io {

// Magic (4), major and minor version (1 each), descriptor_length (u32 LE):
// enough to know how many bytes the descriptor spans.
inline constexpr size_t kFrameStartSize = 10;
inline constexpr size_t kFrameLengthOffset = 6;

// descriptor_length from the first ten bytes of a frame.
inline uint32_t frame_descriptor_length(std::span<const uint8_t, kFrameStartSize> start) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v |= uint32_t{start[kFrameLengthOffset + i]} << (8 * i);
  return v;
}

// Bounds on what one untrusted stream can make a reader hold. Equal to a
// limit is accepted.
struct FrameReaderLimits {
  uint64_t max_descriptor_bytes = 16 * 1024 * 1024;
  uint64_t max_buffer_bytes = std::numeric_limits<uint64_t>::max();
  // Composites may begin at depths 0 to max_composite_depth - 1; top-level
  // items are at depth 0.
  size_t max_composite_depth = 64;
  // Refuse any buffer that is not producer-synced, before its bytes are read.
  bool cross_machine = false;
};

// One item read from a stream: a ContainerItem without a name, since the
// stream carries none. A tensor has its descriptor and one block per
// buffer-table row, each exactly its byte_size long; a composite its head
// and exactly as many member items as the head declares.
struct StreamItem {
  enum class Kind : uint8_t { Tensor, Composite };

  static StreamItem tensor(TensorDescriptor descriptor, std::vector<AlignedBlock> buffers) {
    return StreamItem(Kind::Tensor, std::move(descriptor), std::move(buffers), {});
  }
  static StreamItem composite(TensorDescriptor head, std::vector<StreamItem> members) {
    return StreamItem(Kind::Composite, std::move(head), {}, std::move(members));
  }

  StreamItem(StreamItem&&) noexcept = default;
  StreamItem& operator=(StreamItem&&) noexcept = default;
  // Members are released level by level rather than by recursion, so an
  // item nested as deep as a generous depth limit allows cannot exhaust the
  // stack on its way out.
  ~StreamItem();

  bool is_composite() const { return kind == Kind::Composite; }

  Kind kind;
  // The tensor's descriptor, or the composite's head descriptor.
  TensorDescriptor descriptor;
  // Tensor only, in row order.
  std::vector<AlignedBlock> buffers;
  // Composite only, in stream order.
  std::vector<StreamItem> members;

 private:
  StreamItem(Kind k, TensorDescriptor d, std::vector<AlignedBlock> b, std::vector<StreamItem> m)
      : kind(k), descriptor(std::move(d)), buffers(std::move(b)), members(std::move(m)) {}
};

// One member handed to FrameWriter::write_composite: a tensor (descriptor and
// one borrowed range per buffer, in buffer-table order) or a composite (head
// and its own members). Nothing is copied: the descriptors and ranges belong
// to the caller and must stay valid for the call.
class FrameMember {
 public:
  static FrameMember tensor(const TensorDescriptor& descriptor,
                            std::vector<std::span<const uint8_t>> buffers) {
    return FrameMember(&descriptor, std::move(buffers), {}, false);
  }
  static FrameMember composite(const TensorDescriptor& head, std::vector<FrameMember> members) {
    return FrameMember(&head, {}, std::move(members), true);
  }
  // A member only points at its descriptor: a temporary would be gone
  // before the member is written.
  static FrameMember tensor(TensorDescriptor&&, std::vector<std::span<const uint8_t>>) = delete;
  static FrameMember composite(TensorDescriptor&&, std::vector<FrameMember>) = delete;

  bool is_composite() const { return composite_; }
  const TensorDescriptor& descriptor() const { return *descriptor_; }
  const std::vector<std::span<const uint8_t>>& buffers() const { return buffers_; }
  const std::vector<FrameMember>& members() const { return members_; }

 private:
  FrameMember(const TensorDescriptor* descriptor, std::vector<std::span<const uint8_t>> buffers,
              std::vector<FrameMember> members, bool composite)
      : descriptor_(descriptor),
        buffers_(std::move(buffers)),
        members_(std::move(members)),
        composite_(composite) {}

  const TensorDescriptor* descriptor_;
  std::vector<std::span<const uint8_t>> buffers_;
  std::vector<FrameMember> members_;
  bool composite_;
};

}  // namespace quilix::io
