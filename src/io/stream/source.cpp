#include "io/stream/source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace quilix::io {

Result<FileByteSource, IoError> FileByteSource::open(std::string_view path) {
  QLX_ASSIGN_OR_RETURN(PosixFile file, PosixFile::open_read(path));
  return FileByteSource(std::move(file));
}

FileByteSource::FileByteSource(PosixFile file, size_t read_ahead) : file_(std::move(file)) {
  struct stat st;
  if (read_ahead > 0 && ::fstat(file_.fd(), &st) == 0 && S_ISREG(st.st_mode)) read_ahead_ = read_ahead;
}

FileByteSource::FileByteSource(FileByteSource&& other) noexcept
    : file_(std::move(other.file_)),
      read_ahead_(other.read_ahead_),
      block_(std::move(other.block_)),
      taken_(std::exchange(other.taken_, 0)),
      filled_(std::exchange(other.filled_, 0)) {}

FileByteSource::~FileByteSource() {
  // The descriptor may be the caller's too: it is left just past the last
  // byte handed out, as reading exactly would have left it. A regular
  // file's position moves back over bytes just read; should it fail all the
  // same, there is no one left to tell.
  if (ahead() > 0) ::lseek(file_.fd(), -static_cast<off_t>(ahead()), SEEK_CUR);
}

Result<size_t, IoError> FileByteSource::read(std::span<uint8_t> dest) {
  if (dest.empty()) return size_t{0};
  if (ahead() > 0) {
    const size_t n = std::min(dest.size(), ahead());
    std::memcpy(dest.data(), block_.get() + taken_, n);
    taken_ += n;
    return n;
  }
  if (read_ahead_ > 0 && !block_) {
    // Without memory for the block the file is read exactly, as a pipe is.
    block_.reset(new (std::nothrow) uint8_t[read_ahead_]);
    if (!block_) read_ahead_ = 0;
  }
  if (read_ahead_ == 0) return file_.read_some(dest);
  // The caller's memory first, so a large read lands where it belongs, and
  // the block behind it; the end of the file comes with the block empty,
  // so nothing is ahead at the clean end.
  const std::span<uint8_t> parts[] = {dest, {block_.get(), read_ahead_}};
  QLX_ASSIGN_OR_RETURN(const size_t n, file_.read_some(std::span<const std::span<uint8_t>>(parts)));
  taken_ = 0;
  filled_ = n > dest.size() ? n - dest.size() : 0;
  return std::min(n, dest.size());
}

std::optional<uint64_t> FileByteSource::remaining() const {
  struct stat st;
  if (::fstat(file_.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const off_t at = ::lseek(file_.fd(), 0, SEEK_CUR);
  if (at < 0 || at > st.st_size) return std::nullopt;
  return static_cast<uint64_t>(st.st_size - at) + ahead();
}

BytesSource BytesSource::owning(std::vector<uint8_t> bytes) {
  auto held = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  return BytesSource(std::span<const uint8_t>(*held), held);
}

Result<size_t, IoError> BytesSource::read(std::span<uint8_t> dest) {
  const size_t n = std::min(dest.size(), bytes_.size() - position_);
  if (n > 0) std::memcpy(dest.data(), bytes_.data() + position_, n);
  position_ += n;
  return n;
}

}  // namespace quilix::io
