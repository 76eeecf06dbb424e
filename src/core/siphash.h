// SipHash-1-3 under two zero keys, fed field by field. The value classes hash
// through this so that a hash is the same in every process and run, which
// Python's own (randomised) hashing of their fields would not give. A check
// that needs values its input cannot predict keys it with secret keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ranges>
#include <span>
#include <type_traits>

namespace quilix {

// Incremental SipHash-1-3 over a stream of fixed-width fields. Every integer
// is fed little-endian at its own width; an enumeration as an 8-byte index;
// an optional value as an 8-byte presence word (0 or 1) followed by the value
// only when present; a list as its 8-byte element count followed by its
// elements; a byte string as its 8-byte length followed by its bytes.
class FieldHasher {
 public:
  FieldHasher();
  // Keyed with k0 and k1; FieldHasher() is FieldHasher(0, 0).
  FieldHasher(uint64_t k0, uint64_t k1);

  // Raw bytes, no length in front.
  FieldHasher& raw(std::span<const uint8_t> bytes);

  FieldHasher& u8(uint8_t v) { return raw(std::span<const uint8_t>(&v, 1)); }
  FieldHasher& u16(uint16_t v) { return integer(v); }
  FieldHasher& u32(uint32_t v) { return integer(v); }
  FieldHasher& u64(uint64_t v) { return integer(v); }
  FieldHasher& i32(int32_t v) { return integer(v); }
  FieldHasher& i64(int64_t v) { return integer(v); }
  FieldHasher& boolean(bool v) { return u8(v ? 1 : 0); }

  FieldHasher& enumeration(uint64_t index) { return u64(index); }
  FieldHasher& presence(bool present) { return u64(present ? 1 : 0); }
  FieldHasher& length(size_t n) { return u64(static_cast<uint64_t>(n)); }

  // An integer of any width, little-endian.
  template <class T>
    requires std::is_integral_v<T>
  FieldHasher& integer(T v) {
    using U = std::make_unsigned_t<T>;
    U u = static_cast<U>(v);
    uint8_t bytes[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<uint8_t>(u >> (8 * i));
    return raw(bytes);
  }

  // The count, then each element at the element type's width.
  template <std::ranges::sized_range R>
    requires std::is_integral_v<std::ranges::range_value_t<R>>
  FieldHasher& list(const R& items) {
    length(std::ranges::size(items));
    for (auto v : items) integer(v);
    return *this;
  }

  // The length, then the bytes.
  FieldHasher& byte_string(std::span<const uint8_t> bytes) {
    length(bytes.size());
    return raw(bytes);
  }

  // The SipHash-1-3 digest of everything fed so far. The hasher is left
  // as it was, so more fields may follow.
  uint64_t digest() const;

 private:
  void compress(uint64_t m);

  uint64_t v_[4];
  uint64_t tail_ = 0;      // pending bytes of an incomplete word, little-endian
  size_t tail_bytes_ = 0;  // 0..7
  uint64_t total_ = 0;     // bytes fed, only its low byte enters the digest
};

}  // namespace quilix
