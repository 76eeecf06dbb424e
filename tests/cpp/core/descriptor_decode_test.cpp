/*
 * Tests for TensorDescriptor::decode. They start from a default Wire, which decodes cleanly,
 * change one field, then call build() to serialize it. The byte helpers below spell out optional
 * sections field by field. One table drives a bad value into each checked field and pins the exact
 * CoreError, including the offset, needed size and available size of each truncation, so the
 * expectations also fix the order in which decode checks fields. Other tests cover accepted edge
 * values, a full field readback, the length rules that differ between minor version 0 and later
 * minors, quantization decoding, and agreement of device and memory class across buffer rows.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/descriptor/descriptor.h"
#include "descriptor_test_util.h"

namespace quilix {
namespace {

using testing::Bytes;
using testing::put_le;
using testing::row;
using testing::Wire;

// Takes the bytes by value and shrinks the copy to n. Every use here passes an n below the built
// size, so it models input that ends inside a field.
Bytes cut(Bytes b, size_t n) {
  b.resize(n);
  return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// u32 and u64 write fixed fields of 4 and 8 bytes through put_le; the section helpers below nest
// them, so a section's size is the sum of its parts.
Bytes u32(uint32_t v) {
  Bytes b;
  put_le(b, v, 4);
  return b;
}

Bytes u64(uint64_t v) {
  Bytes b;
  put_le(b, v, 8);
  return b;
}

// Sections as they stand on the wire.
Bytes per_tensor_section() {  // scale 1.0, zero point 0
  // 16 bytes: a 4-byte header word followed by three 4-byte fields, which is why the oversized
  // quantization case reports 16 bytes available.
  return concat({{0x01, 0x01, 0x00, 0x00}, u32(0x3F800000), u32(0), u32(0)});
}
// 20 bytes in all. The scale_index word is the buffer-table index that decode_quantization checks
// against the row count.
Bytes per_channel_section(uint32_t scale_index) {  // symmetric, axis 1
  return concat({{0x02, 0x01, 0x01, 0x00}, u32(1), u32(scale_index), u32(0xFFFFFFFF),
                 {0x03, 0x00, 0x00, 0x00}});
}
// 24 bytes: the same shape as the per-channel section, plus a block_size word ahead of the scale
// index.
Bytes per_block_section(uint32_t block_size, uint32_t scale_index) {  // symmetric, axis 0
  return concat({{0x03, 0x01, 0x01, 0x00}, u32(0), u32(block_size), u32(scale_index),
                 u32(0xFFFFFFFF), {0x03, 0x00, 0x00, 0x00}});
}
// Prefixes the section with its own byte count, so quantization(per_tensor_section()) is 4 + 16 =
// 20 bytes; cases that need a wrong count write the prefix by hand instead.
Bytes quantization(const Bytes& section) { return concat({u32(section.size()), section}); }
// 72 bytes: a mask word, a reserved word, 60 zero bytes and a final word; decode checks the mask
// against its defined bits before it looks at the reserved word.
Bytes statistics(uint32_t mask, uint32_t reserved = 0) {
  return concat({u32(mask), u32(reserved), Bytes(60, 0), u32(0)});
}
// 20-byte extension-type section. The reserved argument lands at byte 10 of the section, and the
// leading word 4 is the bit width that ReadsEveryField reads back.
Bytes ext_type(uint8_t reserved = 0) {  // 4-bit integer type
  return concat({u32(4), {0x02, 0x00, 0x01, 0x00, 0x00, 0x00, reserved, 0x00}, u32(0),
                 {0x00, 0x00, 0x00, 0x00}});
}
// 16-byte member section with the role in byte 0 and a reserved byte in byte 15; roles 0x00 and
// 0x01 are accepted, and 0x02 is refused before the reserved byte is looked at.
Bytes member(uint8_t role, uint8_t reserved = 0) {
  Bytes b(16, 0);
  b[0] = role;
  b[15] = reserved;
  return b;
}
// Only the page size varies; every other field is fixed, so block-paged cases differ only in
// shape, buffer rows and sections.
Bytes block_paged_payload(uint32_t page_size) {
  return concat({u32(page_size), u64(8), u32(0), u32(1), {0x00}, u32(0xFFFFFFFF), {0x00},
                 Bytes(6, 0)});
}
// 8-byte composite-head payload: the rule and op bytes, two zero bytes, then the count word.
Bytes composite_payload(uint8_t rule, uint8_t op, uint32_t count) {
  return concat({{rule, op, 0x00, 0x00}, u32(count)});
}

// Starts from the default Wire, lets the lambda change fields, and returns it unbuilt, so a case
// can still cut the bytes after build().
Wire with(auto&& edit) {
  Wire w;
  edit(w);
  return w;
}

// The name goes to SCOPED_TRACE, so a failing row reports which edit it made.
struct ErrorCase {
  const char* name;
  Bytes input;
  CoreError expected;
};

// Each row changes one thing in otherwise good input, so where a field could fail more than one
// way, the expected error also fixes which check decode reaches first.
TEST(DescriptorDecode, RefusesEachBadField) {
  // 53 bytes. The truncation rows below place the magic, version and length in bytes 0-9, flags at
  // 10-13, the type and layout tags at 14-15, rank at 16-19, the single extent at 20-27,
  // byte_offset at 28-35, buffer_count at 36 and one 16-byte row at 37-52.
  const Bytes good = Wire{}.build();
  const ErrorCase cases[] = {
      {"nine bytes, even with the magic", cut(good, 9), CoreError::DescriptorTruncated(0, 10, 9)},
      {"magic", with([](Wire& w) { w.magic = {0x00, 0x01, 0x02, 0x03}; }).build(),
       CoreError::InvalidMagic({0x00, 0x01, 0x02, 0x03})},
      {"major version 2", with([](Wire& w) { w.major = 2; }).build(),
       CoreError::UnsupportedDescriptorVersion(2, 0)},
      {"length below the header", with([](Wire& w) { w.length = 19; }).build(),
       CoreError::DescriptorTooShort(19)},
      {"flags cut short", cut(with([](Wire& w) { w.length = 20; }).build(), 12),
       CoreError::DescriptorTruncated(10, 4, 2)},
      {"reserved flag bit", with([](Wire& w) { w.flags = 0x20; }).build(),
       CoreError::ReservedDescriptorFlagBitsSet(0x20, 0xFFFFFFE0)},
      {"type tag 0x00", with([](Wire& w) { w.type_tag = 0x00; }).build(),
       CoreError::InvalidTypeTag(0x00)},
      {"type tag 0x47", with([](Wire& w) { w.type_tag = 0x47; }).build(),
       CoreError::ReservedTypeTag(0x47)},
      {"type tag 0x4C", with([](Wire& w) { w.type_tag = 0x4C; }).build(),
       CoreError::UnknownTypeTag(0x4C)},
      {"type tag cut short", cut(good, 14), CoreError::DescriptorTruncated(14, 1, 0)},
      {"rank 65, before any extent",
       with([](Wire& w) {
         // Rank is refused against the maximum of 64 before any extent is read, so the input needs
         // no extents for this error rather than a truncation.
         w.rank = 65;
         w.shape = {};
       }).build(),
       CoreError::RankExceedsMaximum(65, 64)},
      {"second extent cut short", cut(with([](Wire& w) { w.shape = {4, 4}; }).build(), 30),
       CoreError::DescriptorTruncated(28, 8, 2)},
      {"byte_offset cut short", cut(good, 30), CoreError::DescriptorTruncated(28, 8, 2)},
      {"layout tag 0x00", with([](Wire& w) { w.layout_tag = 0x00; }).build(),
       CoreError::InvalidLayoutTag(0x00)},
      {"layout tag 0x0C", with([](Wire& w) { w.layout_tag = 0x0C; }).build(),
       CoreError::ReservedLayoutTag(0x0C)},
      {"layout payload cut short", cut(with([](Wire& w) { w.layout_tag = 0x03; }).build(), 40),
       CoreError::DescriptorTruncated(36, 8, 4)},
      {"layout payload's own check",
       with([](Wire& w) {
         w.layout_tag = 0x09;  // CSF, mode_order [0, 3, 1] at rank 3
         w.shape = {2, 2, 2};
         // One u64, then three mode_order words and 8 zero bytes. The 3 at index 1 is out of range
         // for rank 3, and the payload's own validation surfaces as InvalidLayout carrying its
         // message.
         w.payload = concat({u64(1), u32(0), u32(3), u32(1), Bytes(8, 0)});
       }).build(),
       CoreError::InvalidLayout("csf: mode_order[1]=3 out of range [0, 3)")},
      {"extension-type flag on float32", with([](Wire& w) { w.flags = 0x04; }).build(),
       CoreError::ExtensionTypeFlagMismatch(0x03, true, "not in 0xF0-0xFE")},
      {"extension type without its flag", with([](Wire& w) { w.type_tag = 0xF3; }).build(),
       CoreError::ExtensionTypeFlagMismatch(0xF3, false, "in 0xF0-0xFE")},
      {"buffer_count cut short", cut(good, 36), CoreError::DescriptorTruncated(36, 1, 0)},
      {"no buffers, before any section",
       with([](Wire& w) {
         // With zero rows the table is refused before any section is read; the statistics mask
         // 0xFFFFFFFF would otherwise fail its own check.
         w.rows = {};
         w.flags = HAS_STATISTICS;
         w.sections = statistics(0xFFFFFFFF);
       }).build(),
       CoreError::EmptyBufferTable()},
      {"buffer row cut short", cut(good, 45), CoreError::DescriptorTruncated(45, 4, 0)},
      {"row reserved byte before its device",
       with([](Wire& w) { w.rows = {row(16, 64, 0xFF, 0, 0, 0x01)}; }).build(),
       CoreError::ReservedBytesNonZero("buffer_handle._reserved")},
      {"device 0xFF", with([](Wire& w) { w.rows = {row(16, 64, 0xFF)}; }).build(),
       CoreError::InvalidDeviceTag(0xFF)},
      {"device 0x09", with([](Wire& w) { w.rows = {row(16, 64, 0x09)}; }).build(),
       CoreError::ReservedDeviceTag(0x09)},
      {"sync mode 3 before memory class",
       with([](Wire& w) { w.rows = {row(16, 64, 0x01, 0x03, 0xFF)}; }).build(),
       CoreError::InvalidSyncMode(0x03)},
      {"cpu sync 2 after memory class",
       with([](Wire& w) { w.rows = {row(16, 64, 0x00, 0x02, 0xFF)}; }).build(),
       CoreError::InvalidMemoryClass(0xFF)},
      {"cpu sync 2 after alignment",
       with([](Wire& w) { w.rows = {row(16, 0, 0x00, 0x02)}; }).build(),
       CoreError::AlignmentNotPowerOfTwo(0)},
      {"cpu sync 2", with([](Wire& w) { w.rows = {row(16, 64, 0x00, 0x02)}; }).build(),
       CoreError::InvalidSyncMode(0x02)},
      {"memory class 0x04", with([](Wire& w) { w.rows = {row(16, 64, 0x00, 0x00, 0x04)}; }).build(),
       CoreError::ReservedMemoryClass(0x04)},
      {"alignment below minimum", with([](Wire& w) { w.rows = {row(1, 32)}; }).build(),
       CoreError::AlignmentBelowMinimum(32, 64)},
      {"quantization longer than the input",
       with([](Wire& w) {
         // The hand-written size 100 exceeds the 16 bytes that follow, so the truncation is
         // reported at offset 57, just after the size word at 53.
         w.flags = HAS_QUANTIZATION;
         w.sections = concat({u32(100), per_tensor_section()});
       }).build(),
       CoreError::DescriptorTruncated(57, 100, 16)},
      {"shard out of bounds in dimension 1",
       with([](Wire& w) {
         // Offset 5 plus extent 4 is 9, past parent extent 8 in dimension 1, while dimension 0
         // fits with 0 + 4 <= 8.
         w.shape = {4, 4};
         w.flags = HAS_SHARD;
         w.sections = concat({u64(8), u64(8), u64(0), u64(5)});
       }).build(),
       CoreError::ShardOutOfBounds(1, 5, 4, 8)},
      {"shard cut short",
       cut(with([](Wire& w) {
             // The parent extent fills bytes 53-60, so cutting at 61 leaves none of the shard
             // offset.
             w.flags = HAS_SHARD;
             w.sections = concat({u64(8), u64(0)});
           }).build(),
           61),
       CoreError::DescriptorTruncated(61, 8, 0)},
      {"statistics mask",
       with([](Wire& w) {
         // Mask 0x40 lies outside the defined bits 0x3F, and the mask check wins even though the
         // reserved word is also nonzero. The next case keeps the mask in range to reach the
         // reserved word.
         w.flags = HAS_STATISTICS;
         w.sections = statistics(0x40, 1);
       }).build(),
       CoreError::StatisticsReservedMaskBitsSet(0x40)},
      {"statistics reserved word",
       with([](Wire& w) {
         w.flags = HAS_STATISTICS;
         w.sections = statistics(0x3F, 1);
       }).build(),
       CoreError::ReservedBytesNonZero("statistics._reserved")},
      {"extension-type reserved bytes",
       with([](Wire& w) {
         // The section is read only once the tag is in range and its flag is set, so the single
         // nonzero reserved byte is what fails.
         w.type_tag = 0xF0;
         w.flags = HAS_EXTENSION_TYPE;
         w.sections = ext_type(0x01);
       }).build(),
       CoreError::ReservedBytesNonZero("ext_type._reserved")},
      {"member role 0x02 before its reserved bytes",
       with([](Wire& w) {
         w.flags = HAS_COMPOSITE_MEMBER;
         w.sections = member(0x02, 0x01);
       }).build(),
       CoreError::InvalidMemberRole(0x02)},
      {"member reserved bytes",
       with([](Wire& w) {
         w.flags = HAS_COMPOSITE_MEMBER;
         w.sections = member(0x01, 0x01);
       }).build(),
       CoreError::ReservedBytesNonZero("composite_member._reserved")},
      {"member section on a composite head",
       with([](Wire& w) {
         // Layout 0x0B is a composite head: it may have no rows, and it may not carry a member
         // section even with a valid role.
         w.layout_tag = 0x0B;
         w.payload = composite_payload(0x03, 0x00, 2);
         w.rows = {};
         w.flags = HAS_COMPOSITE_MEMBER;
         w.sections = member(0x00);
       }).build(),
       CoreError::InvalidLayout(
           "composite head MUST NOT carry a Composite Member section (HAS_COMPOSITE_MEMBER)")},
      {"composite head with a buffer",
       with([](Wire& w) {
         // The same kind of head, but it keeps the default single row, and that row count is what
         // is refused.
         w.layout_tag = 0x0B;
         w.payload = composite_payload(0x01, 0x00, 2);
       }).build(),
       CoreError::CompositeHeadHasBuffers(1)},
      {"version 1.0 length four bytes long",
       with([](Wire& w) {
         // Minor version 0 requires the length word to equal the 53 bytes decode consumed, so 57
         // fails even though the four extra bytes are present. The next case fails the same way
         // with the bytes absent.
         w.length = 57;
         w.trailing = Bytes(4, 0);
       }).build(),
       CoreError::DescriptorLengthMismatch(57, 53)},
      {"version 1.0 input shorter than its length", with([](Wire& w) { w.length = 60; }).build(),
       CoreError::DescriptorLengthMismatch(60, 53)},
      {"block-paged with an undecodable section",
       with([](Wire& w) {
         // Unlike a row-major tensor, a block-paged one decodes its quantization section during
         // load, so an unknown scheme tag fails decode itself.
         w.layout_tag = 0x0A;
         w.shape = {8, 2, 4};
         w.payload = block_paged_payload(4);
         w.flags = HAS_QUANTIZATION;
         w.sections = quantization({0x07, 0x01, 0x00});
       }).build(),
       CoreError::UnknownQuantizationSchemeTag(0x07)},
  };
  // Errors are compared by debug_string, so each row pins whatever that string carries, not only
  // the error kind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = TensorDescriptor::decode(c.input);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().debug_string(), c.expected.debug_string());
  }
}

// Checks message() text for the two header errors, separately from the debug_string comparisons in
// the table.
TEST(DescriptorDecode, MessagesOfTheHeaderErrors) {
  auto r = TensorDescriptor::decode(with([](Wire& w) { w.magic = {0, 1, 2, 3}; }).build());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid magic: expected 51 4C 49 58, got [00, 01, 02, 03]");
  r = TensorDescriptor::decode(cut(Wire{}.build(), 9));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "descriptor truncated: need 10 bytes at offset 0, have 9");
}

// Sets every flag so all five sections are present, in the wire order quantization, shard,
// statistics, extension type, member, then checks the decoded value of each.
TEST(DescriptorDecode, ReadsEveryField) {
  const Wire w = with([](Wire& v) {
    v.minor = 0;
    v.type_tag = 0xF5;
    v.layout_tag = 0x03;
    v.shape = {2, 3};
    v.byte_offset = 64;
    // Strides travel as u64, so -1 is written as its two's-complement bit pattern and comes back
    // as int64 -1.
    v.payload = concat({u64(3), u64(static_cast<uint64_t>(-1))});
    // The second row's sync byte 0x02 reads back as ConsumerStream, and the shared memory class
    // 0x02 as Unified. Both rows use device 0x01, which the shared-device rule requires.
    v.rows = {row(64, 128, 0x01, 0x01, 0x02), row(0, 1, 0x01, 0x02, 0x02)};
    v.flags = HAS_QUANTIZATION | HAS_SHARD | HAS_STATISTICS | HAS_EXTENSION_TYPE |
              HAS_COMPOSITE_MEMBER;
    // For rank 2 the shard section is two parent extents then two offsets: parent {4, 3} and
    // offset {2, 0}. Shape {2, 3} fits because 2 + 2 <= 4 and 0 + 3 <= 3.
    v.sections = concat({quantization(per_tensor_section()), u64(4), u64(3), u64(2), u64(0),
                         statistics(0x01), ext_type(), member(0x01)});
  });
  auto d = testing::take(TensorDescriptor::decode(w.build()));
  EXPECT_EQ(d.version_major(), 1);
  EXPECT_EQ(d.element_type(), ElementType::extension(0xF5));
  EXPECT_EQ(d.shape(), (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(d.byte_offset(), 64u);
  ASSERT_EQ(d.layout().kind(), LayoutKind::Strided);
  EXPECT_EQ(d.layout().get_if<StridedLayout>()->strides, (std::vector<int64_t>{3, -1}));
  ASSERT_EQ(d.buffers().size(), 2u);
  EXPECT_EQ(d.buffers()[0].alignment, 128u);
  EXPECT_EQ(d.buffers()[1].sync_mode, SyncMode::ConsumerStream);
  EXPECT_EQ(d.buffers()[1].memory_class, MemoryClass(MemoryClass::Unified));
  // On a strided tensor the quantization section comes back as the raw bytes after its size word.
  EXPECT_EQ(d.quantization(), per_tensor_section());
  ASSERT_TRUE(d.shard().has_value());
  EXPECT_EQ(d.shard()->parent_shape(), (std::vector<uint64_t>{4, 3}));
  EXPECT_EQ(d.shard()->shard_offset(), (std::vector<uint64_t>{2, 0}));
  ASSERT_TRUE(d.statistics().has_value());
  EXPECT_EQ(d.statistics()->computed_mask, 0x01u);
  ASSERT_TRUE(d.extension_type().has_value());
  EXPECT_EQ(d.extension_type()->bit_width(), 4u);
  EXPECT_EQ(d.member_role(), uint8_t{0x01});
}

TEST(DescriptorDecode, AcceptedEdges) {
  struct Case {
    const char* name;
    Bytes input;
  };
  const Case cases[] = {
      {"version 0.0", with([](Wire& w) { w.major = 0; }).build()},
      {"rank 0", with([](Wire& w) { w.shape = {}; }).build()},
      {"a zero and a dynamic extent", with([](Wire& w) { w.shape = {0, DYNAMIC}; }).build()},
      {"version 1.0 with bytes past its length",
       with([](Wire& w) { w.trailing = {0xFF, 0xFF, 0xFF}; }).build()},
      {"version 1.1 with unread bytes inside its length",
       with([](Wire& w) {
         // Minor 1 may declare more than it reads: the length 57 covers four bytes that decode
         // does not interpret, which minor 0 refuses.
         w.minor = 1;
         w.length = 57;
         w.trailing = Bytes(4, 0xAB);
       }).build()},
      {"composite head without buffers",
       with([](Wire& w) {
         // A composite head with an empty buffer table is accepted, the counterpart of the refused
         // head that keeps a row.
         w.layout_tag = 0x0B;
         w.payload = composite_payload(0x02, 0x02, 3);
         w.rows = {};
       }).build()},
      {"private device and memory class",
       with([](Wire& w) { w.rows = {row(16, 64, 0xF7, 0x01, 0xF1), row(0, 1, 0xF7, 0, 0xF1)}; })
           .build()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = TensorDescriptor::decode(c.input);
    // gtest evaluates the streamed error text only when the expectation fails, so r.error() is
    // reached only for a refused input.
    EXPECT_TRUE(r.ok()) << r.error().debug_string();
  }
}

TEST(DescriptorDecode, ReadsNothingPastItsLength) {
  // The version 1.1 descriptor declares 57 bytes; what follows is not looked at.
  Bytes input = with([](Wire& w) {
                  w.minor = 1;
                  w.length = 57;
                  w.trailing = Bytes(4, 0);
                }).build();
  input.insert(input.end(), {0xDE, 0xAD});
  auto d = testing::take(TensorDescriptor::decode(input));
  EXPECT_EQ(d.version_minor(), 1);
  EXPECT_EQ(d.shape(), (std::vector<uint64_t>{4}));
}

// Role 0x00 on a non-composite layout is kept as decoded rather than refused.
TEST(DescriptorDecode, NonCompositeMemberKeepsItsRole) {
  auto d = testing::take(TensorDescriptor::decode(with([](Wire& w) {
                                                    w.flags = HAS_COMPOSITE_MEMBER;
                                                    w.sections = member(0x00);
                                                  }).build()));
  EXPECT_EQ(d.member_role(), uint8_t{0x00});
}

// The quantization section is kept raw unless the layout is block-paged; its
// buffer indices are checked whenever it is decoded.
TEST(DescriptorDecode, QuantizationSection) {
  // Undecodable bytes on a row-major tensor load, and fail when decoded.
  auto raw = testing::take(TensorDescriptor::decode(with([](Wire& w) {
                                                      w.flags = HAS_QUANTIZATION;
                                                      w.sections = quantization({0x07, 0x01, 0x00});
                                                    }).build()));
  EXPECT_EQ(raw.quantization(), (Bytes{0x07, 0x01, 0x00}));
  // Load kept the bytes; decoding them now reports the unknown scheme tag.
  auto q = raw.decode_quantization();
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error().kind(), CoreErrorKind::UnknownQuantizationSchemeTag);

  // A scale buffer the table does not have.
  auto missing = testing::take(TensorDescriptor::decode(with([](Wire& w) {
                                                          w.flags = HAS_QUANTIZATION;
                                                          w.sections =
                                                              quantization(per_channel_section(5));
                                                        }).build()));
  // Index 5 is checked against a table of one row.
  q = missing.decode_quantization();
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error(), CoreError::QuantizationBufferIndexOutOfRange(5, 1));

  // The same scheme with its scale buffer present.
  auto present = testing::take(TensorDescriptor::decode(with([](Wire& w) {
                                                          // Two rows make index 1 a valid scale buffer.
                                                          w.rows = {row(), row()};
                                                          w.flags = HAS_QUANTIZATION;
                                                          w.sections =
                                                              quantization(per_channel_section(1));
                                                        }).build()));
  auto scheme = testing::take(present.decode_quantization());
  ASSERT_TRUE(scheme.has_value());
  EXPECT_EQ(scheme->kind(), QuantizationKind::PerChannelAffine);

  auto none = testing::take(TensorDescriptor::decode(Wire{}.build()));
  // Without HAS_QUANTIZATION, decoding yields an empty optional rather than an error.
  EXPECT_FALSE(testing::take(none.decode_quantization()).has_value());
}

// Mended: a block-paged descriptor's section is decoded at load, and a scale
// index past the buffer table is refused there.
TEST(DescriptorDecode, BlockPagedQuantizationNamesOnlyExistingBuffers) {
  // Builds a block-paged tensor with a variable per-block scale index and row count. Index 3 with
  // 2 rows fails at load, and index 1 passes.
  auto paged = [](uint32_t scale_index, size_t rows) {
    return with([&](Wire& w) {
             w.layout_tag = 0x0A;
             w.shape = {8, 2, 4};
             w.payload = block_paged_payload(4);
             w.rows = std::vector<Bytes>(rows, row());
             w.flags = HAS_QUANTIZATION;
             w.sections = quantization(per_block_section(4, scale_index));
           })
        .build();
  };
  auto r = TensorDescriptor::decode(paged(3, 2));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), CoreError::QuantizationBufferIndexOutOfRange(3, 2));
  r = TensorDescriptor::decode(paged(1, 2));
  EXPECT_TRUE(r.ok()) << r.error().debug_string();
}

// Mended: with minor version 1 or more, an input that ends before its
// declared length was accepted, though callers find the buffers from that
// length.
TEST(DescriptorDecode, LaterMinorVersionRefusesInputShorterThanItsLength) {
  // Minor 1 declares 60 bytes but the input ends at 53, so the missing 7 bytes are reported at
  // offset 53, where minor 0 gives a length mismatch instead.
  auto r = TensorDescriptor::decode(with([](Wire& w) {
                                      w.minor = 1;
                                      w.length = 60;
                                    }).build());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), CoreError::DescriptorTruncated(53, 7, 0));

  // Fields that do not fit are still reported at the field.
  r = TensorDescriptor::decode(cut(with([](Wire& w) { w.minor = 3; }).build(), 40));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), CoreError::DescriptorTruncated(37, 8, 3));
}

// Mended: buffers on different devices or memory classes were accepted.
TEST(DescriptorDecode, BuffersShareDeviceAndMemoryClass) {
  // Rows on devices 0x01 and 0x02 are refused; the error names the first row's device, then the
  // differing one.
  auto r = TensorDescriptor::decode(
      with([](Wire& w) { w.rows = {row(16, 64, 0x01, 0x01), row(16, 64, 0x02, 0x01)}; }).build());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), CoreError::DeviceTagMismatch(0x01, 0x02));
  r = TensorDescriptor::decode(
      with([](Wire& w) { w.rows = {row(), row(), row(16, 64, 0x00, 0x00, 0x01)}; }).build());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), CoreError::MemoryClassMismatch(0x00, 0x01));
}

}  // namespace
}  // namespace quilix
