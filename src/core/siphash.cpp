/*
 * Computes FieldHasher's incremental SipHash-1-3. raw() packs bytes into tail_ and, at every
 * eighth byte, compress() runs one round on v_. digest() works on a copy, so feeding may go on
 * afterwards: it folds in the pending tail and the length byte, then runs three more rounds.
 */
#include "core/siphash.h"

#include <bit>

namespace quilix {
namespace {

struct State {
  uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

// The initial state before the keys are mixed in.
constexpr uint64_t kInit[4] = {0x736f6d6570736575ULL, 0x646f72616e646f6dULL,
                               0x6c7967656e657261ULL, 0x7465646279746573ULL};

}  // namespace

FieldHasher::FieldHasher() : FieldHasher(0, 0) {}

FieldHasher::FieldHasher(uint64_t k0, uint64_t k1)
    : v_{kInit[0] ^ k0, kInit[1] ^ k1, kInit[2] ^ k0, kInit[3] ^ k1} {}

void FieldHasher::compress(uint64_t m) {
  State s{v_[0], v_[1], v_[2], v_[3]};
  s.v3 ^= m;
  s.round();  // one compression round: the "1" of SipHash-1-3
  s.v0 ^= m;
  v_[0] = s.v0;
  v_[1] = s.v1;
  v_[2] = s.v2;
  v_[3] = s.v3;
}

FieldHasher& FieldHasher::raw(std::span<const uint8_t> bytes) {
  total_ += bytes.size();
  for (uint8_t b : bytes) {
    // Byte k of the pending word lands in bits 8k to 8k+7, so bytes 01 02 give tail_ 0x0201.
    tail_ |= static_cast<uint64_t>(b) << (8 * tail_bytes_);
    if (++tail_bytes_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_bytes_ = 0;
    }
  }
  return *this;
}

uint64_t FieldHasher::digest() const {
  // The tail holds at most seven bytes, because eight always compress, so the top byte is free for
  // the length modulo 256. For example, ten bytes fed leave two in the tail and 0x0A on top.
  uint64_t last = tail_ | ((total_ & 0xFF) << 56);
  State s{v_[0], v_[1], v_[2], v_[3]};
  s.v3 ^= last;
  s.round();
  s.v0 ^= last;
  s.v2 ^= 0xFF;
  for (int i = 0; i < 3; ++i) s.round();  // three finalisation rounds
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace quilix
