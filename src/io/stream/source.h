// Sequential byte sources for the stream reader: a file or descriptor (a
// regular file, a pipe, a socket), and bytes in memory read in place. A read
// delivers what the source has now, up to the room given, and never more:
// over a pipe an item is complete as soon as its own last byte arrives, and
// nothing behind it is taken from the transport early.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "io/error.h"
#include "io/posix_file.h"

namespace quilix::io {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to dest.size() bytes into `dest`: how many arrived, 0 only at the
  // end of the input (or for an empty `dest`).
  virtual Result<size_t, IoError> read(std::span<uint8_t> dest) = 0;
  // Bytes the source can certainly still supply, when it knows: the reader
  // reserves storage for a declared size only as far as this vouches.
  virtual std::optional<uint64_t> remaining() const { return std::nullopt; }
};

// A file opened by path, or a descriptor taken over from the caller.
class FileByteSource final : public ByteSource {
 public:
  static Result<FileByteSource, IoError> open(std::string_view path);
  explicit FileByteSource(PosixFile file) : file_(std::move(file)) {}

  Result<size_t, IoError> read(std::span<uint8_t> dest) override { return file_.read_some(dest); }
  // What a regular file holds past the current position; a pipe or a
  // socket cannot say.
  std::optional<uint64_t> remaining() const override;

  PosixFile& file() { return file_; }

 private:
  PosixFile file_;
};

// An immutable byte string read where it lies. `owner` keeps the bytes
// alive for as long as the source exists (for example a reference to the
// object that holds them); it may be empty when the caller guarantees that.
class BytesSource final : public ByteSource {
 public:
  explicit BytesSource(std::span<const uint8_t> bytes, std::shared_ptr<const void> owner = {})
      : bytes_(bytes), owner_(std::move(owner)) {}
  // A source that owns its bytes.
  static BytesSource owning(std::vector<uint8_t> bytes);

  Result<size_t, IoError> read(std::span<uint8_t> dest) override;
  std::optional<uint64_t> remaining() const override { return bytes_.size() - position_; }

 private:
  std::span<const uint8_t> bytes_;
  std::shared_ptr<const void> owner_;
  size_t position_ = 0;
};

}  // namespace quilix::io
