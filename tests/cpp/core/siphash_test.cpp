#include "core/siphash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace quilix {
namespace {

// Expected digests come from an independent Python implementation written
// from the published SipHash algorithm (c = 1, d = 3, k0 = k1 = 0), whose
// results also match CPython's own hash(bytes) under PYTHONHASHSEED=0 (that
// interpreter hashes bytes with SipHash-1-3 and zero keys in that mode):
//
//   M = (1 << 64) - 1
//   rotl = lambda x, b: ((x << b) | (x >> (64 - b))) & M
//   def rnd(v0, v1, v2, v3):
//       v0 = (v0 + v1) & M; v1 = rotl(v1, 13) ^ v0; v0 = rotl(v0, 32)
//       v2 = (v2 + v3) & M; v3 = rotl(v3, 16) ^ v2
//       v0 = (v0 + v3) & M; v3 = rotl(v3, 21) ^ v0
//       v2 = (v2 + v1) & M; v1 = rotl(v1, 17) ^ v2; v2 = rotl(v2, 32)
//       return v0, v1, v2, v3
//   def siphash13(data):
//       v = [0x736f6d6570736575, 0x646f72616e646f6d,
//            0x6c7967656e657261, 0x7465646279746573]
//       n = len(data) // 8 * 8
//       for i in range(0, n, 8):
//           m = int.from_bytes(data[i:i + 8], "little")
//           v[3] ^= m; v = list(rnd(*v)); v[0] ^= m
//       b = ((len(data) & 0xFF) << 56) | int.from_bytes(data[n:], "little")
//       v[3] ^= b; v = list(rnd(*v)); v[0] ^= b; v[2] ^= 0xFF
//       for _ in range(3): v = list(rnd(*v))
//       return v[0] ^ v[1] ^ v[2] ^ v[3]
//
// The inputs are the bytes 0, 1, ..., n-1 for lengths around the 8-byte word
// boundaries.

std::vector<uint8_t> counting_bytes(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i);
  return v;
}

TEST(FieldHasher, KnownDigests) {
  struct Case {
    size_t length;
    uint64_t digest;
  };
  const Case cases[] = {
      {0, 0xD1FBA762150C532CULL},  {1, 0x68A914128E01E473ULL},  {7, 0x2F098AB0C751325AULL},
      {8, 0xEAD411E67EBE2EEAULL},  {9, 0x75927F9D95124362ULL},  {15, 0xF30EB725BB91C9EAULL},
      {16, 0x8972188433A5C5B7ULL}, {17, 0x4883C49A2C009C1DULL}, {63, 0x385D3E39E5F37359ULL},
      {64, 0x75E05FD5BBC870C6ULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    FieldHasher h;
    h.raw(counting_bytes(c.length));
    EXPECT_EQ(h.digest(), c.digest);
  }
  FieldHasher abc;
  abc.raw(std::vector<uint8_t>{'a', 'b', 'c'});
  EXPECT_EQ(abc.digest(), 0xC03BC3A0042630F2ULL);
}

TEST(FieldHasher, SplittingTheInputDoesNotChangeTheDigest) {
  const auto data = counting_bytes(64);
  for (size_t cut = 0; cut <= data.size(); ++cut) {
    SCOPED_TRACE(cut);
    FieldHasher h;
    h.raw(std::span(data).first(cut));
    h.raw(std::span(data).subspan(cut));
    EXPECT_EQ(h.digest(), 0x75E05FD5BBC870C6ULL);
  }
  // One byte at a time, and a digest taken halfway leaves the stream intact.
  FieldHasher h;
  for (size_t i = 0; i < data.size(); ++i) {
    h.u8(data[i]);
    if (i == 20) (void)h.digest();
  }
  EXPECT_EQ(h.digest(), 0x75E05FD5BBC870C6ULL);
}

// Keyed: the reference above with k0 and k1 mixed into the initial state
// (v0 ^= k0, v1 ^= k1, v2 ^= k0, v3 ^= k1), under the key bytes 0..15.
TEST(FieldHasher, KeyedDigests) {
  const uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0F0E0D0C0B0A0908ULL;
  struct Case {
    size_t length;
    uint64_t digest;
  };
  const Case cases[] = {{0, 0xABAC0158050FC4DCULL}, {15, 0xD320D86D2A519956ULL},
                        {16, 0xCC4FDD1A7D908B66ULL}, {64, 0xF17997EC4B4A6065ULL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    FieldHasher h(k0, k1);
    h.raw(counting_bytes(c.length));
    EXPECT_EQ(h.digest(), c.digest);
  }
  FieldHasher zero(0, 0);
  zero.raw(counting_bytes(16));
  EXPECT_EQ(zero.digest(), 0x8972188433A5C5B7ULL);
}

// The field encodings: u64 3; u32 0x01020304; presence of an optional;
// u8 0xF2; the list [5, -1] of 64-bit signed integers; the byte string "xy".
// The reference digest is over the 55-byte stream
//   struct.pack("<QIQB", 3, 0x01020304, 1, 0xF2) + struct.pack("<Qqq", 2, 5, -1)
//   + struct.pack("<Q", 2) + b"xy"
TEST(FieldHasher, FieldsAreFedLittleEndianAtTheirWidths) {
  FieldHasher h;
  h.u64(3).u32(0x01020304).presence(true).u8(0xF2);
  h.list(std::vector<int64_t>{5, -1});
  h.byte_string(std::vector<uint8_t>{'x', 'y'});
  EXPECT_EQ(h.digest(), 0x51B58F3045D0F5E3ULL);

  // The same stream written out byte by byte.
  std::vector<uint8_t> bytes = {3, 0, 0, 0, 0, 0, 0, 0, 4, 3, 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0xF2,
                                2, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 8; ++i) bytes.push_back(0xFF);
  for (int b : {2, 0, 0, 0, 0, 0, 0, 0, int{'x'}, int{'y'}}) bytes.push_back(static_cast<uint8_t>(b));
  ASSERT_EQ(bytes.size(), 55u);
  FieldHasher r;
  r.raw(bytes);
  EXPECT_EQ(r.digest(), h.digest());
}

TEST(FieldHasher, EncodingsThatMustDiffer) {
  // Each pair differs only in how a field is framed; a hasher that dropped
  // the framing would collide.
  auto digest = [](auto feed) {
    FieldHasher h;
    feed(h);
    return h.digest();
  };
  EXPECT_NE(digest([](FieldHasher& h) { h.presence(false); }),
            digest([](FieldHasher& h) { h.presence(true).u32(0); }));
  EXPECT_NE(digest([](FieldHasher& h) { h.list(std::vector<uint32_t>{}); }),
            digest([](FieldHasher& h) { h.list(std::vector<uint32_t>{0}); }));
  EXPECT_NE(digest([](FieldHasher& h) { h.u32(7); }), digest([](FieldHasher& h) { h.u64(7); }));
  // An enumeration is exactly its index as eight bytes.
  EXPECT_EQ(digest([](FieldHasher& h) { h.enumeration(2); }),
            digest([](FieldHasher& h) { h.u64(2); }));
}

}  // namespace
}  // namespace quilix
