// WriteSink: where a writer's bytes go, in order. The container file writer
// and the stream writer are written once against it; io/sink.h holds the
// file and the memory implementations.
#pragma once

#include <span>

#include "io/bytes.h"
#include "io/error.h"

namespace quilix::io {

class WriteSink {
 public:
  virtual ~WriteSink() = default;
  // Appends every part, in order; all or an error.
  virtual Result<void, IoError> write_all(std::span<const ConstBytes> parts) = 0;
  // Hands everything written so far to the underlying transport.
  virtual Result<void, IoError> flush() = 0;
  // Lets go of the transport (a file is closed) and says how that went:
  // some failures (NFS, a quota) show only at close, and a writer that
  // dropped them would pass off a lost write as complete. Nothing is
  // written after it; a sink released unclosed cleans up silently, as
  // after a failure already reported.
  virtual Result<void, IoError> close() = 0;
};

}  // namespace quilix::io
