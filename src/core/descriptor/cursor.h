// Bounds-checked little-endian reader over untrusted descriptor bytes, and
// the matching writer. Every decoder of the format core reads through Cursor,
// so truncation is reported the same way everywhere.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "core/result.h"

namespace quilix {

// A little-endian field at `at`; the caller has checked that it is present.
template <class T>
T load_le(std::span<const uint8_t> b, size_t at) {
  T v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, b.data() + at, sizeof v);  // one load; the byte loop is not always merged
  } else {
    for (size_t i = 0; i < sizeof v; ++i)
      v = static_cast<T>(v | static_cast<T>(static_cast<T>(b[at + i]) << (8 * i)));
  }
  return v;
}

class Cursor {
 public:
  Cursor(std::span<const uint8_t> data, size_t limit, size_t position = 0)
      : data_(data), limit_(limit < data.size() ? limit : data.size()), pos_(position) {}
  explicit Cursor(std::span<const uint8_t> data) : Cursor(data, data.size()) {}

  size_t position() const { return pos_; }
  size_t limit() const { return limit_; }
  size_t remaining() const { return pos_ < limit_ ? limit_ - pos_ : 0; }

  Result<uint8_t> read_u8() { return read_le<uint8_t>(); }
  Result<uint16_t> read_u16() { return read_le<uint16_t>(); }
  Result<uint32_t> read_u32() { return read_le<uint32_t>(); }
  Result<uint64_t> read_u64() { return read_le<uint64_t>(); }

  // A view into the input; the caller copies if it keeps the bytes.
  Result<std::span<const uint8_t>> read_bytes(size_t n) {
    QLX_TRY(check(n));
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

  // Fails with the truncation error unless n more bytes fit before the limit.
  Status check(size_t n) const {
    if (n > remaining()) [[unlikely]]
      return truncated(n);
    return {};
  }

 private:
  CoreError truncated(size_t n) const {
    return CoreError::DescriptorTruncated(pos_, n, remaining());
  }

  template <class T>
  Result<T> read_le() {
    if (sizeof(T) > remaining()) [[unlikely]]
      return truncated(sizeof(T));
    const T v = load_le<T>(data_, pos_);
    pos_ += sizeof(T);
    return v;
  }

  std::span<const uint8_t> data_;
  size_t limit_;
  size_t pos_;
};

// Appends little-endian fixed-width fields to a growing byte string.
class ByteWriter {
 public:
  explicit ByteWriter(size_t reserve = 128) { buf_.reserve(reserve); }

  void u8(uint8_t v) { buf_.push_back(v); }
  void u16(uint16_t v) { le(v); }
  void u32(uint32_t v) { le(v); }
  void u64(uint64_t v) { le(v); }
  void bytes(std::span<const uint8_t> b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
  void zeros(size_t n) { buf_.insert(buf_.end(), n, 0); }
  void patch_u32(size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) buf_[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }

  size_t size() const { return buf_.size(); }
  std::vector<uint8_t>& buffer() { return buf_; }
  std::vector<uint8_t> take() { return std::move(buf_); }

 private:
  template <class T>
  void le(T v) {
    // One resize per field rather than a push_back per byte: the byte loop
    // then compiles to a single store.
    const size_t at = buf_.size();
    buf_.resize(at + sizeof(T));
    for (size_t i = 0; i < sizeof(T); ++i) buf_[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  std::vector<uint8_t> buf_;
};

}  // namespace quilix
