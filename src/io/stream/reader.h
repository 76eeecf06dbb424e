// FrameReader: takes a stream apart one item per call. It asks its source
// for exactly the bytes of the item it returns and nothing beyond, so over a
// pipe or a socket an item is handed back as soon as its last byte has
// arrived (a regular file's source reads ahead on its own account, see
// FileByteSource).
//
// The stream is untrusted. Every size it declares is checked against the
// caller's limits before anything is allocated for it, and storage grows
// only as bytes actually arrive (or as far as the source can vouch for), so
// a short hostile stream cannot make the reader reserve what it declares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "io/error.h"
#include "io/stream/frame.h"
#include "io/stream/source.h"

namespace quilix::io {

class FrameReader {
 public:
  FrameReader(std::unique_ptr<ByteSource> source, FrameReaderLimits limits = {})
      : source_(std::move(source)), limits_(limits) {}

  // The next top-level item; no item at the clean end (the input ended at a
  // frame boundary). After the clean end the reader stays usable and probes
  // the source again. After an error the source stands wherever the failing
  // step stopped; the reader does not resynchronise. Items carry no names:
  // the stream has none.
  ContainerResult<std::optional<ContainerItem>> next_item();

  const FrameReaderLimits& limits() const { return limits_; }
  ByteSource& source() { return *source_; }
  // Gives the source up (closing a descriptor it owns when released).
  std::unique_ptr<ByteSource> release_source() && { return std::move(source_); }

 private:
  // The next frame's descriptor; none at the clean end.
  ContainerResult<std::optional<TensorDescriptor>> read_descriptor();
  // The buffers behind a tensor's descriptor, each checked against the
  // limits just before its bytes are read.
  ContainerResult<std::vector<AlignedBlock>> read_buffers(const TensorDescriptor& descriptor);

  std::unique_ptr<ByteSource> source_;
  FrameReaderLimits limits_;
};

}  // namespace quilix::io
