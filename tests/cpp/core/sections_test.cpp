/*
 * Checks the byte layouts of three descriptor sections (statistics, shard and extension type) by
 * encoding a known value to an exact byte table and decoding that table back. Every decode runs on
 * a buffer where the section starts at kBase behind filler bytes. Two helpers drive most refusal
 * tests. One cuts the input at every byte inside each field and expects a truncation error naming
 * that field. The other patches bytes of a good section and expects a given message. Further cases
 * pin the order checks run in, how flag bytes are normalized, and how size arithmetic handles
 * overflow.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "core/descriptor/buffer_handle.h"
#include "core/descriptor/ext_type.h"
#include "core/descriptor/shard.h"
#include "core/descriptor/statistics.h"

namespace quilix {
namespace {

using Bytes = std::vector<uint8_t>;

// Sections sit inside a descriptor, so decode them at a non-zero position
// to check that truncation reports absolute offsets.
constexpr size_t kBase = 40;

// The filler before kBase is nonzero, so a decoder that read from the buffer start instead of the
// cursor position would see wrong values.
Bytes at_base(const Bytes& section) {
  Bytes b(kBase + section.size(), 0xEE);
  std::copy(section.begin(), section.end(), b.begin() + kBase);
  return b;
}

// Offset and size are relative to the section start, not to the buffer.
struct Field {
  size_t offset, size;
};

// For every cut point inside a fixed-layout section, the decoder must name
// the field that does not fit, with the bytes it needs and those left.
template <class Decode>
void expect_truncation_at_every_cut(const Bytes& section, const std::vector<Field>& fields,
                                    Decode decode) {
  // The cursor's limit is kBase + cut, so the bytes at and past the cut are invisible even though
  // the buffer holds the whole section. For example, a cut at 6 inside the field {4, 4} must yield
  // DescriptorTruncated(44, 4, 2): the field's absolute offset, its size, and the two bytes that
  // remain.
  const Bytes input = at_base(section);
  for (const Field& f : fields) {
    for (size_t cut = f.offset; cut < f.offset + f.size; ++cut) {
      SCOPED_TRACE(cut);
      Cursor in(input, kBase + cut, kBase);
      auto r = decode(in);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), CoreError::DescriptorTruncated(kBase + f.offset, f.size, cut - f.offset))
          << r.error().debug_string();
    }
  }
}

// A well-formed section with some bytes changed, and the message the decoder
// refuses it with.
struct Patched {
  // Shown by SCOPED_TRACE so a failing case can be told apart.
  const char* name;
  // Pairs of section-relative index and the byte written there. Patches apply in order, so a later
  // pair at the same index wins.
  std::vector<std::pair<size_t, uint8_t>> patch;
  const char* message;
};

// The decode callable takes the raw section bytes and does its own placing at kBase.
template <class Decode>
void expect_patched_refusals(const Bytes& section, const std::vector<Patched>& cases,
                             Decode decode) {
  for (const Patched& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = section;
    // Several patches in one case let a test check which of two faults is reported first.
    for (auto [at, v] : c.patch) b[at] = v;
    auto r = decode(b);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// ---------------------------------------------------------------- statistics

Statistics sample_statistics() {
  Statistics s;
  s.computed_mask = 0x3F;
  s.nnz = 1024;
  s.sparsity_ratio = 0.5;
  s.value_min = -1.0;
  s.value_max = 2.0;
  s.value_abs_max = 2.0;
  s.value_mean = 0.25;
  s.value_stddev = 1.0;
  s.nm_n = 2;
  s.nm_m = 4;
  s.has_nan = false;
  s.has_inf = true;
  return s;
}

// The layout is 72 bytes: two 4-byte words, then nnz and six doubles at 8 bytes each, then four
// single bytes and a final reserved word. All values are little-endian.
const Bytes kStatisticsBytes = {
    0x3F, 0x00, 0x00, 0x00,                          // computed_mask
    0x00, 0x00, 0x00, 0x00,                          // reserved
    0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // nnz 1024
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xE0, 0x3F,  // 0.5
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0xBF,  // -1.0
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40,  // 2.0
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40,  // 2.0
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xD0, 0x3F,  // 0.25
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F,  // 1.0
    0x02, 0x04, 0x00, 0x01,                          // nm_n, nm_m, has_nan, has_inf
    0x00, 0x00, 0x00, 0x00,                          // reserved2
};

// Decodes with the cursor starting at kBase and limited to the end of the buffer.
Result<Statistics> decode_statistics(const Bytes& section) {
  const Bytes input = at_base(section);
  Cursor in(input, input.size(), kBase);
  return Statistics::decode(in);
}

TEST(StatisticsSection, ExactBytesBothWays) {
  // This ties the table to the declared size, so a layout change shows up here before the byte
  // comparison.
  ASSERT_EQ(kStatisticsBytes.size(), Statistics::kEncodedSize);
  ByteWriter w;
  sample_statistics().encode(w);
  EXPECT_EQ(w.take(), kStatisticsBytes);

  auto r = decode_statistics(kStatisticsBytes);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value(), sample_statistics());
}

// The expected messages show the whole 32-bit mask in hex. Reading the cases, the mask check runs
// before either reserved word, and _reserved is checked before _reserved2.
TEST(StatisticsSection, RefusedSections) {
  const std::vector<Patched> cases = {
      {"mask bit 6", {{0, 0x40}}, "statistics computed_mask 0x00000040 has reserved bits set"},
      {"mask checked before reserved words", {{0, 0x40}, {3, 0x80}, {4, 1}, {71, 1}},
       "statistics computed_mask 0x80000040 has reserved bits set"},
      {"first reserved word", {{7, 0x01}}, "reserved field 'statistics._reserved' must be 0x00"},
      {"first checked before second", {{4, 0x01}, {71, 1}},
       "reserved field 'statistics._reserved' must be 0x00"},
      {"second reserved word", {{70, 0x10}}, "reserved field 'statistics._reserved2' must be 0x00"},
  };
  expect_patched_refusals(kStatisticsBytes, cases, decode_statistics);
}

TEST(StatisticsSection, FlagBytesAndUnmaskedFieldsSurvive) {
  Bytes b = kStatisticsBytes;
  b[0] = 0x00;  // no group valid: every field is still carried through
  // Bytes 66 and 67 are has_nan and has_inf. Any nonzero byte reads as true, and encode writes
  // true back as 0x01, so the round trip differs only at these two indices.
  b[66] = 0x02;
  b[67] = 0xFF;
  auto r = decode_statistics(b);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->has_nan);
  EXPECT_TRUE(r->has_inf);
  EXPECT_EQ(r->nnz, 1024u);
  EXPECT_EQ(r->value_mean, 0.25);
  ByteWriter w;
  r->encode(w);
  Bytes expected = b;
  expected[66] = 0x01;
  expected[67] = 0x01;
  EXPECT_EQ(w.take(), expected);
}

// A record holding NaN or -0.0 must equal its own decoded copy, or a
// descriptor carrying it would not equal itself after a round trip.
TEST(StatisticsSection, NonFiniteValuesRoundTripAsEqualRecords) {
  // Equality must compare the doubles by value bits rather than with ==. Under ==, the NaN record
  // would not equal its copy, and 0.0 would equal -0.0, which the last check forbids.
  Statistics s = sample_statistics();
  s.value_min = std::numeric_limits<double>::quiet_NaN();
  s.value_max = -std::numeric_limits<double>::infinity();
  s.value_mean = -0.0;
  ByteWriter w;
  s.encode(w);
  auto r = decode_statistics(w.take());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(std::isnan(r->value_min));
  EXPECT_EQ(r.value(), s);

  Statistics positive_zero = s;
  positive_zero.value_mean = 0.0;
  EXPECT_FALSE(positive_zero == s);
}

TEST(StatisticsSection, TruncationNamesTheFieldThatDoesNotFit) {
  // The mask and reserved word are 4 bytes each and nnz is 8 bytes. Six doubles follow at 8 bytes
  // each from offset 16, then four 1-byte fields from 64, then the 4-byte reserved word at 68.
  // That ends at 72, the encoded size.
  std::vector<Field> fields = {{0, 4}, {4, 4}, {8, 8}};
  for (size_t off = 16; off < 64; off += 8) fields.push_back({off, 8});
  for (size_t off = 64; off < 68; ++off) fields.push_back({off, 1});
  fields.push_back({68, 4});
  expect_truncation_at_every_cut(kStatisticsBytes, fields,
                                 [](Cursor& in) { return Statistics::decode(in); });
}

// -------------------------------------------------------------------- shard

TEST(ShardSection, CreateComparesLengthsOnly) {
  // Only the two vectors' lengths are compared here. Values are not, as the accepted {4} with
  // offset {9} shows.
  auto bad = Shard::create({1, 2}, {0, 0, 0});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "invalid shape or stride: shard: parent_shape.len() (2) != shard_offset.len() (3)");
  EXPECT_TRUE(Shard::create({}, {}).ok());
  EXPECT_TRUE(Shard::create({4}, {9}).ok());  // bounds are the decoder's business
}

TEST(ShardSection, ExactBytesBothWays) {
  // Each vector is written as rank entries of 8 bytes, parent shape first and then offset. The
  // DYNAMIC offset comes out as eight 0xFF bytes, which gives 32 bytes for rank 2.
  auto shard = Shard::create({1024, 512}, {512, DYNAMIC});
  ASSERT_TRUE(shard.ok());
  const Bytes bytes = {
      0x00, 0x04, 0, 0, 0, 0, 0, 0,  0x00, 0x02, 0, 0, 0, 0, 0, 0,
      0x00, 0x02, 0, 0, 0, 0, 0, 0,  0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
  };
  ByteWriter w;
  shard->encode(w);
  EXPECT_EQ(w.take(), bytes);
  EXPECT_EQ(shard->encoded_size(), bytes.size());

  const Bytes input = at_base(bytes);
  Cursor in(input, input.size(), kBase);
  auto back = Shard::decode(in, 2);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), shard.value());
  // Decoding must consume exactly the encoded bytes and leave the cursor at the end.
  EXPECT_EQ(in.position(), input.size());

  Cursor empty(input, input.size(), kBase);
  // Rank 0 reads nothing, so the cursor stays at kBase and an empty shard is returned.
  auto rank0 = Shard::decode(empty, 0);
  ASSERT_TRUE(rank0.ok());
  EXPECT_EQ(rank0->rank(), 0u);
  EXPECT_EQ(empty.position(), kBase);
}

TEST(ShardSection, TruncationAndForgedRank) {
  // The contents do not matter for truncation, so zeros serve. The same 32 bytes back the
  // forged-rank loop below.
  const Bytes bytes(32, 0);
  const Bytes input = at_base(bytes);
  const std::vector<Field> fields = {{0, 8}, {8, 8}, {16, 8}, {24, 8}};
  expect_truncation_at_every_cut(bytes, fields, [](Cursor& in) { return Shard::decode(in, 2); });

  // A rank no input could hold is refused at the first missing entry,
  // without reserving memory for it.
  for (size_t rank : {size_t{5}, size_t{1} << 40, std::numeric_limits<size_t>::max()}) {
    SCOPED_TRACE(rank);
    Cursor in(input, input.size(), kBase);
    auto r = Shard::decode(in, rank);
    ASSERT_FALSE(r.ok());
    // The four 8-byte entries that exist are read first. The error then names offset 32 with 8
    // bytes needed and 0 left. This shows entries are read one by one rather than after reserving
    // space for the claimed rank.
    EXPECT_EQ(r.error(), CoreError::DescriptorTruncated(kBase + 32, 8, 0));
  }
}

// Each case gives a shard (parent and offset) and a shape to place in it. The error names the
// dimension, offset, size and parent extent, or it is an InvalidShape error when the ranks differ.
TEST(ShardSection, CheckBounds) {
  struct Case {
    const char* name;
    std::vector<uint64_t> parent, offset, shape;
    std::optional<CoreError> error;
  };
  const uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // In "sum saturates", kMax - 1 + 5 would wrap to 3 and pass as within 100. Saturating to kMax
  // makes the check fail instead. A DYNAMIC size counts as a huge number, so it only fits a parent
  // that is itself DYNAMIC.
  const Case cases[] = {
      {"fits exactly", {8, 8}, {4, 0}, {4, 8}, {}},
      {"over in dim 0", {8, 8}, {4, 0}, {5, 8}, CoreError::ShardOutOfBounds(0, 4, 5, 8)},
      {"over in dim 1", {8, 8}, {0, 1}, {8, 8}, CoreError::ShardOutOfBounds(1, 1, 8, 8)},
      {"first failing dimension wins", {8, 8}, {9, 9}, {0, 0}, CoreError::ShardOutOfBounds(0, 9, 0, 8)},
      {"rank 0", {}, {}, {}, {}},
      {"dynamic extent in a static parent", {8}, {0}, {DYNAMIC},
       CoreError::ShardOutOfBounds(0, 0, DYNAMIC, 8)},
      {"dynamic extent in a dynamic parent", {DYNAMIC}, {0}, {DYNAMIC}, {}},
      {"sum saturates instead of wrapping", {100}, {kMax - 1}, {5},
       CoreError::ShardOutOfBounds(0, kMax - 1, 5, 100)},
      {"rank mismatch", {8, 8}, {0, 0}, {8},
       CoreError::InvalidShape("shard.parent_shape.len() (2) != shape.rank() (1)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shard = Shard::create(c.parent, c.offset);
    ASSERT_TRUE(shard.ok());
    auto st = shard->check_bounds(c.shape);
    if (!c.error) {
      EXPECT_TRUE(st.ok()) << st.error().message();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error(), *c.error) << st.error().debug_string();
    }
  }
  auto shard = Shard::create({8, 8}, {4, 0});
  // The message order is dimension, then offset + size > parent.
  EXPECT_EQ(shard->check_bounds(std::vector<uint64_t>{5, 8}).error().message(),
            "shard out of bounds on dim 0: offset 4 + size 5 > parent 8");
}

// ------------------------------------------------------------ extension type

struct ExtArgs {
  // Only width and packing have no default, so make({w, p}) builds an unsigned integer type with
  // every other field zero.
  uint32_t bit_width;
  uint8_t packing;
  bool is_float = false, is_signed = false;
  uint8_t sign_bits = 0, exponent_bits = 0, mantissa_bits = 0;
  uint32_t exponent_bias = 0;
  bool has_nan = false, has_inf = false;
};

Result<ExtensionType> make(const ExtArgs& a) {
  return ExtensionType::create(a.bit_width, a.packing, a.is_float, a.is_signed, a.sign_bits,
                               a.exponent_bits, a.mantissa_bits, a.exponent_bias, a.has_nan,
                               a.has_inf);
}

TEST(ExtensionTypeSection, PackingRule) {
  for (uint32_t w : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 12u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(w);
    // Widths 1, 2 and 4 pack 8, 4 and 2 values per byte. Any width of 8 or more packs 1. Widths 3,
    // 5, 6 and 7 give 0, meaning no packing factor is accepted.
    const uint8_t want = w == 1 ? 8 : w == 2 ? 4 : w == 4 ? 2 : w >= 8 ? 1 : 0;
    EXPECT_EQ(ExtensionType::packing_factor_for(w), want);
    // Every possible packing byte is tried. Only the single factor from the rule may succeed, and
    // every refusal must carry that byte and the width.
    for (int p = 0; p < 256; ++p) {
      auto r = make({w, static_cast<uint8_t>(p)});
      ASSERT_EQ(r.ok(), want != 0 && p == want) << p;
      if (!r.ok()) {
        EXPECT_EQ(r.error(), CoreError::ExtensionTypePackingInvalid(uint8_t(p), w));
      }
    }
  }
  EXPECT_EQ(make({3, 1}).error().message(),
            "extension type packing invalid: bit_width=3, packing_factor=1");
}

TEST(ExtensionTypeSection, FieldRulesAtConstruction) {
  struct Case {
    const char* name;
    ExtArgs args;
    const char* message;  // nullptr: accepted
  };
  // Argument order follows ExtArgs. Reading the paired cases, the checks run in this order:
  // packing, then the sign_bits range, then the float-sign rule, then the integer-field rule.
  const Case cases[] = {
      {"float", {8, 1, true, false, 1, 4, 3, 7, true, true}, nullptr},
      {"float without sign bit", {8, 1, true, false, 0, 8}, nullptr},
      {"signed integer", {24, 1, false, true}, nullptr},
      {"sign_bits 2", {8, 1, true, false, 2},
       "extension type field invalid: sign_bits must be 0 or 1"},
      {"packing before fields", {16, 2, true, true, 2}, "extension type packing invalid: bit_width=16, packing_factor=2"},
      {"sign_bits before float sign", {8, 1, true, true, 2},
       "extension type field invalid: sign_bits must be 0 or 1"},
      {"signed float", {8, 1, true, true},
       "extension type field invalid: is_signed must be false for float types; a float's sign "
       "is carried by sign_bits"},
      {"integer with exponent bits", {8, 1, false, false, 0, 4},
       "extension type field invalid: sign_bits, exponent_bits, mantissa_bits and exponent_bias "
       "must be 0 for integer types"},
      {"integer with bias", {8, 1, false, false, 0, 0, 0, 127},
       "extension type field invalid: sign_bits, exponent_bits, mantissa_bits and exponent_bias "
       "must be 0 for integer types"},
      {"integer with sign bit", {4, 2, false, true, 1},
       "extension type field invalid: sign_bits, exponent_bits, mantissa_bits and exponent_bias "
       "must be 0 for integer types"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = make(c.args);
    if (c.message == nullptr) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

// The layout is 20 bytes: a 4-byte width, six single bytes, a 2-byte reserved field, a 4-byte
// bias, two flag bytes and a 2-byte final reserved field.
const Bytes kExtBytes = {
    0x0C, 0x00, 0x00, 0x00,  // bit_width 12
    0x01, 0x01, 0x00,        // packing 1, float, unsigned
    0x01, 0x05, 0x06,        // sign, exponent, mantissa bits
    0x00, 0x00,              // reserved
    0x0F, 0x00, 0x00, 0x00,  // exponent_bias 15
    0x01, 0x00,              // has_nan, has_inf
    0x00, 0x00,              // reserved2
};

Result<ExtensionType> decode_ext(const Bytes& section) {
  const Bytes input = at_base(section);
  Cursor in(input, input.size(), kBase);
  return ExtensionType::decode(in);
}

TEST(ExtensionTypeSection, ExactBytesBothWays) {
  auto t = make({12, 1, true, false, 1, 5, 6, 15, true, false});
  ASSERT_TRUE(t.ok());
  ByteWriter w;
  t->encode(w);
  EXPECT_EQ(w.take(), kExtBytes);
  auto back = decode_ext(kExtBytes);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back.value(), t.value());
}

TEST(ExtensionTypeSection, DecodeChecksPackingAndReservedOnly) {
  // An integer type with a bias is refused by the constructor but read from
  // foreign bytes, and written back unchanged.
  Bytes integer = kExtBytes;
  // Byte 5 is the float flag. Clearing it makes an integer type that still has sign, exponent,
  // mantissa and bias fields set, which the decoder does not check.
  integer[5] = 0x00;
  auto r = decode_ext(integer);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->exponent_bias(), 15u);
  ByteWriter w;
  r->encode(w);
  EXPECT_EQ(w.take(), integer);

  Bytes flags = kExtBytes;
  // Bytes 5, 6, 16 and 17 are the is_float, is_signed, has_nan and has_inf flags. Value 2 reads as
  // true and is written back as 1.
  flags[5] = flags[6] = flags[16] = flags[17] = 0x02;
  auto f = decode_ext(flags);
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE(f->is_float() && f->is_signed() && f->has_nan() && f->has_inf());
  ByteWriter fw;
  f->encode(fw);
  Bytes expected = flags;
  expected[5] = expected[6] = expected[16] = expected[17] = 0x01;
  EXPECT_EQ(fw.take(), expected);

  // The low and high bytes of the 2-byte reserved field are both caught as _reserved. The packing
  // check runs before the reserved fields, and _reserved is checked before _reserved2.
  const std::vector<Patched> cases = {
      {"width 3", {{0, 3}}, "extension type packing invalid: bit_width=3, packing_factor=1"},
      {"packing 2 for width 12", {{4, 2}}, "extension type packing invalid: bit_width=12, packing_factor=2"},
      {"packing before reserved", {{0, 0}, {10, 1}}, "extension type packing invalid: bit_width=0, packing_factor=1"},
      {"reserved low byte", {{10, 1}}, "reserved field 'ext_type._reserved' must be 0x00"},
      {"reserved high byte", {{11, 0x80}, {19, 1}}, "reserved field 'ext_type._reserved' must be 0x00"},
      {"reserved2", {{19, 1}}, "reserved field 'ext_type._reserved2' must be 0x00"},
  };
  expect_patched_refusals(kExtBytes, cases, decode_ext);
}

TEST(ExtensionTypeSection, TruncationNamesTheFieldThatDoesNotFit) {
  // Each of the 12 fields, in section order, at its offset and size from the 20-byte layout.
  const std::vector<Field> fields = {{0, 4}, {4, 1},  {5, 1},  {6, 1},  {7, 1},  {8, 1},
                                     {9, 1}, {10, 2}, {12, 4}, {16, 1}, {17, 1}, {18, 2}};
  expect_truncation_at_every_cut(kExtBytes, fields,
                                 [](Cursor& in) { return ExtensionType::decode(in); });
}

TEST(ExtensionTypeSection, BufferSizeRoundsUpAndRefusesOverflow) {
  const uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    uint32_t bit_width;
    uint64_t count;
    std::optional<uint64_t> bytes;
  };
  // The result is ceil(bit_width × count / 8), or nullopt when the byte count passes 2^64 - 1.
  // Examples: 24 × 10 = 240 bits gives 30 bytes. 1 × kMax gives 2^61 bytes after rounding up. 64 ×
  // (2^61 - 1) bits gives 2^64 - 8 bytes, which is kMax - 7. One more element overflows.
  const Case cases[] = {
      {4, 7, 4},
      {1, 9, 2},
      {2, 5, 2},
      {24, 10, 30},
      {8, 0, 0},
      {4, 0, 0},
      {12, 1, 2},  // 1.5 bytes, not 1
      {12, 3, 5},  // 4.5 bytes, not 3
      {9, 7, 8},
      {33, 1, 5},
      {1, kMax, uint64_t{1} << 61},
      {8, kMax, kMax},
      {16, kMax, std::nullopt},
      {12, uint64_t{1} << 63, (uint64_t{3} << 62)},
      {12, kMax, std::nullopt},
      {64, (uint64_t{1} << 61) - 1, kMax - 7},
      {64, uint64_t{1} << 61, std::nullopt},
      {0xFFFFFFFF, 8, 0xFFFFFFFFull},
      {0xFFFFFFFF, kMax, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bit_width << " bits x " << c.count);
    // Each width is paired with its own packing factor, so only the size arithmetic is under test.
    auto t = make({c.bit_width, ExtensionType::packing_factor_for(c.bit_width)});
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(extension_buffer_size(t.value(), c.count), c.bytes);
  }
}

}  // namespace
}  // namespace quilix
