// Where a reader's bytes come from: bytes at known positions. Readers are
// written once against ReadSource; the file version runs on the Runtime, the
// memory version serves tests and fuzz targets.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "io/error.h"
#include "io/posix_file.h"
#include "io/runtime.h"

namespace quilix::io {

// One positioned read of a batch: fill `dest` with the bytes at `offset`.
struct ReadRequest {
  uint64_t offset;
  std::span<uint8_t> dest;
};

// One positioned read into several destinations: consecutive bytes from
// `offset` fill the parts in order.
struct GatherRequest {
  uint64_t offset;
  std::span<const std::span<uint8_t>> parts;
};

// Bytes at known positions, of a length fixed when the source was opened.
class ReadSource {
 public:
  virtual ~ReadSource() = default;
  // The length of the input; no read reaches past it.
  virtual uint64_t size() const = 0;
  // Fills `out` from `offset`; a range beyond size() is IoError::unexpected_eof.
  virtual Result<void, IoError> read_at(uint64_t offset, std::span<uint8_t> out) = 0;
  // Fills every request. The source alone decides how many threads do the
  // work; the requests may complete in any order, and after a failure the
  // contents of every destination are unspecified.
  virtual Result<void, IoError> read_many(std::span<const ReadRequest> requests);
  // The same for gathering requests.
  virtual Result<void, IoError> read_gather(std::span<const GatherRequest> requests);
};

// Borrowed bytes in memory; they must outlive the source.
class MemorySource final : public ReadSource {
 public:
  explicit MemorySource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  uint64_t size() const override { return bytes_.size(); }
  Result<void, IoError> read_at(uint64_t offset, std::span<uint8_t> out) override;

 private:
  std::span<const uint8_t> bytes_;
};

// An open file whose length is taken when the source is made. Large batches
// are split into chunks read in parallel on the runtime's workers.
class FileSource final : public ReadSource {
 public:
  // Batches smaller than this stay on the calling thread: starting workers
  // would cost more than it saves.
  static constexpr uint64_t kParallelThreshold = uint64_t{8} << 20;
  // Or this many requests: then the system calls, not the bytes, cost.
  static constexpr size_t kParallelRequests = 64;
  static constexpr uint64_t kChunk = uint64_t{4} << 20;

  static Result<FileSource, IoError> open(std::string_view path, const Runtime& runtime);
  FileSource(PosixFile file, uint64_t size, const Runtime& runtime)
      : file_(std::move(file)), size_(size), runtime_(&runtime) {}

  uint64_t size() const override { return size_; }
  Result<void, IoError> read_at(uint64_t offset, std::span<uint8_t> out) override;
  Result<void, IoError> read_many(std::span<const ReadRequest> requests) override;
  Result<void, IoError> read_gather(std::span<const GatherRequest> requests) override;

 private:
  // Runs job(0) .. job(count - 1) on the calling thread, or in runs on the
  // runtime's workers when there is enough to share; the first failure
  // stops what has not started.
  Result<void, IoError> run_jobs(size_t count, uint64_t total, const std::function<uint64_t(size_t)>& bytes,
                                 const std::function<Result<void, IoError>(size_t)>& job);

  PosixFile file_;
  uint64_t size_;
  const Runtime* runtime_;
};

}  // namespace quilix::io
