// WriteSink: where a writer's bytes go, in order. The container file writer
// and the stream writer are written once against it; io/sink.h holds the
// file and the memory implementations.
#pragma once

#include <span>

#include "io/error.h"
#include "io/posix_file.h"

namespace quilix::io {

class WriteSink {
 public:
  virtual ~WriteSink() = default;
  // Appends every part, in order; all or an error.
  virtual Result<void, IoError> write_all(std::span<const ConstBytes> parts) = 0;
  // Hands everything written so far to the underlying transport.
  virtual Result<void, IoError> flush() = 0;
};

}  // namespace quilix::io
