// PosixFile: one open file descriptor and the path it was opened under.
// Short reads and writes are retried here and nowhere else, and every
// failure is an IoError naming the operation and the path.
//
// Every wait is ours, so that it can be given up (see Runtime): a pipe, a
// socket or a terminal is polled before each read or write, in slices, and
// the call that follows takes only what is ready, so it cannot block in the
// system; a FIFO is opened without blocking and then waited for. A signal
// that interrupts a call or a wait asks the caller's check instead of being
// retried. Callers still see a blocking contract: a read returns once bytes
// have arrived, a write once every byte was taken.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "io/bytes.h"
#include "io/error.h"

namespace quilix::io {

class PosixFile {
 public:
  // An existing file, for reading.
  static Result<PosixFile, IoError> open_read(std::string_view path);
  // Created, or truncated when it exists, for writing.
  static Result<PosixFile, IoError> create(std::string_view path);
  // Created for writing; fails (EEXIST) when the path exists. `mode` is
  // narrowed by the process umask as usual. Errors name `shown_as` when it
  // is given: a file built under a temporary name, or reached through a
  // link, speaks of the path its caller knows.
  static Result<PosixFile, IoError> create_new(std::string_view path, mode_t mode = 0666,
                                               std::string_view shown_as = {});
  // The same for `path` within the directory `dir` (an open descriptor of
  // it, or AT_FDCWD).
  static Result<PosixFile, IoError> create_new_in(int dir, std::string_view path, mode_t mode,
                                                  std::string_view shown_as);
  // A file of no name in the directory `path` within `dir`, for writing,
  // which a link may name later (O_TMPFILE); `mode` as for create_new.
  static Result<PosixFile, IoError> create_unnamed_in(int dir, std::string_view path, mode_t mode,
                                                      std::string_view shown_as);
  // An existing file opened for writing without truncating it (a pipe or a
  // device, where truncation means nothing). Errors name `shown_as` when it
  // is given, and the failed step as `operation`.
  static Result<PosixFile, IoError> open_write(std::string_view path, std::string_view shown_as = {},
                                               std::string_view operation = "open");
  // The name `name` within the directory `dir` opened for writing as
  // open_write opens a path (a FIFO's writer waiting for a reader), but to
  // create it, without truncating it, as open(path, "wb") opens a file: the
  // system applies its guards of existing files in shared directories to
  // each try. Never through a link there (ELOOP where it is one), and only
  // while `still_there` says the name leads where it did: asked before each
  // try, ESTALE once it does not.
  static Result<PosixFile, IoError> open_to_create_in(int dir, std::string_view name, std::string_view shown_as,
                                                      std::string_view operation,
                                                      const std::function<bool()>& still_there);

  // Takes over a descriptor the caller opened (a file, a pipe, a socket);
  // `name` stands in for the path in error messages. Closed with the object.
  static PosixFile adopt(int fd, std::string_view name) { return PosixFile(fd, name); }

  PosixFile(PosixFile&& other) noexcept;
  PosixFile& operator=(PosixFile&& other) noexcept;
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;
  ~PosixFile();

  int fd() const { return fd_; }
  // Hands the descriptor to the caller, who closes it.
  int release() { return std::exchange(fd_, -1); }
  const std::string& path() const { return path_; }

  // The length of the file now (fstat).
  Result<uint64_t, IoError> size() const;

  // Fills `out` with the bytes at `offset`. The end of the file before
  // `out` is full is IoError::unexpected_eof; so is a range that reaches
  // beyond what any file offset can address, which no file can hold.
  // Does not move the file position, so it may run on several threads.
  Result<void, IoError> read_exact_at(uint64_t offset, std::span<uint8_t> out) const;
  // The same for consecutive bytes spread over several destinations, in
  // few system calls.
  Result<void, IoError> read_exact_at(uint64_t offset, std::span<const std::span<uint8_t>> parts) const;
  // Reads up to out.size() bytes at the current position: the count, 0 at
  // the end of the file.
  Result<size_t, IoError> read_some(std::span<uint8_t> out);
  // The same into consecutive destinations, filled in order, in one system
  // call; empty parts are passed over.
  Result<size_t, IoError> read_some(std::span<const std::span<uint8_t>> parts);
  // Fills `out` from the current position; the end of the file first is
  // IoError::unexpected_eof.
  Result<void, IoError> read_exact(std::span<uint8_t> out);

  // Writes every part, in order, at the current position, gathering them
  // into as few system calls as the platform allows. A write that accepts
  // nothing is IoError::write_zero.
  Result<void, IoError> write_all(std::span<const ConstBytes> parts);
  Result<void, IoError> write_all(ConstBytes bytes) { return write_all({&bytes, 1}); }

  // Closes now, reporting the failure that close() may surface.
  Result<void, IoError> close();

 private:
  // How calls on the descriptor can wait, fixed when it is opened.
  enum class Waits : uint8_t {
    Never,         // a regular file or a block device: calls return by themselves
    NonBlocking,   // calls take what is ready; poll() does the waiting
    Socket,        // each call is made non-blocking on its own (MSG_DONTWAIT)
    BlockingPipe,  // blocking and shared with the caller, so not ours to
                   // change: after poll(), a write offers no more than a
                   // pipe takes at once
  };

  PosixFile(int fd, std::string_view path);
  static Result<PosixFile, IoError> open_with(int dir, std::string_view path, std::string_view shown_as,
                                              int flags, mode_t mode, std::string_view operation,
                                              const std::function<bool()>* still_there = nullptr);
  Result<void, IoError> wait_ready(short events, std::string_view operation) const;
  Result<size_t, IoError> write_some(std::span<const iovec> iov);

  int fd_ = -1;
  Waits waits_ = Waits::Never;
  std::string path_;
};

}  // namespace quilix::io
