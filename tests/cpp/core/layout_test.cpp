/*
 * Tests for the tensor layout descriptors: sorting every tag byte into a layout kind or a refusal,
 * encoding and decoding each kind's payload, validating values when they are built, and comparing
 * layouts. The `decode` and `encode` helpers wrap `TensorLayout::decode_payload` and
 * `encode_payload` around a `Cursor` and a `ByteWriter`, so most tests work on plain byte vectors.
 * `payload_cases` is one shared table of hand-written little-endian payloads, used by the
 * round-trip, truncation and equality tests. For refusals, `error_of` and `expect_errors` check
 * both the error kind and the exact message text, so any change to the wording shows up here.
 */
#include "core/descriptor/layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "result_test_util.h"

namespace quilix {
namespace {

using Bytes = std::vector<uint8_t>;

// The tag and rank are passed separately because neither is part of the payload bytes. Decoding
// starts at nesting depth 0. `consumed` is set from the cursor position even when the decode
// fails.
Result<TensorLayout> decode(uint8_t tag, uint32_t rank, const Bytes& payload,
                            size_t* consumed = nullptr) {
  Cursor cursor(payload);
  auto r = TensorLayout::decode_payload(tag, rank, cursor, 0);
  if (consumed) *consumed = cursor.position();
  return r;
}

// A failed encode marks the test as failed here, but the function still returns whatever bytes the
// writer holds, so the caller's comparison also fails instead of the test stopping.
Bytes encode(const TensorLayout& layout, uint32_t rank) {
  ByteWriter out;
  auto status = TensorLayout::encode_payload(layout, rank, out);
  EXPECT_TRUE(status.ok()) << status.error().message();
  return out.take();
}

// Unwraps a construction result through `test_support::must`, so the tables below can hold values
// built by the `create` factories inline.
template <class T>
T make(Result<T> r) {
  return test_support::must(std::move(r));
}

// Tag byte -> layout kind, or the error its class is refused with.
TEST(LayoutTag, Classification) {
  struct Case {
    uint8_t tag;
    // `error` is only checked for rows with a kind of -1. For accepted rows, `kind` is the numeric
    // value of the `LayoutKind`.
    int kind;  // -1: refused
    CoreErrorKind error;
  };
  // The rows test both ends of each band: 0x00 and 0xFF are invalid; 0x0C–0x3F and 0x41–0xEF are
  // reserved; 0x01–0x0B map to kinds 0–10; 0x40 is kind 11; 0xF0–0xFE all map to kind 12.
  const Case cases[] = {
      {0x00, -1, CoreErrorKind::InvalidLayoutTag},  {0xFF, -1, CoreErrorKind::InvalidLayoutTag},
      {0x0C, -1, CoreErrorKind::ReservedLayoutTag}, {0x3F, -1, CoreErrorKind::ReservedLayoutTag},
      {0x41, -1, CoreErrorKind::ReservedLayoutTag}, {0x80, -1, CoreErrorKind::ReservedLayoutTag},
      {0xEF, -1, CoreErrorKind::ReservedLayoutTag}, {0x01, 0, {}},
      {0x02, 1, {}},                                {0x03, 2, {}},
      {0x04, 3, {}},                                {0x05, 4, {}},
      {0x06, 5, {}},                                {0x07, 6, {}},
      {0x08, 7, {}},                                {0x09, 8, {}},
      {0x0A, 9, {}},                                {0x0B, 10, {}},
      {0x40, 11, {}},                               {0xF0, 12, {}},
      {0xFE, 12, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.tag));
    auto r = layout_kind_from_tag(c.tag);
    if (c.kind < 0) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), c.error);
      // The refused tag travels in the error's first field, so a caller can report which byte was
      // wrong.
      EXPECT_EQ(r.error().field(0), c.tag);
      // The decoder refuses the tag the same way, before reading anything.
      auto d = decode(c.tag, 1, Bytes(64, 0));
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(d.error(), r.error());
    } else {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(static_cast<int>(*r), c.kind);
    }
  }
  // The reserved and invalid classes have different wording: "future specification versions" for
  // reserved tags, "permanently reserved" for invalid ones.
  EXPECT_EQ(layout_kind_from_tag(0x0C).error().message(),
            "reserved layout tag: 0x0C is reserved for future specification versions");
  EXPECT_EQ(layout_kind_from_tag(0xFF).error().message(),
            "invalid layout tag: 0xFF is permanently reserved");
}

// All 256 tags are counted: 12 named, 15 private (0xF0–0xFE), 2 invalid (0x00 and 0xFF), and 256 -
// 12 - 15 - 2 = 227 reserved. The decoder may refuse a tag by its class or by its payload, but it
// never returns UnknownLayoutTag.
TEST(LayoutTag, WholeSpaceCountsAndDecoderNeverSaysUnknown) {
  int named = 0, priv = 0, reserved = 0, invalid = 0;
  for (int t = 0; t < 256; ++t) {
    auto r = layout_kind_from_tag(static_cast<uint8_t>(t));
    if (r.ok()) {
      (*r == LayoutKind::PrivateExtension ? priv : named)++;
    } else if (r.error().kind() == CoreErrorKind::ReservedLayoutTag) {
      ++reserved;
    } else {
      EXPECT_EQ(r.error().kind(), CoreErrorKind::InvalidLayoutTag);
      ++invalid;
    }
    // A decode here may succeed or fail; only the UnknownLayoutTag kind is ruled out.
    auto d = decode(static_cast<uint8_t>(t), 2, Bytes(64, 0));
    if (!d.ok()) {
      EXPECT_NE(d.error().kind(), CoreErrorKind::UnknownLayoutTag) << t;
    }
  }
  EXPECT_EQ(named, 12);
  EXPECT_EQ(priv, 15);
  EXPECT_EQ(invalid, 2);
  EXPECT_EQ(reserved, 256 - 12 - 15 - 2);
}

// Each kind: its value, the rank it is encoded for, and its payload written
// out by hand from the wire tables (little-endian).
struct PayloadCase {
  const char* name;
  TensorLayout layout;
  // For the list kinds, rank sets how many entries are written and read. For example, strided at
  // rank 2 has two 8-byte strides, which makes 16 bytes.
  uint32_t rank;
  // Written byte by byte so that a change in field order, width or endianness breaks the
  // comparison.
  Bytes payload;
};

// Worked examples: strided {3, -1} is 3 followed by eight 0xFF bytes (-1 in two's complement); csr
// 0x0102 starts 02 01; the private id 0x1122334455667788 is written low byte first, followed by a
// 4-byte data length of 2 and then the data.
std::vector<PayloadCase> payload_cases() {
  // The inner layout byte 0x03 is the strided tag, so the tiled payload carries the inner strides
  // after the tile shape and the outer, inner and two reserved bytes.
  auto inner_strided = make(TiledLayout::create({4, 8}, 0x01, 0x03, std::nullopt,
                                                std::vector<int64_t>{8, 1}, nullptr));
  return {
      {"row_major", RowMajorLayout{}, 3, {}},
      {"col_major", ColMajorLayout{}, 3, {}},
      {"strided",
       StridedLayout{{3, -1}},
       2,
       {0x03, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"tiled",
       inner_strided,
       2,
       {0x04, 0, 0, 0, 0, 0, 0, 0, 0x08, 0, 0, 0, 0, 0, 0, 0,  // tile_shape
        0x01, 0x03, 0x00, 0x00,                                // outer, inner, reserved
        0x08, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0}},  // inner_strides
      {"morton", make(MortonLayout::create({3, 5})), 2, {0x03, 0, 0, 0, 0x05, 0, 0, 0}},
      {"coo",
       CooLayout{5, true},
       2,
       {0x05, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0}},
      {"csr", CsrLayout{0x0102}, 2, {0x02, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"csc", CscLayout{9}, 2, {0x09, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"csf",
       CsfLayout{12, {2, 0, 1}},
       3,
       {0x0C, 0, 0, 0, 0, 0, 0, 0,                   // nnz
        0x02, 0, 0, 0, 0x00, 0, 0, 0, 0x01, 0, 0, 0,  // mode_order
        0, 0, 0, 0, 0, 0, 0, 0}},
      {"block_paged",
       make(BlockPagedLayout::create(16, 64, 0, 2, KvRole::Value, 7, BlockTableIndexType::Uint64)),
       3,
       {0x10, 0, 0, 0,              // page_size @0
        0x40, 0, 0, 0, 0, 0, 0, 0,  // num_pages @4
        0x00, 0, 0, 0,              // paged_axis @12
        0x02, 0, 0, 0,              // num_seqs @16
        0x01,                       // kv_role @20
        0x07, 0, 0, 0,              // layer_index @21
        0x01,                       // block_table_index_type @25
        0, 0, 0, 0, 0, 0}},
      {"block_paged_absent_layer",
       make(BlockPagedLayout::create(16, 64, 0, 2, KvRole::Key, std::nullopt,
                                     BlockTableIndexType::Uint32)),
       3,
       {0x10, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0, 0x00, 0, 0, 0, 0x02, 0, 0, 0, 0x00,
        0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0, 0, 0, 0, 0, 0}},
      {"composite_overlay_add",
       CompositeLayout{CompositionRule::overlay(CombineOp::Add), 3},
       2,
       {0x02, 0x02, 0x00, 0x00, 0x03, 0, 0, 0}},
      {"composite_partition",
       CompositeLayout{CompositionRule::partition(), 2},
       2,
       {0x01, 0x00, 0x00, 0x00, 0x02, 0, 0, 0}},
      {"hilbert", make(HilbertLayout::create(3, 2)), 2, {0x03, 0, 0, 0, 0x02, 0, 0, 0}},
      {"private",
       make(PrivateExtensionLayout::create(0xF3, 0x1122334455667788, {0xAA, 0xBB})),
       2,
       {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x02, 0, 0, 0, 0xAA, 0xBB}},
  };
}

// Each case must encode to its exact bytes. It must also decode back, under the layout's own tag,
// to an equal value that uses up exactly the whole payload, with nothing left over or read past.
TEST(LayoutPayload, EncodesByteExactAndRoundTrips) {
  for (const auto& c : payload_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode(c.layout, c.rank), c.payload);
    size_t consumed = 0;
    auto back = decode(c.layout.tag(), c.rank, c.payload, &consumed);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, c.layout);
    EXPECT_EQ(consumed, c.payload.size());
  }
}

// Private-extension and unknown layouts both report the name "extension". Each keeps its own tag:
// 0xFE for the private one here, 0x20 for the unknown one.
TEST(LayoutPayload, EveryKindHasItsTagAndName) {
  EXPECT_EQ(TensorLayout(StridedLayout{}).tag(), 0x03);
  EXPECT_STREQ(TensorLayout(CooLayout{}).name(), "coo");
  EXPECT_STREQ(layout_kind_name(LayoutKind::BlockPaged), "block_paged");
  EXPECT_STREQ(layout_kind_name(LayoutKind::Hilbert), "hilbert");
  auto priv = make(PrivateExtensionLayout::create(0xFE, 1, {}));
  EXPECT_EQ(TensorLayout(priv).tag(), 0xFE);
  EXPECT_STREQ(TensorLayout(priv).name(), "extension");
  auto unknown = make(UnknownLayout::create(0x20, {1, 2}));
  EXPECT_EQ(TensorLayout(unknown).tag(), 0x20);
  EXPECT_EQ(TensorLayout(unknown).kind(), LayoutKind::Unknown);
  EXPECT_STREQ(TensorLayout(unknown).name(), "extension");
}

// Decoding accepts a few non-canonical forms and maps them to one value. Encoding then writes that
// value's canonical bytes.
TEST(LayoutPayload, NormalisingDecodes) {
  // Any non-zero is_sorted byte reads as true and is written back as 0x01.
  Bytes coo = {0x05, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0};
  // The COO payload is nnz (8 bytes), then is_sorted at byte 8, then reserved bytes. Here it is
  // read at rank 1.
  auto layout = decode(0x06, 1, coo);
  ASSERT_TRUE(layout.ok());
  EXPECT_TRUE(layout->get_if<CooLayout>()->is_sorted);
  // Re-encoding differs from the input only at index 8, where 0x02 becomes 0x01.
  coo[8] = 0x01;
  EXPECT_EQ(encode(*layout, 1), coo);

  // 0xFFFFFFFF reads as an absent layer_index and is written back unchanged.
  Bytes paged = {0x10, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0x02,
                 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0, 0, 0, 0, 0, 0};
  // kv_role byte 0x02 reads as Fused. The layer bytes 21–24, all 0xFF, read as absent. The bytes
  // are unchanged after a round trip.
  auto bp = decode(0x0A, 3, paged);
  ASSERT_TRUE(bp.ok());
  EXPECT_FALSE(bp->get_if<BlockPagedLayout>()->layer_index().has_value());
  EXPECT_EQ(bp->get_if<BlockPagedLayout>()->kv_role(), KvRole::Fused);
  EXPECT_EQ(encode(*bp, 3), paged);
}

// The error a refused construction or decode returns; a success is a test
// failure, reported where the table row is built.
template <class T>
CoreError error_of(Result<T> r) {
  EXPECT_FALSE(r.ok()) << "expected a refusal";
  // On an unexpected success, the function returns `CoreError::EmptyBufferList()` so the table row
  // can still be built. The row's kind and message checks then fail as well.
  if (r.ok()) return CoreError::EmptyBufferList();
  // Moves the error out of the result rather than copying it.
  return std::move(r).error();
}

struct ErrorCase {
  const char* name;
  CoreError error;
  CoreErrorKind kind;
  const char* message;
};

// The kind and the full message are both compared, so wording is part of the contract being
// tested.
void expect_errors(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.message);
  }
}

TEST(LayoutConstruction, Errors) {
  using K = CoreErrorKind;
  // Fixes page size 16, 64 pages, paged axis 0 and 2 sequences, leaving only the fields under test
  // free.
  auto paged = [](KvRole role, std::optional<uint32_t> layer, BlockTableIndexType type) {
    return BlockPagedLayout::create(16, 64, 0, 2, role, layer, type);
  };
  expect_errors({
      {"morton empty", error_of(MortonLayout::create({})), K::InvalidLayout,
       "invalid layout descriptor: morton_bits must not be empty"},
      {"morton zero", error_of(MortonLayout::create({3, 0, 0})), K::InvalidLayout,
       "invalid layout descriptor: morton_bits[1] must be > 0, got 0"},
      {"hilbert order first", error_of(HilbertLayout::create(0, 1)), K::InvalidLayout,
       "invalid layout descriptor: hilbert_order must be > 0"},
      {"hilbert rank", error_of(HilbertLayout::create(3, 1)), K::InvalidLayout,
       "invalid layout descriptor: hilbert_rank must be >= 2, got 1"},
      {"private tag low", error_of(PrivateExtensionLayout::create(0xEF, 1, {1, 2})),
       K::InvalidLayout,
       "invalid layout descriptor: private extension layout tag 0xEF is outside the valid range "
       "0xF0\u20130xFE"},
      {"private tag 0xFF", error_of(PrivateExtensionLayout::create(0xFF, 1, {})),
       K::InvalidLayout,
       "invalid layout descriptor: private extension layout tag 0xFF is outside the valid range "
       "0xF0\u20130xFE"},
      {"unknown named", error_of(UnknownLayout::create(0x0B, {})), K::NamedLayoutTag,
       "layout tag 0x0B has a named descriptor and must not be wrapped as unknown"},
      {"unknown hilbert", error_of(UnknownLayout::create(0x40, {})), K::NamedLayoutTag,
       "layout tag 0x40 has a named descriptor and must not be wrapped as unknown"},
      {"unknown private", error_of(UnknownLayout::create(0xF3, {})), K::PrivateLayoutTag,
       "private layout tag: 0xF3 is in the private-extension range (0xF0\u20130xFE)"},
      {"unknown invalid", error_of(UnknownLayout::create(0x00, {})), K::InvalidLayoutTag,
       "invalid layout tag: 0x00 is permanently reserved"},
      // 0xFFFFFFFF is the wire's "absent": as a present value it would read
      // back as absent.
      {"paged layer sentinel",
       error_of(paged(KvRole::Key, 0xFFFFFFFFu, BlockTableIndexType::Uint32)), K::InvalidLayout,
       "invalid layout descriptor: block-paged: layer_index 0xFFFFFFFF is reserved on the wire "
       "for an absent layer_index; leave layer_index absent instead"},
      {"paged kv_role byte",
       error_of(paged(static_cast<KvRole>(3), 1, BlockTableIndexType::Uint32)), K::InvalidLayout,
       "invalid layout descriptor: block-paged: unknown kv_role byte 0x03"},
      {"paged index type byte",
       error_of(paged(KvRole::Key, 1, static_cast<BlockTableIndexType>(2))), K::InvalidLayout,
       "invalid layout descriptor: block-paged: unknown block_table_index_type byte 0x02"},
  });
}

// Values right at the edge of each accepted range. Each must build, and where encoded it must
// survive the round trip.
TEST(LayoutConstruction, EdgeValuesAccepted) {
  // Just below the sentinel is an ordinary layer and survives the wire.
  auto bp = make(BlockPagedLayout::create(1, 0, 5, 0, KvRole::Fused, 0xFFFFFFFEu,
                                          BlockTableIndexType::Uint64));
  auto back = decode(0x0A, 3, encode(bp, 3));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->get_if<BlockPagedLayout>()->layer_index(), 0xFFFFFFFEu);
  EXPECT_EQ(*back, TensorLayout(bp));

  auto unknown = make(UnknownLayout::create(0x20, {1, 2, 3}));
  EXPECT_EQ(unknown.raw_bytes(), (Bytes{1, 2, 3}));
  // An unknown wrapper accepts the ends of the reserved band (0x0C and 0xEF). It refuses named,
  // private and invalid tags, as shown in the construction error table.
  EXPECT_TRUE(UnknownLayout::create(0x0C, {}).ok());
  EXPECT_TRUE(UnknownLayout::create(0xEF, {}).ok());
  EXPECT_TRUE(PrivateExtensionLayout::create(0xF0, 0, {}).ok());
  // A single Morton entry of 64 bits is accepted, and order 1 at rank 2 is the smallest Hilbert
  // layout allowed.
  EXPECT_TRUE(MortonLayout::create({64}).ok());
  EXPECT_TRUE(HilbertLayout::create(1, 2).ok());
}

// The writer already holds one byte, 0x5A. Both refusals below must leave it exactly as it was,
// which shows encoding validates the whole value before it writes anything.
TEST(LayoutEncode, RefusalsLeaveOutputUntouched) {
  ByteWriter out;
  out.u8(0x5A);
  auto unknown = make(UnknownLayout::create(0x20, {1}));
  auto s = TensorLayout::encode_payload(unknown, 2, out);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), CoreError::UnknownLayoutTag(0x20));
  EXPECT_EQ(s.error().message(), "unknown layout tag: 0x20 is not recognized by this implementation");

  // A CSF layout whose mode_order length (2) does not match the rank (3) is refused at encode time
  // rather than written in a form that could not be read back.
  s = TensorLayout::encode_payload(CsfLayout{4, {0, 1}}, 3, out);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "invalid layout descriptor: csf encode: mode_order.len() (2) != rank (3); call "
            "validate_against_shape before encoding");
  EXPECT_EQ(out.take(), Bytes{0x5A});
}

// Sizes follow the list held, not the rank: one stride gives 8 bytes at rank 3, and three Morton
// entries give 3 × 4 = 12 bytes at rank 1.
TEST(LayoutEncode, ListsAreWrittenAsHeld) {
  // Strided and Morton lengths are the caller's to validate against the
  // shape; the encoder writes what it holds.
  EXPECT_EQ(encode(StridedLayout{{1}}, 3).size(), 8u);
  EXPECT_EQ(encode(make(MortonLayout::create({1, 2, 3})), 1).size(), 12u);
}

// Payloads that are complete but refused, with the exact message.
TEST(LayoutDecode, Errors) {
  using K = CoreErrorKind;
  auto dec = [](uint8_t tag, uint32_t rank, Bytes b) { return error_of(decode(tag, rank, b)); };
  // Eight zero bytes decode as Hilbert order 0.
  const Bytes z8(8, 0);
  // Builds a 28-byte CSF payload: nnz 1 (8 bytes), three 4-byte mode_order entries, then 8
  // reserved bytes.
  auto csf = [](uint32_t a, uint32_t b, uint32_t c) {
    return Bytes{0x01, 0, 0, 0, 0, 0, 0, 0, uint8_t(a), 0, 0, 0, uint8_t(b), 0, 0, 0,
                 uint8_t(c), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  };
  // Builds a 32-byte block-paged payload: kv_role at byte 20, layer 7 at bytes 21–24, index type
  // at byte 25, and the `reserved` argument in the last byte, 31.
  auto paged = [](uint8_t kv, uint8_t type, uint8_t reserved) {
    return Bytes{0x10, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, kv,
                 0x07, 0, 0, 0, type, 0, 0, 0, 0, 0, reserved};
  };
  // Builds a composite payload: rule, op, a zero byte, the `reserved` byte, then member_count as 4
  // bytes, low byte first.
  auto composite = [](uint8_t rule, uint8_t op, uint8_t reserved, uint32_t count) {
    return Bytes{rule, op, 0, reserved, uint8_t(count), uint8_t(count >> 8),
                 uint8_t(count >> 16), uint8_t(count >> 24)};
  };
  // Several rows pin the order of checks. For mode_order (2, 2, 9) the duplicate is reported
  // before the out-of-range 9. CSF reserved bytes are checked before its entries. kv_role is
  // checked before the index type and the reserved byte. The composite reserved byte is checked
  // before the rule, and the rule before the open count.
  expect_errors({
      {"coo reserved", dec(0x06, 2, {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1}),
       K::ReservedBytesNonZero, "reserved field 'coo._reserved' must be 0x00"},
      {"csr reserved", dec(0x07, 2, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0}),
       K::ReservedBytesNonZero, "reserved field 'csr._reserved' must be 0x00"},
      {"csc reserved", dec(0x08, 2, {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}),
       K::ReservedBytesNonZero, "reserved field 'csc._reserved' must be 0x00"},
      {"csf out of range", dec(0x09, 3, csf(0, 3, 1)), K::InvalidLayout,
       "invalid layout descriptor: csf: mode_order[1]=3 out of range [0, 3)"},
      {"csf duplicate", dec(0x09, 3, csf(0, 1, 1)), K::InvalidLayout,
       "invalid layout descriptor: csf: mode_order contains duplicate value 1"},
      {"csf duplicate before range", dec(0x09, 3, csf(2, 2, 9)), K::InvalidLayout,
       "invalid layout descriptor: csf: mode_order contains duplicate value 2"},
      {"csf reserved before entries",
       dec(0x09, 1, {1, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
       K::ReservedBytesNonZero, "reserved field 'csf._reserved' must be 0x00"},
      {"paged kv_role", dec(0x0A, 3, paged(3, 0, 0)), K::InvalidLayout,
       "invalid layout descriptor: block-paged: unknown kv_role byte 0x03"},
      {"paged index type", dec(0x0A, 3, paged(0, 2, 0)), K::InvalidLayout,
       "invalid layout descriptor: block-paged: unknown block_table_index_type byte 0x02"},
      {"paged kv_role before index type", dec(0x0A, 3, paged(0xAB, 0xCD, 1)), K::InvalidLayout,
       "invalid layout descriptor: block-paged: unknown kv_role byte 0xAB"},
      {"paged reserved", dec(0x0A, 3, paged(2, 1, 1)), K::ReservedBytesNonZero,
       "reserved field 'block_paged._reserved' must be 0x00"},
      {"composite bad op", dec(0x0B, 2, composite(0x02, 0x00, 0, 2)), K::InvalidCombineOp,
       "invalid combine_op 0x00 for composition rule 0x02"},
      {"composite rule 0", dec(0x0B, 2, composite(0x00, 0x00, 0, 2)), K::ReservedCompositionRule,
       "reserved composition rule: 0x00 is reserved for future specification versions"},
      {"composite reserved before rule", dec(0x0B, 2, composite(0xFF, 0x00, 1, 2)),
       K::ReservedBytesNonZero, "reserved field 'composite._reserved' must be 0x00"},
      {"composite rule before open count", dec(0x0B, 2, composite(0xF1, 0x00, 0, 0xFFFFFFFF)),
       K::PrivateCompositionRule,
       "private composition rule: 0xF1 is implementation-private and not interpretable by this "
       "implementation"},
      {"composite open count", dec(0x0B, 2, composite(0x03, 0x00, 0, 0xFFFFFFFF)),
       K::OpenCompositeReserved,
       "member_count = 0xFFFFFFFF (open composite) is reserved and not usable in v1.0"},
      {"morton rank 0", dec(0x05, 0, {}), K::InvalidLayout,
       "invalid layout descriptor: morton_bits must not be empty"},
      {"morton zero entry", dec(0x05, 2, {1, 0, 0, 0, 0, 0, 0, 0}), K::InvalidLayout,
       "invalid layout descriptor: morton_bits[1] must be > 0, got 0"},
      {"hilbert order", dec(0x40, 2, z8), K::InvalidLayout,
       "invalid layout descriptor: hilbert_order must be > 0"},
      {"hilbert rank", dec(0x40, 2, {3, 0, 0, 0, 1, 0, 0, 0}), K::InvalidLayout,
       "invalid layout descriptor: hilbert_rank must be >= 2, got 1"},
  });
}

// Depth is checked before the tag or payload: at `kMaxTiledNesting`, even row-major with an empty
// cursor is refused, while one level less succeeds.
TEST(LayoutDecode, NestingDepthIsCheckedFirst) {
  Cursor cursor(std::span<const uint8_t>{});
  auto r = TensorLayout::decode_payload(0x01, 0, cursor, kMaxTiledNesting);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), CoreErrorKind::SubpavingNestingTooDeep);
  EXPECT_EQ(r.error().message(), "layout nesting depth exceeds the implementation limit of 8 levels");
  EXPECT_TRUE(TensorLayout::decode_payload(0x01, 0, cursor, kMaxTiledNesting - 1).ok());
}

// Rule 0x01 takes only op 0x00; rule 0x02 takes op 0x01 or 0x02; rule 0x03 takes only op 0x00.
// Rules 0x00 and 0x04–0xEF are reserved, 0xF0–0xFE are private, and 0xFF is invalid.
TEST(CompositionRule, FromWire) {
  struct Case {
    uint8_t rule, op;
    bool ok;
    CoreErrorKind error;
  };
  const Case cases[] = {
      {0x01, 0x00, true, {}},
      {0x02, 0x01, true, {}},
      {0x02, 0x02, true, {}},
      {0x03, 0x00, true, {}},
      {0x01, 0x01, false, CoreErrorKind::InvalidCombineOp},
      {0x02, 0x00, false, CoreErrorKind::InvalidCombineOp},
      {0x02, 0x03, false, CoreErrorKind::InvalidCombineOp},
      {0x03, 0x02, false, CoreErrorKind::InvalidCombineOp},
      {0x00, 0x00, false, CoreErrorKind::ReservedCompositionRule},
      {0x04, 0x00, false, CoreErrorKind::ReservedCompositionRule},
      {0xEF, 0x00, false, CoreErrorKind::ReservedCompositionRule},
      {0xF0, 0x00, false, CoreErrorKind::PrivateCompositionRule},
      {0xFE, 0x01, false, CoreErrorKind::PrivateCompositionRule},
      {0xFF, 0x00, false, CoreErrorKind::InvalidCompositionRule},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.rule) << "/" << int(c.op));
    auto r = CompositionRule::from_wire(c.rule, c.op);
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->rule_byte(), c.rule);
      EXPECT_EQ(r->combine_op_byte(), c.op);
    } else {
      EXPECT_EQ(r.error().kind(), c.error);
      EXPECT_EQ(r.error().field(0), c.rule);
    }
  }
  auto add = CompositionRule::overlay(CombineOp::Add);
  EXPECT_STREQ(add.name(), "overlay");
  EXPECT_EQ(add.combine_op(), CombineOp::Add);
  EXPECT_STREQ(combine_op_name(*add.combine_op()), "add");
  // `combine_op` is optional: only overlay holds an operation, and the group rule has none.
  EXPECT_FALSE(CompositionRule::group().combine_op().has_value());
  EXPECT_STREQ(CompositionRule::partition().name(), "partition");
  EXPECT_EQ(CompositionRule::from_wire(0x02, 0x00).error().field(1), 0x00u);
}

// Every proper prefix of a payload is refused as truncated, never misread;
// the reported offset is absolute, past a prefix of other descriptor bytes.
TEST(LayoutDecode, TruncationAtEveryCut) {
  // Ten 0xEE bytes sit in front of the payload, so a correct offset must include them. The cursor
  // starts at the payload and ends at the cut.
  constexpr size_t kLead = 10;
  for (const auto& c : payload_cases()) {
    // Row-major and column-major payloads are empty, so they have no proper prefix to cut.
    if (c.payload.empty()) continue;
    SCOPED_TRACE(c.name);
    Bytes input(kLead, 0xEE);
    input.insert(input.end(), c.payload.begin(), c.payload.end());
    for (size_t cut = 0; cut < c.payload.size(); ++cut) {
      Cursor cursor(input, kLead + cut, kLead);
      auto r = TensorLayout::decode_payload(c.layout.tag(), c.rank, cursor, 0);
      ASSERT_FALSE(r.ok()) << "cut " << cut;
      EXPECT_EQ(r.error().kind(), CoreErrorKind::DescriptorTruncated) << "cut " << cut;
      EXPECT_GE(r.error().field(0), kLead);
      EXPECT_LE(r.error().field(0), kLead + cut);
      // The fields are offset, needed and available, with available = limit - offset. For example,
      // strided cut at 5 gives offset 10, needed 16, available 5, because its list is checked
      // whole.
      EXPECT_EQ(r.error().field(2), kLead + cut - r.error().field(0));
      EXPECT_GT(r.error().field(1), r.error().field(2));
    }
  }
}

TEST(LayoutDecode, TruncationReportsTheFieldThatDoesNotFit) {
  struct Case {
    const char* name;
    uint8_t tag;
    uint32_t rank;
    Bytes payload;
    uint64_t offset, needed, available;
  };
  // Offsets are relative to the payload start. CSF at rank 1 has nnz (8) plus one entry (4), so
  // its reserved field starts at 12. COO has nnz (8) plus is_sorted (1), so its 7 reserved bytes
  // start at 9.
  const Case cases[] = {
      // layer_index (offset 21) cut after two of its four bytes.
      {"block_paged layer_index", 0x0A, 3, Bytes(23, 0), 21, 4, 2},
      // A strided list is checked whole before anything is read.
      {"strided list", 0x03, 3, Bytes(20, 0), 0, 24, 20},
      // The CSF reserved tail is read as one 8-byte field.
      {"csf reserved", 0x09, 1, Bytes(15, 0), 12, 8, 3},
      {"coo reserved", 0x06, 1, Bytes(10, 0), 9, 7, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode(c.tag, c.rank, c.payload);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), CoreError::DescriptorTruncated(c.offset, c.needed, c.available));
  }
}

// Counts from the input are bounded by the bytes present before anything is
// reserved: these would ask for tens of gigabytes if they were trusted.
TEST(LayoutDecode, HugeCountsAllocateNothing) {
  // The private payload is an 8-byte id, then a data length of 0xFFFFFFFF at offset 8, with only 2
  // data bytes at offset 12. The length is compared with the bytes present before anything is
  // reserved.
  Bytes priv = {1, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xAA, 0xBB};
  auto r = decode(0xF5, 2, priv);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), CoreError::DescriptorTruncated(12, 0xFFFFFFFFu, 2));
  EXPECT_EQ(r.error().message(), "descriptor truncated: need 4294967295 bytes at offset 12, have 2");

  const uint32_t huge_rank = 0xFFFFFFFF;
  // The strided, tiled, Morton and CSF tags all size a list from the rank. A rank of 0xFFFFFFFF
  // must end in a truncation error, not an allocation.
  for (uint8_t tag : {uint8_t{0x03}, uint8_t{0x04}, uint8_t{0x05}, uint8_t{0x09}}) {
    SCOPED_TRACE(int(tag));
    auto h = decode(tag, huge_rank, Bytes(64, 0));
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error().kind(), CoreErrorKind::DescriptorTruncated);
  }
}

TEST(LayoutDecode, StaysWithinTheCursorLimit) {
  // The private data fits in the buffer but not before the limit.
  Bytes priv = {1, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0xAA, 0xBB};
  // The limit is set one byte short of the 14-byte buffer, so the 2 data bytes at offset 12 have
  // only 1 byte before the limit.
  Cursor cursor(priv, priv.size() - 1);
  auto r = TensorLayout::decode_payload(0xF0, 0, cursor, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), CoreError::DescriptorTruncated(12, 2, 1));
}

// Equality compares the kind and every field. Two kinds with equal fields, such as CSR and CSC,
// still differ, and so do a present layer 0 and an absent layer.
TEST(LayoutEquality, StructuralOverKindAndFields) {
  auto paged = [](std::optional<uint32_t> layer) {
    return TensorLayout(make(BlockPagedLayout::create(16, 64, 0, 2, KvRole::Key, layer,
                                                      BlockTableIndexType::Uint32)));
  };
  struct Case {
    const char* name;
    TensorLayout a, b;
  };
  const Case different[] = {
      {"kinds with equal fields", CsrLayout{1}, CscLayout{1}},
      {"row vs col", RowMajorLayout{}, ColMajorLayout{}},
      {"strides", StridedLayout{{1, 2}}, StridedLayout{{1, 2, 3}}},
      {"coo sorted", CooLayout{3, false}, CooLayout{3, true}},
      {"csf order", CsfLayout{3, {0, 1, 2}}, CsfLayout{3, {0, 2, 1}}},
      {"layer present vs absent", paged(0), paged(std::nullopt)},
      {"overlay op", CompositeLayout{CompositionRule::overlay(CombineOp::Add), 2},
       CompositeLayout{CompositionRule::overlay(CombineOp::Replace), 2}},
      {"private tag", make(PrivateExtensionLayout::create(0xF0, 1, {1})),
       make(PrivateExtensionLayout::create(0xF1, 1, {1}))},
      {"private data", make(PrivateExtensionLayout::create(0xF0, 1, {1})),
       make(PrivateExtensionLayout::create(0xF0, 1, {2}))},
      {"unknown tag", make(UnknownLayout::create(0x20, {})),
       make(UnknownLayout::create(0x21, {}))},
  };
  for (const auto& c : different) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.a == c.b);
    EXPECT_TRUE(c.a != c.b);
    // Each value must also equal a copy of itself, which checks that equality does not depend on
    // identity.
    EXPECT_EQ(c.a, TensorLayout(c.a));
  }
  // Every payload case, including the nested tiled and private ones, must equal its own copy.
  for (const auto& c : payload_cases()) EXPECT_EQ(c.layout, TensorLayout(c.layout)) << c.name;
}

}  // namespace
}  // namespace quilix
