#include "io/stream/source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace quilix::io {

Result<FileByteSource, IoError> FileByteSource::open(std::string_view path) {
  QLX_ASSIGN_OR_RETURN(PosixFile file, PosixFile::open_read(path));
  return FileByteSource(std::move(file));
}

std::optional<uint64_t> FileByteSource::remaining() const {
  struct stat st;
  if (::fstat(file_.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const off_t at = ::lseek(file_.fd(), 0, SEEK_CUR);
  if (at < 0 || at > st.st_size) return std::nullopt;
  return static_cast<uint64_t>(st.st_size - at);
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
