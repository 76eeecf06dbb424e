#include "io/posix_file.h"

#include <fcntl.h>
#include <poll.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>
#include <vector>

namespace quilix::io {
namespace {

constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
#ifdef IOV_MAX
constexpr size_t kMaxIov = IOV_MAX;
#else
constexpr size_t kMaxIov = 1024;
#endif

// A non-blocking descriptor that has nothing to give or no room to take:
// wait until it has, rather than fail a read or write that would block.
Result<void, IoError> wait_ready(int fd, short events, std::string_view operation,
                                 std::string_view path) {
  pollfd p{fd, events, 0};
  while (::poll(&p, 1, -1) < 0)
    if (errno != EINTR) return IoError::from_errno(errno, operation, path);
  return {};
}

bool would_block(int code) { return code == EAGAIN || code == EWOULDBLOCK; }

// Steps past the `done` bytes a vectored call moved, starting at iov[head]:
// returns the first entry not yet complete, trimmed where the call stopped
// inside it.
size_t advance(std::vector<iovec>& iov, size_t head, size_t done) {
  while (done > 0) {
    iovec& v = iov[head];
    if (done >= v.iov_len) {
      done -= v.iov_len;
      ++head;
    } else {
      v.iov_base = static_cast<uint8_t*>(v.iov_base) + done;
      v.iov_len -= done;
      done = 0;
    }
  }
  return head;
}

}  // namespace

Result<PosixFile, IoError> PosixFile::open_with(std::string_view path, int flags, mode_t mode,
                                                std::string_view operation) {
  std::string p(path);
  int fd;
  do {
    fd = ::open(p.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return IoError::from_errno(errno, operation, path);
  return PosixFile(fd, path);
}

Result<PosixFile, IoError> PosixFile::open_read(std::string_view path) {
  return open_with(path, O_RDONLY, 0, "open");
}

Result<PosixFile, IoError> PosixFile::create(std::string_view path) {
  return open_with(path, O_WRONLY | O_CREAT | O_TRUNC, 0666, "create");
}

Result<PosixFile, IoError> PosixFile::create_new(std::string_view path, mode_t mode) {
  return open_with(path, O_WRONLY | O_CREAT | O_EXCL, mode, "create");
}

Result<PosixFile, IoError> PosixFile::open_write(std::string_view path) {
  return open_with(path, O_WRONLY, 0, "open");
}

PosixFile::PosixFile(PosixFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

PosixFile& PosixFile::operator=(PosixFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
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

Result<void, IoError> PosixFile::read_exact_at(uint64_t offset, std::span<uint8_t> out) const {
  if (!range_within(offset, out.size(), kMaxOffset)) return IoError::unexpected_eof("read", path_);
  uint8_t* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::pread(fd_, p, left, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::from_errno(errno, "read", path_);
    }
    if (n == 0) return IoError::unexpected_eof("read", path_);
    p += n;
    left -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

Result<void, IoError> PosixFile::read_exact_at(uint64_t offset,
                                               std::span<const std::span<uint8_t>> parts) const {
  uint64_t total = 0;
  for (const auto& p : parts) total += p.size();
  if (!range_within(offset, total, kMaxOffset)) return IoError::unexpected_eof("read", path_);
  std::vector<iovec> iov;
  iov.reserve(std::min(parts.size(), kMaxIov));
  size_t next = 0;
  while (next < parts.size() || !iov.empty()) {
    while (iov.size() < kMaxIov && next < parts.size()) {
      const auto& part = parts[next++];
      if (!part.empty()) iov.push_back(iovec{part.data(), part.size()});
    }
    if (iov.empty()) break;
    ssize_t n = ::preadv(fd_, iov.data(), static_cast<int>(iov.size()), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::from_errno(errno, "read", path_);
    }
    if (n == 0) return IoError::unexpected_eof("read", path_);
    offset += static_cast<uint64_t>(n);
    const size_t head = advance(iov, 0, static_cast<size_t>(n));
    iov.erase(iov.begin(), iov.begin() + static_cast<std::ptrdiff_t>(head));
  }
  return {};
}

Result<size_t, IoError> PosixFile::read_some(std::span<uint8_t> out) {
  for (;;) {
    ssize_t n = ::read(fd_, out.data(), out.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (would_block(errno)) {
      QLX_TRY(wait_ready(fd_, POLLIN, "read", path_));
      continue;
    }
    if (errno != EINTR) return IoError::from_errno(errno, "read", path_);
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

Result<void, IoError> PosixFile::write_all(std::span<const ConstBytes> parts) {
  std::vector<iovec> iov;
  iov.reserve(std::min(parts.size(), kMaxIov));
  size_t next = 0;  // first part not yet in `iov`
  size_t head = 0;  // first entry of `iov` not yet fully written
  for (;;) {
    // Top the batch up to the platform's limit, skipping empty parts.
    if (head == iov.size()) {
      iov.clear();
      head = 0;
    }
    while (iov.size() < kMaxIov && next < parts.size()) {
      const ConstBytes& part = parts[next++];
      if (!part.empty())
        iov.push_back(iovec{const_cast<uint8_t*>(part.data()), part.size()});
    }
    if (head == iov.size()) return {};
    int count = static_cast<int>(iov.size() - head);
    ssize_t n = ::writev(fd_, iov.data() + head, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (would_block(errno)) {
        QLX_TRY(wait_ready(fd_, POLLOUT, "write", path_));
        continue;
      }
      return IoError::from_errno(errno, "write", path_);
    }
    if (n == 0) return IoError::write_zero("write", path_);
    head = advance(iov, head, static_cast<size_t>(n));
    // Slide the unwritten tail to the front so the batch can be topped up.
    if (head > 0 && head < iov.size() && next < parts.size()) {
      iov.erase(iov.begin(), iov.begin() + static_cast<std::ptrdiff_t>(head));
      head = 0;
    }
  }
}

Result<void, IoError> PosixFile::sync() {
  if (::fsync(fd_) != 0) return IoError::from_errno(errno, "sync", path_);
  return {};
}

Result<void, IoError> PosixFile::close() {
  int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return IoError::from_errno(errno, "close", path_);
  return {};
}

}  // namespace quilix::io
