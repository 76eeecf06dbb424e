/*
 * Out-of-line parts of the two sinks: making a file sink by path, and the shared buffer's
 * all-or-nothing append, its copying read of the contents and its poison query. Append and
 * contents both take the Guard, so an exception escaping while the lock is held marks the buffer
 * poisoned.
 */
#include "io/sink.h"

#include <algorithm>
#include <cerrno>
#include <exception>

namespace quilix::io {

Result<FileSink, IoError> FileSink::create(std::string_view path) {
  QLX_ASSIGN_OR_RETURN(PosixFile file, PosixFile::create(path));
  return FileSink(std::move(file));
}

Result<void, IoError> SharedStreamBuffer::append(std::span<const ConstBytes> parts) {
  Guard guard(*this);
  if (poisoned_) return poisoned_error();
  size_t total = bytes_.size();
  for (const ConstBytes& part : parts) {
    // Sizes are summed against max_size before anything changes, so total never wraps, and a part
    // too large for what remains fails with ENOMEM and leaves the buffer untouched.
    if (part.size() > bytes_.max_size() - total) return IoError::from_errno(ENOMEM, "write", {});
    total += part.size();
  }
  // Room for everything first, so the copies below cannot fail half-way
  // and a refused append leaves the stream as it was.
  try {
    // Growing to at least double the capacity keeps a long run of small appends amortised.
    if (total > bytes_.capacity()) bytes_.reserve(std::max(total, bytes_.capacity() * 2));
  } catch (const std::exception&) {
    return IoError::from_errno(ENOMEM, "write", {});
  }
  for (const ConstBytes& part : parts) bytes_.insert(bytes_.end(), part.begin(), part.end());
  return {};
}

Result<std::vector<uint8_t>, IoError> SharedStreamBuffer::contents() const {
  std::vector<uint8_t> out;
  bool copied = false;
  QLX_TRY(visit([&](std::span<const uint8_t> bytes) {
    // The allocation failure is caught inside the visitor, so it never unwinds through the Guard:
    // a mere shortage of memory fails this read without poisoning the buffer.
    try {
      out.assign(bytes.begin(), bytes.end());
      copied = true;
    } catch (const std::exception&) {
    }
  }));
  if (!copied) return IoError::from_errno(ENOMEM, "read", {});
  return out;
}

bool SharedStreamBuffer::poisoned() const {
  // Only the flag is read here, under the same mutex the Guard takes.
  std::lock_guard lock(mutex_);
  return poisoned_;
}

}  // namespace quilix::io
