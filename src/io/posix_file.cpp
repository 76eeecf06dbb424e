#include "io/posix_file.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <utility>

#include "io/runtime.h"

namespace quilix::io {
namespace {

constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
#ifdef IOV_MAX
constexpr size_t kMaxIov = IOV_MAX;
#else
constexpr size_t kMaxIov = 1024;
#endif
// The most one system call moves, so that a long transfer reaches a point
// where it can ask whether to go on however large its parts are; a disk
// moves this much in a fraction of the wait slice.
constexpr size_t kStepBytes = size_t{64} << 20;

bool would_block(int code) { return code == EAGAIN || code == EWOULDBLOCK; }

// A system call that a signal interrupted goes on only if the caller's
// check says so.
Result<void, IoError> after_signal(std::string_view operation, std::string_view path) {
  if (interrupt_requested(Wake::Signal)) return interrupted(operation, path);
  return {};
}

// One poll() of at most `timeout_ms` (-1: no limit) on `fds` (none: a plain
// pause): true when something is ready. A signal or the timeout asks the
// caller's check first.
Result<bool, IoError> poll_once(pollfd* fds, nfds_t count, int timeout_ms, std::string_view operation,
                                std::string_view path) {
  const int r = ::poll(fds, count, timeout_ms);
  if (r > 0) return true;
  if (r < 0 && errno != EINTR) return IoError::from_errno(errno, operation, path);
  if (interrupt_requested(r < 0 ? Wake::Signal : Wake::Slice)) return interrupted(operation, path);
  return false;
}

bool is_fifo(int dir, const char* path) {
  struct stat st;
  return ::fstatat(dir, path, &st, 0) == 0 && S_ISFIFO(st.st_mode);
}

// Where a transfer over several byte ranges stands: each system call is
// given the ranges from here on, and its count moves the cursor on.
template <class Part>
class PartCursor {
 public:
  explicit PartCursor(std::span<const Part> parts) : parts_(parts) { advance(0); }

  bool done() const { return next_ == parts_.size(); }

  // The next call's ranges in `iov`, carrying at most `cap` bytes, the last
  // one cut where the cap falls: how many.
  size_t batch(std::array<iovec, kMaxIov>& iov, size_t cap) const {
    size_t count = 0;
    size_t bytes = 0;
    for (size_t k = next_, at = offset_; k < parts_.size() && count < kMaxIov && bytes < cap; ++k, at = 0) {
      const size_t n = std::min(parts_[k].size() - at, cap - bytes);
      if (n == 0) continue;
      const uint8_t* data = parts_[k].data() + at;
      iov[count++] = iovec{const_cast<uint8_t*>(data), n};
      bytes += n;
    }
    return count;
  }

  // Past `n` more bytes, and past any empty ranges after them.
  void advance(size_t n) {
    offset_ += n;
    while (next_ < parts_.size() && offset_ >= parts_[next_].size()) offset_ -= parts_[next_++].size();
  }

 private:
  std::span<const Part> parts_;
  size_t next_ = 0;
  size_t offset_ = 0;
};

}  // namespace

PosixFile::PosixFile(int fd, std::string_view path) : fd_(fd), path_(path) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) || S_ISDIR(st.st_mode)) {
    waits_ = Waits::Never;
  } else if (S_ISSOCK(st.st_mode)) {
    waits_ = Waits::Socket;
  } else {
    const int flags = ::fcntl(fd, F_GETFL);
    waits_ = flags >= 0 && (flags & O_NONBLOCK) ? Waits::NonBlocking : Waits::BlockingPipe;
  }
}

Result<PosixFile, IoError> PosixFile::open_with(int dir, std::string_view path, std::string_view shown_as,
                                                int flags, mode_t mode, std::string_view operation,
                                                const std::function<bool()>* still_there) {
  const std::string p(path);
  const bool reading = (flags & O_ACCMODE) == O_RDONLY;
  for (;;) {
    if (still_there && !(*still_there)()) return IoError::from_errno(ESTALE, operation, shown_as);
    // Non-blocking, so that not even a FIFO's open can block: its waits
    // are made below, where a signal can end them.
    const int fd = ::openat(dir, p.c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode);
    if (fd >= 0) {
      PosixFile file(fd, shown_as);
      if (file.waits_ == Waits::Never) {
        // A file's calls never wait; keep them as a plain open makes them.
        const int status = ::fcntl(fd, F_GETFL);
        if (status >= 0) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
      } else if (reading && is_fifo(dir, p.c_str())) {
        // As a blocking open would, a FIFO's reader waits for a writer (here
        // until the writer has written or gone, as the system cannot say
        // more).
        QLX_TRY(file.wait_ready(POLLIN, operation));
      }
      return file;
    }
    const int code = errno;
    if (code == EINTR) {
      QLX_TRY(after_signal(operation, shown_as));
    } else if (code == ENXIO && !reading && is_fifo(dir, p.c_str())) {
      // A FIFO that no one reads yet: its writer waits for a reader.
      const int pause = static_cast<int>(Runtime::kWaitSlice.count());
      QLX_TRY(poll_once(nullptr, 0, pause, operation, shown_as));
    } else {
      return IoError::from_errno(code, operation, shown_as);
    }
  }
}

Result<PosixFile, IoError> PosixFile::open_read(std::string_view path) {
  return open_with(AT_FDCWD, path, path, O_RDONLY, 0, "open");
}

Result<PosixFile, IoError> PosixFile::create(std::string_view path) {
  return open_with(AT_FDCWD, path, path, O_WRONLY | O_CREAT | O_TRUNC, 0666, "create");
}

Result<PosixFile, IoError> PosixFile::create_new(std::string_view path, mode_t mode, std::string_view shown_as) {
  return create_new_in(AT_FDCWD, path, mode, shown_as);
}

Result<PosixFile, IoError> PosixFile::create_new_in(int dir, std::string_view path, mode_t mode,
                                                    std::string_view shown_as) {
  return open_with(dir, path, shown_as.empty() ? path : shown_as, O_WRONLY | O_CREAT | O_EXCL, mode, "create");
}

Result<PosixFile, IoError> PosixFile::create_unnamed_in(int dir, std::string_view path, mode_t mode,
                                                        std::string_view shown_as) {
  return open_with(dir, path, shown_as, O_TMPFILE | O_WRONLY, mode, "create");
}

Result<PosixFile, IoError> PosixFile::open_write(std::string_view path, std::string_view shown_as,
                                                 std::string_view operation) {
  return open_with(AT_FDCWD, path, shown_as.empty() ? path : shown_as, O_WRONLY, 0, operation);
}

Result<PosixFile, IoError> PosixFile::open_to_create_in(int dir, std::string_view name, std::string_view shown_as,
                                                        std::string_view operation,
                                                        const std::function<bool()>& still_there) {
  return open_with(dir, name, shown_as, O_WRONLY | O_CREAT | O_NOFOLLOW, 0666, operation, &still_there);
}

PosixFile::PosixFile(PosixFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), waits_(other.waits_), path_(std::move(other.path_)) {}

PosixFile& PosixFile::operator=(PosixFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    waits_ = other.waits_;
    path_ = std::move(other.path_);
  }
  return *this;
}

PosixFile::~PosixFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<uint64_t, IoError> PosixFile::size() const {
  struct stat st;
  if (fstat(fd_, &st) != 0) return IoError::from_errno(errno, "stat", path_);
  return static_cast<uint64_t>(st.st_size);
}

Result<void, IoError> PosixFile::wait_ready(short events, std::string_view operation) const {
  pollfd p{fd_, events, 0};
  for (;;) {
    QLX_ASSIGN_OR_RETURN(bool ready, poll_once(&p, 1, wait_slice_ms(), operation, path_));
    if (ready) return {};
  }
}

Result<void, IoError> PosixFile::read_exact_at(uint64_t offset, std::span<uint8_t> out) const {
  const std::span<uint8_t> one[] = {out};
  return read_exact_at(offset, std::span<const std::span<uint8_t>>(one));
}

Result<void, IoError> PosixFile::read_exact_at(uint64_t offset,
                                               std::span<const std::span<uint8_t>> parts) const {
  uint64_t total = 0;
  for (const auto& p : parts) total += p.size();
  if (!range_within(offset, total, kMaxOffset)) return IoError::unexpected_eof("read", path_);
  PartCursor<std::span<uint8_t>> cursor(parts);
  std::array<iovec, kMaxIov> iov;
  while (!cursor.done()) {
    const size_t count = cursor.batch(iov, kStepBytes);
    const ssize_t n = ::preadv(fd_, iov.data(), static_cast<int>(count), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno != EINTR) return IoError::from_errno(errno, "read", path_);
      QLX_TRY(after_signal("read", path_));
      continue;
    }
    if (n == 0) return IoError::unexpected_eof("read", path_);
    offset += static_cast<uint64_t>(n);
    cursor.advance(static_cast<size_t>(n));
    if (!cursor.done() && interrupt_requested(Wake::Step)) return interrupted("read", path_);
  }
  return {};
}

Result<size_t, IoError> PosixFile::read_some(std::span<uint8_t> out) {
  const std::span<uint8_t> one[] = {out};
  return read_some(std::span<const std::span<uint8_t>>(one));
}

Result<size_t, IoError> PosixFile::read_some(std::span<const std::span<uint8_t>> parts) {
  std::array<iovec, kMaxIov> iov;
  size_t count = 0;
  for (const std::span<uint8_t>& p : parts) {
    if (count == kMaxIov) break;
    if (!p.empty()) iov[count++] = iovec{p.data(), p.size()};
  }
  if (count == 0) return size_t{0};
  bool poll_first = waits_ != Waits::Never;
  for (;;) {
    if (poll_first) QLX_TRY(wait_ready(POLLIN, "read"));
    ssize_t n;
    if (waits_ == Waits::Socket) {
      msghdr message{};
      message.msg_iov = iov.data();
      message.msg_iovlen = count;
      n = ::recvmsg(fd_, &message, MSG_DONTWAIT);
    } else {
      n = ::readv(fd_, iov.data(), static_cast<int>(count));
    }
    if (n >= 0) return static_cast<size_t>(n);
    const int code = errno;
    if (code == EINTR) QLX_TRY(after_signal("read", path_));
    else if (would_block(code)) poll_first = true;
    else return IoError::from_errno(code, "read", path_);
  }
}

Result<void, IoError> PosixFile::read_exact(std::span<uint8_t> out) {
  while (!out.empty()) {
    QLX_ASSIGN_OR_RETURN(size_t n, read_some(out));
    if (n == 0) return IoError::unexpected_eof("read", path_);
    out = out.subspan(n);
  }
  return {};
}

Result<size_t, IoError> PosixFile::write_some(std::span<const iovec> iov) {
  bool poll_first = waits_ != Waits::Never;
  for (;;) {
    if (poll_first) QLX_TRY(wait_ready(POLLOUT, "write"));
    ssize_t n;
    if (waits_ == Waits::Socket) {
      msghdr message{};
      message.msg_iov = const_cast<iovec*>(iov.data());
      message.msg_iovlen = iov.size();
      n = ::sendmsg(fd_, &message, MSG_DONTWAIT);
    } else {
      n = ::writev(fd_, iov.data(), static_cast<int>(iov.size()));
    }
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return IoError::write_zero("write", path_);
    const int code = errno;
    if (code == EINTR) QLX_TRY(after_signal("write", path_));
    else if (would_block(code)) poll_first = true;
    else return IoError::from_errno(code, "write", path_);
  }
}

Result<void, IoError> PosixFile::write_all(std::span<const ConstBytes> parts) {
  // A long run of small writes (a file of many small entries, a stream of
  // many frames) asks before each call, as one large write asks between its
  // system calls; before the first byte of the call, so nothing is half
  // written by the stop.
  if (interrupt_requested(Wake::Step)) return interrupted("write", path_);
  // Once poll() says a pipe has room, it takes PIPE_BUF bytes without
  // blocking; more could block a descriptor we may not make non-blocking.
  const size_t cap = waits_ == Waits::BlockingPipe ? size_t{PIPE_BUF} : kStepBytes;
  PartCursor<ConstBytes> cursor(parts);
  std::array<iovec, kMaxIov> iov;
  while (!cursor.done()) {
    const size_t count = cursor.batch(iov, cap);
    QLX_ASSIGN_OR_RETURN(size_t n, write_some({iov.data(), count}));
    cursor.advance(n);
    if (!cursor.done() && interrupt_requested(Wake::Step)) return interrupted("write", path_);
  }
  return {};
}

Result<void, IoError> PosixFile::close() {
  int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return IoError::from_errno(errno, "close", path_);
  return {};
}

}  // namespace quilix::io
