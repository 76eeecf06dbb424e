// How a ContainerError reaches Python: one rule for the file functions, one
// for the stream classes.
#pragma once

#include "io/error.h"

namespace quilix::py {

// save, load, load_kv: a wrapped CoreError becomes InvalidDescriptorError
// with its text alone; every other kind FileError with the full message.
[[noreturn]] void file_error_to_exception(const io::ContainerError& error);

// The stream classes: an I/O failure becomes FileError with the platform's
// own text, a writer stopped by one FileError with the full message, a
// wrapped CoreError InvalidDescriptorError with its text alone, every other
// kind StreamError with the full message.
[[noreturn]] void stream_error_to_exception(const io::ContainerError& error);

}  // namespace quilix::py
