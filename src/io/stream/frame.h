// The stream: frames back to back, each one binary descriptor followed by
// that descriptor's buffers, with no header, length prefix, padding or
// terminator. A composite is its head's frame followed by one frame group per
// member, in pre-order. This header holds what the reader and the writer
// share: the frame start and the reader's limits. The items going in and out
// are the file's too (io/item.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "core/descriptor/cursor.h"
#include "core/descriptor/descriptor.h"
#include "io/item.h"

namespace quilix::io {

// Magic (4), major and minor version (1 each), descriptor_length (u32 LE):
// enough to know how many bytes the descriptor spans.
inline constexpr size_t kFrameStartSize = 10;
inline constexpr size_t kFrameLengthOffset = 6;

// descriptor_length from the first ten bytes of a frame.
inline uint32_t frame_descriptor_length(std::span<const uint8_t, kFrameStartSize> start) {
  return load_le<uint32_t>(start, kFrameLengthOffset);
}

// Bounds on what one untrusted stream can make a reader hold. Equal to a
// limit is accepted.
struct FrameReaderLimits {
  uint64_t max_descriptor_bytes = 16 * 1024 * 1024;
  uint64_t max_buffer_bytes = std::numeric_limits<uint64_t>::max();
  // Composites may begin at depths 0 to max_composite_depth - 1; top-level
  // items are at depth 0.
  size_t max_composite_depth = kMaxCompositeDepth;
  // Refuse any buffer that is not producer-synced, before its bytes are read.
  bool cross_machine = false;
};

}  // namespace quilix::io
