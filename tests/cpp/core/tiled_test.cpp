/*
 * Tests TiledLayout, a tile layout whose inner level may itself be a TiledLayout, across create
 * and create_nested, payload encoding and decoding, deep copies and structural equality. As the
 * hand-written bytes show, a level's payload is: tile_shape as rank little-endian 64-bit extents,
 * then an outer tag byte and an inner tag byte, then two reserved zero bytes. Outer strides follow
 * when the outer tag is 0x03. Inner strides follow when the inner tag is 0x03, and a nested level
 * follows when it is 0x04. The rank is not in the payload: the caller passes it to decode, so
 * every list at every level is read with that one rank. Nesting stops at eight levels, counted
 * from the depth a level is given. Construction refuses deeper chains with InvalidLayout, while
 * the encode and decode paths refuse them with SubpavingNestingTooDeep.
 */
#include "core/descriptor/tiled.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "core/descriptor/layout.h"
#include "result_test_util.h"

namespace quilix {
namespace {

using Bytes = std::vector<uint8_t>;
using Strides = std::optional<std::vector<int64_t>>;
// Marks an absent stride list, the only valid choice when the matching tag is not 0x03.
constexpr auto kNone = std::nullopt;

// Fails the test unless r is ok, then moves the layout to the heap, the form create takes for an
// inner level.
std::unique_ptr<TiledLayout> boxed(Result<TiledLayout> r) {
  return std::make_unique<TiledLayout>(test_support::must(std::move(r)));
}

// A chain of `levels` tiled levels of rank 1, built innermost first, each
// level wrapping the previous one.
Result<TiledLayout> chain(int levels) {
  // The leaf has inner tag 0x01, so it holds no nested level. Each wrapper has inner tag 0x04 and
  // must hold the level built so far. The loop stops at the first failed create, so chain(9)
  // returns the ninth create's depth error instead of building further.
  auto level = TiledLayout::create({2}, 0x01, 0x01, kNone, kNone, nullptr);
  for (int i = 1; i < levels && level.ok(); ++i)
    level = TiledLayout::create({2}, 0x01, 0x04, kNone, kNone,
                                std::make_unique<TiledLayout>(std::move(level).value()));
  return level;
}

// The payload of `levels` rank-1 levels, written out by hand.
Bytes chain_payload(int levels) {
  Bytes out;
  for (int i = 0; i < levels; ++i) {
    // Every level except the last has inner tag 0x04, telling the decoder that another level
    // follows.
    const uint8_t inner = i + 1 < levels ? 0x04 : 0x01;
    // One level is 12 bytes: extent 2, outer tag 0x01, the inner tag and two reserved zeros.
    // chain_payload(8) is therefore 96 bytes.
    Bytes level = {0x02, 0, 0, 0, 0, 0, 0, 0, 0x01, inner, 0x00, 0x00};
    out.insert(out.end(), level.begin(), level.end());
  }
  return out;
}

// Depth 0 means the level decoded is outermost. Tests pass a higher depth to start the count part
// of the way down.
Result<TiledLayout> decode(const Bytes& b, uint32_t rank, uint32_t depth = 0) {
  Cursor cursor(b);
  return TiledLayout::decode_payload(cursor, rank, depth);
}

TEST(TiledLayout, ConstructionErrors) {
  struct Case {
    const char* name;
    std::vector<uint64_t> tile_shape;
    uint8_t outer, inner;
    Strides outer_strides, inner_strides;
    bool with_inner_tiled;
    // Compared after the prefix that every InvalidLayout message carries, which the loop adds
    // back.
    const char* message;  // after "invalid layout descriptor: "
  };
  const Strides two = std::vector<int64_t>{4, 1};
  const Strides one = std::vector<int64_t>{1};
  const Case cases[] = {
      {"empty", {}, 1, 1, kNone, kNone, false, "tile_shape must not be empty"},
      {"zero extent", {4, 0}, 1, 1, kNone, kNone, false, "tile_shape[1] must be > 0, got 0"},
      {"outer tiled", {4}, 4, 1, kNone, kNone, false,
       "outer_layout 0x04 is invalid: must be 0x01, 0x02, or 0x03"},
      {"outer zero", {4}, 0, 1, kNone, kNone, false,
       "outer_layout 0x00 is invalid: must be 0x01, 0x02, or 0x03"},
      {"inner morton", {4}, 1, 5, kNone, kNone, false,
       "inner_layout 0x05 is invalid: must be 0x01, 0x02, 0x03, or 0x04"},
      {"outer strided, none", {4}, 3, 1, kNone, kNone, false,
       "outer_strides must be present when outer_layout is 0x03 (strided)"},
      {"outer strides, not strided", {4}, 1, 1, one, kNone, false,
       "outer_strides present but outer_layout is 0x01 (not strided)"},
      {"inner strided, none", {4}, 1, 3, kNone, kNone, false,
       "inner_strides must be present when inner_layout is 0x03 (strided)"},
      {"inner strides, not strided", {4}, 2, 2, kNone, one, false,
       "inner_strides present but inner_layout is 0x02 (not strided)"},
      {"inner tiled, none", {4}, 1, 4, kNone, kNone, false,
       "inner_tiled must be present when inner_layout is 0x04 (tiled)"},
      {"inner tiled, not tiled", {4}, 1, 2, kNone, kNone, true,
       "inner_tiled present but inner_layout is 0x02 (not tiled)"},
      // Every list of every level is read with the descriptor's rank, so a
      // length that differs from the tile rank would encode but not decode.
      {"outer strides too few", {4, 4}, 3, 1, one, kNone, false,
       "outer_strides.len() (1) != tile_shape.len() (2)"},
      {"inner strides too many", {4}, 1, 3, kNone, two, false,
       "inner_strides.len() (2) != tile_shape.len() (1)"},
      {"inner tile rank", {4, 4}, 1, 4, kNone, kNone, true,
       "inner_tiled.tile_shape.len() (1) != tile_shape.len() (2)"},
  };
  // When with_inner_tiled is set, a valid one-level rank-1 chain is supplied, so the case fails
  // only on the tag or rank under test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = TiledLayout::create(c.tile_shape, c.outer, c.inner, c.outer_strides, c.inner_strides,
                                 c.with_inner_tiled ? boxed(chain(1)) : nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), CoreErrorKind::InvalidLayout);
    EXPECT_EQ(r.error().message(), std::string("invalid layout descriptor: ") + c.message);
  }
}

// The rank fault end to end: a level whose strides are shorter than its
// tiles could once be encoded into a payload that misparsed on decode.
TEST(TiledLayout, WhatConstructsEncodesAndDecodesBack) {
  // The inner level's stride of -2 is encoded as its 64-bit two's complement, FE followed by seven
  // FF bytes, and must decode back as -2.
  auto inner = boxed(TiledLayout::create({2, 2}, 0x02, 0x03, kNone,
                                         std::vector<int64_t>{-2, 1}, nullptr));
  auto outer = TiledLayout::create({8, 4}, 0x03, 0x04, std::vector<int64_t>{16, 1}, kNone,
                                   std::move(inner));
  ASSERT_TRUE(outer.ok()) << outer.error().message();
  ByteWriter out;
  // Encoded through the TensorLayout entry point with rank 2. The expected bytes pin the order:
  // outer strides come before the nested level.
  ASSERT_TRUE(TensorLayout::encode_payload(*outer, 2, out).ok());
  const Bytes expected = {
      0x08, 0, 0, 0, 0, 0, 0, 0, 0x04, 0, 0, 0, 0, 0, 0, 0,     // tile_shape
      0x03, 0x04, 0x00, 0x00,                                   // strided outer, tiled inner
      0x10, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0,     // outer_strides
      0x02, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0,     // inner level: tile_shape
      0x02, 0x03, 0x00, 0x00,                                   // col-major outer, strided inner
      0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0, 0, 0, 0, 0, 0, 0,  // inner_strides
  };
  const Bytes bytes = out.take();
  EXPECT_EQ(bytes, expected);
  Cursor cursor(bytes);
  // Tag 0x04 selects the tiled kind. The cursor must end exactly at the end of the bytes, so
  // decoding consumed the payload with nothing short or left over.
  auto back = TensorLayout::decode_payload(0x04, 2, cursor, 0);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back->get_if<TiledLayout>(), *outer);
  EXPECT_EQ(cursor.position(), bytes.size());

  const TiledLayout* decoded_inner = back->get_if<TiledLayout>()->inner_tiled();
  ASSERT_NE(decoded_inner, nullptr);
  EXPECT_EQ(decoded_inner->inner_strides(), (Strides{std::vector<int64_t>{-2, 1}}));
  EXPECT_EQ(decoded_inner->inner_tiled(), nullptr);
}

TEST(TiledLayout, EightLevelsAcceptedNineRefused) {
  auto eight = chain(8);
  ASSERT_TRUE(eight.ok()) << eight.error().message();
  ByteWriter out;
  // The encoded bytes must match the hand-built payload byte for byte, and decoding them must give
  // an equal chain.
  ASSERT_TRUE(TiledLayout::encode_payload(*eight, out, 0).ok());
  const Bytes bytes = out.take();
  EXPECT_EQ(bytes, chain_payload(8));
  auto back = decode(bytes, 1);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, *eight);

  // The same limit shows two ways: create reports InvalidLayout with a message, while decoding
  // nine levels, through TiledLayout or TensorLayout, reports SubpavingNestingTooDeep.
  auto nine = chain(9);
  ASSERT_FALSE(nine.ok());
  EXPECT_EQ(nine.error().message(),
            "invalid layout descriptor: tiled layout recursion depth 8 exceeds maximum of 8");

  auto nine_on_wire = decode(chain_payload(9), 1);
  ASSERT_FALSE(nine_on_wire.ok());
  EXPECT_EQ(nine_on_wire.error().kind(), CoreErrorKind::SubpavingNestingTooDeep);
  const Bytes nine_bytes = chain_payload(9);
  Cursor cursor(nine_bytes);
  auto via_layout = TensorLayout::decode_payload(0x04, 1, cursor, 0);
  ASSERT_FALSE(via_layout.ok());
  EXPECT_EQ(via_layout.error().kind(), CoreErrorKind::SubpavingNestingTooDeep);
}

// The limit counts the whole chain from where a level sits, whatever depth
// its inner part was checked at when it was built.
TEST(TiledLayout, DepthIsCountedFromWhereTheLevelSits) {
  auto seven = chain(7);
  ASSERT_TRUE(seven.ok());
  // Giving the new level depth 1 makes the seven-level chain beneath it reach depth 8, which is
  // refused. The same call at depth 0 makes eight levels and passes.
  auto at_one = TiledLayout::create_nested({2}, 0x01, 0x04, kNone, kNone,
                                           std::make_unique<TiledLayout>(*seven), 1);
  ASSERT_FALSE(at_one.ok());
  EXPECT_EQ(at_one.error().message(),
            "invalid layout descriptor: tiled layout recursion depth 8 exceeds maximum of 8");
  EXPECT_TRUE(TiledLayout::create_nested({2}, 0x01, 0x04, kNone, kNone,
                                         std::make_unique<TiledLayout>(*seven), 0)
                  .ok());
  // A level given depth 8 is too deep on its own, even with nothing nested.
  auto leaf_too_deep = TiledLayout::create_nested({2}, 0x01, 0x01, kNone, kNone, nullptr, 8);
  ASSERT_FALSE(leaf_too_deep.ok());
  EXPECT_EQ(leaf_too_deep.error().kind(), CoreErrorKind::InvalidLayout);

  // Decoding and encoding from a non-zero depth count the same way, and a
  // refused encode leaves the output as it was.
  EXPECT_EQ(decode(chain_payload(8), 1, 1).error().kind(), CoreErrorKind::SubpavingNestingTooDeep);
  EXPECT_TRUE(decode(chain_payload(7), 1, 1).ok());
  ByteWriter out;
  // 0x5A is a marker byte. Encoding the seven-level chain from depth 2 fails, and out must still
  // hold only the marker afterwards.
  out.u8(0x5A);
  auto s = TiledLayout::encode_payload(*seven, out, 2);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), CoreErrorKind::SubpavingNestingTooDeep);
  EXPECT_EQ(out.take(), Bytes{0x5A});
}

TEST(TiledLayout, DecodeErrors) {
  struct Case {
    const char* name;
    Bytes payload;
    uint32_t rank;
    const char* message;
  };
  // In "rank 0" the payload has no extents, only the tags and reserved bytes, so the tile_shape
  // read is empty.
  const Case cases[] = {
      // Reserved bytes are checked before any stride is read: the strides
      // that outer 0x03 announces are missing and never reported.
      {"reserved", {0x04, 0, 0, 0, 0, 0, 0, 0, 0x03, 0x01, 0x01, 0x00}, 1,
       "reserved field 'tiled._reserved' must be 0x00"},
      {"reserved second byte", {0x04, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x01, 0x00, 0x80}, 1,
       "reserved field 'tiled._reserved' must be 0x00"},
      // Tags are range-checked only once every part is read.
      {"outer tag", {0x04, 0, 0, 0, 0, 0, 0, 0, 0x05, 0x01, 0x00, 0x00}, 1,
       "invalid layout descriptor: outer_layout 0x05 is invalid: must be 0x01, 0x02, or 0x03"},
      {"inner tag", {0x04, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x40, 0x00, 0x00}, 1,
       "invalid layout descriptor: inner_layout 0x40 is invalid: must be 0x01, 0x02, 0x03, or "
       "0x04"},
      {"zero extent", {0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x01, 0x00, 0x00},
       2, "invalid layout descriptor: tile_shape[1] must be > 0, got 0"},
      {"rank 0", {0x01, 0x01, 0x00, 0x00}, 0,
       "invalid layout descriptor: tile_shape must not be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode(c.payload, c.rank);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(TiledLayout, TruncationReportsOffsetNeededAvailable) {
  // rank 2: tile_shape 0-15, tags 16-17, reserved 18-19, outer_strides
  // 20-35, then a rank-2 inner level from 36.
  Bytes full = {2, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0x03, 0x04, 0, 0,
                1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,
                1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x01, 0, 0};
  // The whole buffer decodes, so each failure below comes from its cut alone.
  ASSERT_TRUE(decode(full, 2).ok());
  struct Cut {
    size_t length;
    uint64_t offset, needed, available;
  };
  // Each cut is read as (length, offset of the failed read, bytes it needed, bytes left). The
  // shape list is read whole, so a cut at 15 reports 16 needed and 15 available. Each tag is read
  // alone: at 16 the outer tag needs 1 byte. The reserved pair is read together: at 19 it needs 2
  // and has 1. Stride lists are also read whole: at 27 one needs 16 and has 7. Cuts at 36, 53 and
  // 55 repeat the pattern inside the nested level.
  const Cut cuts[] = {
      {0, 0, 16, 0},  {15, 0, 16, 15}, {16, 16, 1, 0},  {17, 17, 1, 0},
      {19, 18, 2, 1}, {27, 20, 16, 7}, {36, 36, 16, 0}, {53, 53, 1, 0}, {55, 54, 2, 1},
  };
  for (const auto& c : cuts) {
    SCOPED_TRACE(c.length);
    // The cursor sees only the first c.length bytes of full.
    Cursor cursor(full, c.length);
    auto r = TiledLayout::decode_payload(cursor, 2, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), CoreError::DescriptorTruncated(c.offset, c.needed, c.available));
  }
}

TEST(TiledLayout, CopiesAreDeepAndEqualityIsStructural) {
  auto outer = TiledLayout::create({4}, 0x01, 0x04, kNone, kNone, boxed(chain(2)));
  ASSERT_TRUE(outer.ok());
  // The copy must own new levels all the way down: each inner pointer differs from the original's,
  // yet the layouts compare equal.
  TiledLayout copy = *outer;
  EXPECT_EQ(copy, *outer);
  ASSERT_NE(copy.inner_tiled(), nullptr);
  EXPECT_NE(copy.inner_tiled(), outer->inner_tiled());
  EXPECT_NE(copy.inner_tiled()->inner_tiled(), outer->inner_tiled()->inner_tiled());

  // A difference two levels down still makes the layouts differ.
  auto deep_differs = TiledLayout::create(
      {4}, 0x01, 0x04, kNone, kNone,
      boxed(TiledLayout::create({2}, 0x01, 0x04, kNone, kNone,
                                boxed(TiledLayout::create({3}, 0x01, 0x01, kNone, kNone,
                                                          nullptr)))));
  ASSERT_TRUE(deep_differs.ok());
  EXPECT_FALSE(*deep_differs == *outer);
  EXPECT_FALSE(TensorLayout(*deep_differs) == TensorLayout(*outer));

  // These differ only in a stride value, which equality must also compare.
  auto strided_a = TiledLayout::create({4}, 0x03, 0x01, std::vector<int64_t>{1}, kNone, nullptr);
  auto strided_b = TiledLayout::create({4}, 0x03, 0x01, std::vector<int64_t>{2}, kNone, nullptr);
  ASSERT_TRUE(strided_a.ok() && strided_b.ok());
  EXPECT_FALSE(*strided_a == *strided_b);

  // Assigning a nested layout over one with strides and no inner level must give a layout equal to
  // the source.
  TiledLayout assigned = *strided_a;
  assigned = *outer;
  EXPECT_EQ(assigned, *outer);
}

}  // namespace
}  // namespace quilix
