/*
 * Tests for TensorDescriptor::encode. A default Parts assembles the 53-byte float32 vector, which
 * is checked byte for byte, and later tests fix where flags, tags and sections land by reading
 * bytes at computed offsets. The final test passes each sample record through encode, decode and a
 * second encode, tying the length word and descriptor_internal::encoded_size to the real output
 * size.
 */
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/descriptor/descriptor.h"
#include "core/descriptor/descriptor_internal.h"
#include "descriptor_test_util.h"

namespace quilix {
namespace {

using testing::Bytes;
using testing::cpu_buffer;
using testing::int4_type;
using testing::Parts;
using testing::take;
using testing::sample_records;
using testing::Wire;

Bytes encode(const TensorDescriptor& d) { return take(d.encode()); }

// Reads bytes 6-9 least significant first. Byte 9 is widened to uint32_t before the 24-bit shift
// so a high byte does not pass through signed int.
uint32_t length_field(const Bytes& b) {
  return static_cast<uint32_t>(b[6] | b[7] << 8 | b[8] << 16 | static_cast<uint32_t>(b[9]) << 24);
}

TEST(DescriptorEncode, Float32VectorIs53Bytes) {
  const auto d = take(Parts{}.assemble());
  const Bytes expected = {
      0x51, 0x4C, 0x49, 0x58,  // magic
      0x01, 0x00,              // version 1.0
      53,   0,    0,    0,     // descriptor_length
      0,    0,    0,    0,     // flags
      0x03, 0x01,              // float32, row-major
      1,    0,    0,    0,     // rank
      4,    0,    0,    0,    0, 0, 0, 0,  // shape [4]
      0,    0,    0,    0,    0, 0, 0, 0,  // byte_offset
      1,                                   // buffer_count
      16,   0,    0,    0,    0, 0, 0, 0,  // byte_size
      64,   0,    0,    0,                 // alignment
      0x00, 0x00, 0x00, 0x00,              // cpu, producer_synced, standard, reserved
  };
  EXPECT_EQ(encode(d), expected);
}

TEST(DescriptorEncode, ExtensionTypeWritesItsRawTagAndFlag) {
  Parts p;
  p.element_type = ElementType::extension(0xF5);
  p.extension_type = int4_type();
  const Bytes b = encode(take(p.assemble()));
  // 73 = 53 + the 20-byte extension-type section. Byte 10 is the low flag byte and byte 14 is the
  // type tag.
  ASSERT_EQ(b.size(), 73u);
  EXPECT_EQ(b[14], 0xF5);
  EXPECT_EQ(b[10], HAS_EXTENSION_TYPE);
}

TEST(DescriptorEncode, StatisticsComeBeforeTheExtensionType) {
  Parts p;
  p.element_type = ElementType::extension(0xF0);
  p.extension_type = int4_type();
  Statistics s;
  s.computed_mask = 0x21;
  s.nnz = 7;
  s.has_inf = true;
  p.statistics = s;
  const Bytes b = encode(take(p.assemble()));
  // Statistics occupy 72 bytes from offset 53, so the extension type starts at 53 + 72 = 125.
  ASSERT_EQ(b.size(), 53u + 72 + 20);
  EXPECT_EQ(b[10], HAS_STATISTICS | HAS_EXTENSION_TYPE);
  EXPECT_EQ(b[53], 0x21);      // statistics computed_mask
  EXPECT_EQ(b[53 + 8], 7);     // nnz
  EXPECT_EQ(b[53 + 67], 1);    // has_inf
  EXPECT_EQ(b[125], 4);        // extension type bit_width
  EXPECT_EQ(b[125 + 4], 2);    // packing_factor
  EXPECT_EQ(b[125 + 17], 1);   // has_inf
}

TEST(DescriptorEncode, LaterMinorVersionReencodesWithItsExactLength) {
  Wire w;
  w.minor = 1;
  w.length = 61;
  w.trailing = Bytes(8, 0xEE);
  // Decoding keeps minor 1 but drops the 8 uninterpreted bytes inside the declared 61, so
  // re-encoding writes 53.
  const auto d = take(TensorDescriptor::decode(w.build()));
  const Bytes b = encode(d);
  EXPECT_EQ(b.size(), 53u);
  EXPECT_EQ(length_field(b), 53u);
  EXPECT_EQ(b[5], 1);
}

TEST(DescriptorEncode, SectionsInWireOrder) {
  Parts p;
  p.shape = {2};
  p.buffers = {cpu_buffer(), cpu_buffer()};
  p.quantization = Bytes{0xAA, 0xBB};  // kept raw on a row-major tensor
  p.shard = take(Shard::create({6}, {4}));
  const Bytes b = encode(take(p.assemble()));
  EXPECT_EQ(b[10], HAS_QUANTIZATION | HAS_SHARD);
  // Sections start after buffer_count at 36 and two 16-byte rows: 37 + 32 = 69. The quantization
  // size word 2 comes before its bytes, followed by the shard's parent extent and offset, 8 bytes
  // each.
  const size_t q = 37 + 32;
  EXPECT_EQ(Bytes(b.begin() + q, b.begin() + q + 6), (Bytes{2, 0, 0, 0, 0xAA, 0xBB}));
  EXPECT_EQ(b[q + 6], 6);      // parent_shape[0]
  EXPECT_EQ(b[q + 6 + 8], 4);  // shard_offset[0]
  EXPECT_EQ(b.size(), q + 6 + 16);
}

TEST(DescriptorEncode, RoundTrips) {
  for (const auto& [name, record] : sample_records()) {
    SCOPED_TRACE(name);
    // Each record must survive the round trip exactly: the decoded value compares equal, and a
    // second encode reproduces the same bytes.
    const Bytes bytes = encode(record);
    EXPECT_EQ(length_field(bytes), bytes.size());
    EXPECT_EQ(descriptor_internal::encoded_size(record), bytes.size());
    const auto decoded = take(TensorDescriptor::decode(bytes));
    EXPECT_TRUE(decoded == record);
    EXPECT_EQ(encode(decoded), bytes);
  }
}

}  // namespace
}  // namespace quilix
