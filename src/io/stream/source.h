// Sequential byte sources for the stream reader: a file or descriptor (a
// regular file, a pipe, a socket), and bytes in memory read in place. A read
// delivers what the source has now, up to the room given, and never more:
// over a pipe an item is complete as soon as its own last byte arrives, and
// nothing behind it is taken from the transport early. Only a regular file,
// where nothing waits and what was taken can be given back, is read ahead.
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
//
// A regular file is read ahead, a block at a time, so that a stream of small
// frames costs a system call per block rather than several per frame. The
// block is the source's own: items are still read into storage of their
// exact size, and a read larger than what the block holds takes the rest
// straight from the file into the caller's memory, the block filling behind
// it in the same call. A descriptor shares its position with every copy of
// it, so the bytes read ahead and not handed out are given back (the
// position moved back over them) when the source is released; until then
// the position may stand up to a block further on. A pipe, a socket or a
// terminal is read exactly: what lies beyond the stream is someone else's,
// and nothing there can be given back.
class FileByteSource final : public ByteSource {
 public:
  // Enough that the system call per block is lost in the cost of copying
  // it, and bounded: it is memory a reader holds beside its item, how far a
  // caller's descriptor may run ahead while it reads, and, since a block
  // may end inside a large buffer, as much of that buffer as is copied
  // twice. Larger blocks lose on both counts (stream_bench's
  // BM_ReadFileBlock): 1 MiB reads 8 MiB frames about a tenth slower than
  // reading exactly, and small frames no faster, the block no longer
  // staying in the cache between the read and the copies out of it.
  static constexpr size_t kReadAhead = size_t{256} << 10;

  static Result<FileByteSource, IoError> open(std::string_view path);
  // `read_ahead`: the block size for a regular file; 0 reads exactly.
  explicit FileByteSource(PosixFile file, size_t read_ahead = kReadAhead);
  FileByteSource(FileByteSource&& other) noexcept;
  FileByteSource& operator=(FileByteSource&&) = delete;
  ~FileByteSource() override;

  Result<size_t, IoError> read(std::span<uint8_t> dest) override;
  // What a regular file holds past the last byte handed out; a pipe or a
  // socket cannot say.
  std::optional<uint64_t> remaining() const override;

 private:
  size_t ahead() const { return filled_ - taken_; }

  PosixFile file_;
  // The block's size; 0 while the source reads exactly.
  size_t read_ahead_ = 0;
  // Allocated at the first read: a reader that is never used costs nothing.
  std::unique_ptr<uint8_t[]> block_;
  // block_[taken_, filled_) has been read from the file and not handed out.
  size_t taken_ = 0;
  size_t filled_ = 0;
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
