// The two sinks every writer writes into: a file the sink owns (a regular
// file, a pipe, a socket), and memory shared with whoever reads the bytes
// back (a stream writer object's getvalue, a test), before or after the
// sink is gone.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "io/error.h"
#include "io/posix_file.h"
#include "io/write_sink.h"

namespace quilix::io {

// A file created (or truncated) by path, or one the caller opened and hands
// over; closed by close(), or without a word when the sink is released.
class FileSink final : public WriteSink {
 public:
  static Result<FileSink, IoError> create(std::string_view path);
  explicit FileSink(PosixFile file) : file_(std::move(file)) {}

  Result<void, IoError> write_all(std::span<const ConstBytes> parts) override {
    return file_.write_all(parts);
  }
  // Every write has already been handed to the system.
  Result<void, IoError> flush() override { return {}; }
  Result<void, IoError> close() override { return file_.close(); }

  PosixFile& file() { return file_; }

 private:
  PosixFile file_;
};

// A growable byte array behind a lock, shared between the sink that appends
// to it and the object that reads the stream back, before or after the sink
// is gone. A fault that escapes while the lock is held leaves the bytes in
// an unknown state: from then on the buffer is poisoned, and every append
// and every read of the contents fails with "stream buffer poisoned" rather
// than passing off what it holds as the stream.
class SharedStreamBuffer {
 public:
  static constexpr const char* kPoisonedText = "stream buffer poisoned";

  // Appends every part, in order, or nothing: a part that cannot be stored
  // leaves the buffer as it was.
  Result<void, IoError> append(std::span<const ConstBytes> parts);

  // Calls visit(std::span<const uint8_t>) with the whole stream so far,
  // under the lock; the span is valid only during the call. An exception
  // escaping `visit` poisons the buffer and propagates.
  template <class F>
  Result<void, IoError> visit(F&& visit) const {
    Guard guard(*this);
    if (poisoned_) return poisoned_error();
    std::forward<F>(visit)(std::span<const uint8_t>(bytes_));
    return {};
  }
  // A copy of the stream so far.
  Result<std::vector<uint8_t>, IoError> contents() const;

  bool poisoned() const;

 private:
  // Holds the lock; marks the buffer poisoned when it is released by an
  // exception unwinding through it.
  class Guard {
   public:
    explicit Guard(const SharedStreamBuffer& buffer)
        : buffer_(buffer), lock_(buffer.mutex_), unwinding_(std::uncaught_exceptions()) {}
    ~Guard() {
      if (std::uncaught_exceptions() > unwinding_) buffer_.poisoned_ = true;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    const SharedStreamBuffer& buffer_;
    std::unique_lock<std::mutex> lock_;
    int unwinding_;
  };

  static IoError poisoned_error() { return IoError::other(kPoisonedText); }

  mutable std::mutex mutex_;
  std::vector<uint8_t> bytes_;
  mutable bool poisoned_ = false;
};

// Appends to a shared buffer, every part taken at once; a sink made without
// one starts its own.
class MemorySink final : public WriteSink {
 public:
  MemorySink() : MemorySink(std::make_shared<SharedStreamBuffer>()) {}
  explicit MemorySink(std::shared_ptr<SharedStreamBuffer> buffer) : buffer_(std::move(buffer)) {}

  Result<void, IoError> write_all(std::span<const ConstBytes> parts) override {
    return buffer_->append(parts);
  }
  Result<void, IoError> flush() override { return {}; }
  // The buffer stays shared until the sink is released.
  Result<void, IoError> close() override { return {}; }

  const std::shared_ptr<SharedStreamBuffer>& buffer() const { return buffer_; }
  // A copy of everything written so far.
  Result<std::vector<uint8_t>, IoError> bytes() const { return buffer_->contents(); }

 private:
  std::shared_ptr<SharedStreamBuffer> buffer_;
};

}  // namespace quilix::io
