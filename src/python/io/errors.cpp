#include "python/io/errors.h"

#include "python/bind/errors.h"

namespace quilix::py {

void file_error_to_exception(const io::ContainerError& error) {
  if (const CoreError* core = error.core_error()) throw_core_error(*core);
  throw_error(file_error(), error.message());
}

void stream_error_to_exception(const io::ContainerError& error) {
  if (const CoreError* core = error.core_error()) throw_core_error(*core);
  // The failure of the transport that stopped the writer, in words that say
  // what it left behind.
  if (error.kind() == io::ContainerErrorKind::WriterStopped) throw_error(file_error(), error.message());
  if (const io::IoError* io = error.io_error()) throw_error(file_error(), io->message());
  throw_error(stream_error(), error.message());
}

}  // namespace quilix::py
