/*
 * Tests of the quantization scheme descriptor: exact section bytes for each scheme and their
 * decoding back, `encode_into` bounds, classification of all 256 tag values, and refusal of
 * malformed sections and constructor arguments with exact messages. The order of the rows also
 * pins which check runs first. A round-trip check over a grid of constructor arguments ties the
 * constructors to `decode`. The `ValidateBuffers` fixture checks parameter-buffer indices against
 * a small table of buffer handles, and a final test covers equality. `widen` and `must` turn each
 * scheme's own `Result` into a `QuantizationScheme`, and `section` assembles raw sections for the
 * decoder tests.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/quantization/scheme.h"
#include "result_test_util.h"

namespace quilix {
namespace {

using Bytes = std::vector<uint8_t>;

// Converts a concrete scheme's result to the common scheme type, passing an error through
// unchanged, so constructor refusals of every scheme share one table.
template <class T>
Result<QuantizationScheme> widen(Result<T> r) {
  if (!r.ok()) return r.error();
  return QuantizationScheme(r.value());
}

// For constructions the test expects to succeed; it wraps the unwrapped scheme in the common
// variant.
template <class T>
QuantizationScheme must(Result<T> r) {
  return QuantizationScheme(test_support::must(std::move(r)));
}

// A section assembled from its header, 32-bit words and trailing bytes.
Bytes section(uint8_t tag, uint8_t version, uint16_t flags, std::vector<uint32_t> words,
              Bytes tail = {}) {
  ByteWriter w;
  // The header takes four bytes (tag, version, 16-bit flags), matching the "need 4" in the
  // short-header refusals; the words and tail follow in the order given.
  w.u8(tag);
  w.u8(version);
  w.u16(flags);
  for (uint32_t v : words) w.u32(v);
  w.bytes(tail);
  return w.take();
}

// The all-ones index that the refusal messages call the reserved sentinel; symmetric schemes must
// carry it as their zero-point index.
constexpr uint32_t kNone = 0xFFFFFFFF;
const ElementType kF16{ElementKind::Float16};
const ElementType kBF16{ElementKind::BFloat16};
const ElementType kF32{ElementKind::Float32};

// `bytes` is compared whole against `encode()`, so its length is also the scheme's encoded size.
struct WireCase {
  const char* name;
  QuantizationScheme scheme;
  Bytes bytes;  // written out by hand from the section tables
};

// One case per variant, with both symmetric and asymmetric forms of the per-channel and per-block
// schemes. The sections are 16, 20 or 24 bytes long, and three tests reuse these cases.
std::vector<WireCase> wire_cases() {
  return {
      {"per_tensor", must(PerTensorAffine::create(0.5f, -3)),
       {0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3F,
        0xFD, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00}},
      {"per_channel_symmetric", must(PerChannelAffine::symmetric(2, 7)),
       {0x02, 0x01, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x07, 0x00,
        0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x03, 0x00, 0x00, 0x00}},
      {"per_channel_asymmetric", must(PerChannelAffine::asymmetric(1, 3, 4)),
       {0x02, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00,
        0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00}},
      {"per_block_symmetric", must(PerBlockAffine::symmetric(0, 64, 1, kBF16)),
       {0x03, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00,
        0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x00, 0x00}},
      {"per_block_asymmetric", must(PerBlockAffine::asymmetric(1, 32, 2, 3, kF16)),
       {0x03, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00,
        0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
      {"nf4", must(NF4::create(0, 64, 1)),
       {0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x40, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
      {"mxfp", must(MXFP::create(2, 32, 5)),
       {0x05, 0x01, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,
        0x20, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00}},
  };
}

TEST(Quantization, EncodesExactBytesAndDecodesBack) {
  for (const auto& c : wire_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.scheme.encode(), c.bytes);
    EXPECT_EQ(c.scheme.encoded_size(), c.bytes.size());
    // The first byte of every section is the scheme tag.
    EXPECT_EQ(c.scheme.tag(), c.bytes[0]);

    auto back = QuantizationScheme::decode(c.bytes);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back.value(), c.scheme);

    // Trailing bytes belong to whoever wrapped the section.
    Bytes longer = c.bytes;
    // Extra bytes after a complete section are ignored: `decode` reads only the size its scheme
    // needs from the front.
    longer.insert(longer.end(), {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF});
    auto back_long = QuantizationScheme::decode(longer);
    ASSERT_TRUE(back_long.ok()) << back_long.error().message();
    EXPECT_EQ(back_long.value(), c.scheme);

    // Version 0 sections are read as well; we always write 1.
    Bytes v0 = c.bytes;
    // Byte 1 is the version field; clearing it must still decode to an equal scheme.
    v0[1] = 0;
    auto back_v0 = QuantizationScheme::decode(v0);
    ASSERT_TRUE(back_v0.ok()) << back_v0.error().message();
    EXPECT_EQ(back_v0.value(), c.scheme);
  }
}

TEST(Quantization, EncodeIntoWritesOnlyTheSection) {
  for (const auto& c : wire_cases()) {
    SCOPED_TRACE(c.name);
    // Three spare bytes filled with 0x5A detect any write past the section.
    Bytes out(c.bytes.size() + 3, 0x5A);
    ASSERT_TRUE(c.scheme.encode_into(out).ok());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + c.bytes.size()), c.bytes);
    EXPECT_EQ(Bytes(out.end() - 3, out.end()), Bytes(3, 0x5A));

    Bytes small(c.bytes.size() - 1, 0x5A);
    auto st = c.scheme.encode_into(small);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(),
              "invalid quantization descriptor: output buffer too short: need " +
                  std::to_string(c.bytes.size()) + " bytes, have " +
                  std::to_string(small.size()));
    EXPECT_EQ(small, Bytes(c.bytes.size() - 1, 0x5A));
  }
}

// Sweeps all 256 tag values. Tags 1 to 5 name schemes; the rest are split into unknown, reserved,
// private and invalid ranges, each with its own error kind.
TEST(Quantization, TagSpace) {
  struct Range {
    int lo, hi;
    int named;  // tag of a named scheme (lo == hi) or -1
    CoreErrorKind error;
  };
  const Range ranges[] = {
      {0x00, 0x00, -1, CoreErrorKind::InvalidQuantizationSchemeTag},
      {0x01, 0x01, 1, {}},
      {0x02, 0x02, 2, {}},
      {0x03, 0x03, 3, {}},
      {0x04, 0x04, 4, {}},
      {0x05, 0x05, 5, {}},
      {0x06, 0x5F, -1, CoreErrorKind::UnknownQuantizationSchemeTag},
      {0x60, 0xEF, -1, CoreErrorKind::ReservedQuantizationSchemeTag},
      {0xF0, 0xFE, -1, CoreErrorKind::PrivateQuantizationSchemeTag},
      {0xFF, 0xFF, -1, CoreErrorKind::InvalidQuantizationSchemeTag},
  };
  // Sums the widths of all ranges; reaching 256 guards against a range missing from the table.
  int covered = 0;
  for (const auto& r : ranges) {
    for (int t = r.lo; t <= r.hi; ++t, ++covered) {
      SCOPED_TRACE(t);
      auto kind = quantization_kind_from_tag(static_cast<uint8_t>(t));
      // The tag is classified before the length is looked at.
      auto decoded = QuantizationScheme::decode(Bytes{static_cast<uint8_t>(t), 1});
      ASSERT_FALSE(decoded.ok());
      if (r.named > 0) {
        ASSERT_TRUE(kind.ok());
        // A named tag maps to the enum value one below it, e.g. tag 3 gives 2.
        EXPECT_EQ(static_cast<int>(kind.value()), r.named - 1);
        EXPECT_EQ(decoded.error().kind(), CoreErrorKind::QuantizationDescriptorTooShort);
      } else {
        ASSERT_FALSE(kind.ok());
        EXPECT_EQ(kind.error().kind(), r.error);
        // The offending tag is carried as the error's first field.
        EXPECT_EQ(kind.error().field(0), static_cast<uint64_t>(t));
        EXPECT_EQ(decoded.error(), kind.error());
      }
    }
  }
  EXPECT_EQ(covered, 256);
  // The messages differ per class, so the exact text is pinned for one tag of each.
  EXPECT_EQ(quantization_kind_from_tag(0xF0).error().message(),
            "private quantization scheme tag: 0xF0 is implementation-private and not "
            "interpretable by this implementation");
  EXPECT_EQ(quantization_kind_from_tag(0x60).error().message(),
            "reserved quantization scheme tag: 0x60 is reserved for future specification versions");
  EXPECT_EQ(quantization_kind_from_tag(0x07).error().message(),
            "unknown quantization scheme tag: 0x07");
  EXPECT_EQ(quantization_kind_from_tag(0xFF).error().message(),
            "invalid quantization scheme tag: 0xFF is permanently reserved");
}

TEST(Quantization, RefusedSections) {
  // The bit pattern of 1.0f, a valid scale word for rows meant to fail elsewhere.
  const uint32_t one = std::bit_cast<uint32_t>(1.0f);
  // A tail whose first byte 0x03 is the float32 scale type tag, as the per-channel messages name
  // it.
  const Bytes f32_type = {0x03, 0, 0, 0};
  struct Case {
    const char* name;
    Bytes bytes;
    const char* message;
  };
  // Order of checks: tag, then version, then length, then flags, then fields. The per-block flags
  // row also has block size 1 but reports the flags, and the per-channel sentinel row has a bad
  // scale type but reports the sentinel. Reserved mask 0xFFFE leaves bit 0 as the SYMMETRIC flag
  // for per-channel and per-block; masks of 0xFFFF refuse any flag. Negative zero is reported as
  // -0.
  const Case cases[] = {
      {"empty", {}, "quantization descriptor too short: have 0 bytes, need 4"},
      {"unknown tag before length", {0x07, 1, 0}, "unknown quantization scheme tag: 0x07"},
      {"short header", {0x01, 1, 0}, "quantization descriptor too short: have 3 bytes, need 4"},
      {"version 2", section(1, 2, 0, {one, 0, 0}),
       "unsupported scheme version: scheme tag 0x01 version 2 is not supported (highest "
       "supported: 1)"},
      {"version checked before length", {0x03, 9, 0, 0},
       "unsupported scheme version: scheme tag 0x03 version 9 is not supported (highest "
       "supported: 1)"},

      {"per-tensor short", section(1, 1, 0, {one, 0}, {0, 0, 0}),
       "quantization descriptor too short: have 15 bytes, need 16"},
      {"per-tensor flags", section(1, 1, 1, {0, 0, 1}),
       "reserved quantization flags bits set: 0x0001 (reserved mask: 0xFFFF)"},
      {"per-tensor reserved", section(1, 1, 0, {one, 0, 0x00010000}),
       "invalid quantization descriptor: per-tensor affine reserved bytes [12..16] must be 0x00"},
      {"per-tensor zero scale", section(1, 1, 0, {0, 0, 0}),
       "invalid quantization descriptor: per-tensor affine scale must be finite and non-zero, "
       "got 0"},
      {"per-tensor negative zero", section(1, 1, 0, {0x80000000, 0, 0}),
       "invalid quantization descriptor: per-tensor affine scale must be finite and non-zero, "
       "got -0"},
      {"per-tensor infinity", section(1, 1, 0, {0x7F800000, 0, 0}),
       "invalid quantization descriptor: per-tensor affine scale must be finite and non-zero, "
       "got inf"},
      {"per-tensor nan", section(1, 1, 0, {0x7FC00000, 0, 0}),
       "invalid quantization descriptor: per-tensor affine scale must be finite and non-zero, "
       "got nan"},

      {"per-channel short", section(2, 1, 1, {0, 1, kNone}, {0x03, 0, 0}),
       "quantization descriptor too short: have 19 bytes, need 20"},
      {"per-channel flags", section(2, 1, 2, {0, kNone, kNone}, {0x07, 1, 1, 1}),
       "reserved quantization flags bits set: 0x0002 (reserved mask: 0xFFFE)"},
      {"per-channel scale sentinel", section(2, 1, 1, {0, kNone, kNone}, {0x07, 1, 1, 1}),
       "invalid quantization descriptor: scale_buffer_index must not be 0xFFFFFFFF"},
      {"per-channel scale type", section(2, 1, 1, {0, 1, kNone}, {0x01, 1, 0, 0}),
       "invalid quantization descriptor: per-channel affine scale_type_tag must be 0x03 "
       "(float32) in v1, got 0x01"},
      {"per-channel reserved", section(2, 1, 1, {0, 1, 5}, {0x03, 0, 1, 0}),
       "invalid quantization descriptor: per-channel affine reserved bytes [17..20] must be "
       "0x00"},
      {"per-channel symmetric with zero point", section(2, 1, 1, {0, 1, 5}, f32_type),
       "invalid quantization descriptor: SYMMETRIC flag is set but zero_point_buffer_index is "
       "not 0xFFFFFFFF"},
      {"per-channel asymmetric without zero point", section(2, 1, 0, {0, 1, kNone}, f32_type),
       "invalid quantization descriptor: SYMMETRIC flag is not set but zero_point_buffer_index "
       "is 0xFFFFFFFF"},

      {"per-block short", section(3, 1, 1, {0, 64, 1, kNone}, {0x03, 0, 0}),
       "quantization descriptor too short: have 23 bytes, need 24"},
      {"per-block flags", section(3, 1, 0x8001, {0, 1, 1, 5}, {0x09, 1, 1, 1}),
       "reserved quantization flags bits set: 0x8001 (reserved mask: 0xFFFE)"},
      {"per-block block size 1", section(3, 1, 1, {0, 1, 1, 5}, {0x09, 1, 1, 1}),
       "invalid block_size 1 for scheme 0x03: must be a power of two in [2, 4294967295]"},
      {"per-block block size 0", section(3, 1, 1, {0, 0, 1, kNone}, f32_type),
       "invalid block_size 0 for scheme 0x03: must be a power of two in [2, 4294967295]"},
      {"per-block block size 48", section(3, 1, 1, {0, 48, 1, kNone}, f32_type),
       "invalid block_size 48 for scheme 0x03: must be a power of two in [2, 4294967295]"},
      {"per-block scale type 0", section(3, 1, 1, {0, 64, 1, kNone}, {0x00, 0, 0, 0}),
       "invalid quantization descriptor: per-block affine scale_type_tag must be 0x01, 0x02, or "
       "0x03, got 0x00"},
      {"per-block scale type 4", section(3, 1, 1, {0, 64, 1, kNone}, {0x04, 1, 0, 0}),
       "invalid quantization descriptor: per-block affine scale_type_tag must be 0x01, 0x02, or "
       "0x03, got 0x04"},
      {"per-block reserved", section(3, 1, 1, {0, 64, 1, 5}, {0x03, 0, 0, 1}),
       "invalid quantization descriptor: per-block affine reserved bytes [21..24] must be 0x00"},
      {"per-block symmetric with zero point", section(3, 1, 1, {0, 64, 1, 5}, f32_type),
       "invalid quantization descriptor: SYMMETRIC flag is set but zero_point_buffer_index is "
       "not 0xFFFFFFFF"},

      {"nf4 short", section(4, 1, 0, {0, 64}, {1, 0, 0}),
       "quantization descriptor too short: have 15 bytes, need 16"},
      {"nf4 flags", section(4, 1, 1, {0, 4, kNone}),
       "reserved quantization flags bits set: 0x0001 (reserved mask: 0xFFFF)"},
      {"nf4 block size 4", section(4, 1, 0, {0, 4, kNone}),
       "invalid block_size 4 for scheme 0x04: must be a power of two in [8, 4294967295]"},
      {"nf4 block size 12", section(4, 1, 0, {0, 12, 1}),
       "invalid block_size 12 for scheme 0x04: must be a power of two in [8, 4294967295]"},
      {"nf4 scale sentinel", section(4, 1, 0, {0, 64, kNone}),
       "invalid quantization descriptor: NF4 scale_buffer_index must not be 0xFFFFFFFF"},

      {"mxfp short", section(5, 1, 0, {0, 32}, {1}),
       "quantization descriptor too short: have 13 bytes, need 16"},
      {"mxfp flags", section(5, 1, 4, {0, 4096, kNone}),
       "reserved quantization flags bits set: 0x0004 (reserved mask: 0xFFFF)"},
      {"mxfp block size 4096", section(5, 1, 0, {0, 4096, kNone}),
       "invalid block_size 4096 for scheme 0x05: must be a power of two in [16, 2048]"},
      {"mxfp block size 8", section(5, 1, 0, {0, 8, 1}),
       "invalid block_size 8 for scheme 0x05: must be a power of two in [16, 2048]"},
      {"mxfp scale sentinel", section(5, 1, 0, {0, 2048, kNone}),
       "invalid quantization descriptor: MXFP scale_buffer_index must not be 0xFFFFFFFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = QuantizationScheme::decode(c.bytes);
    ASSERT_FALSE(r.ok());
    // Only the message is compared here; error kinds are covered by other tests.
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(Quantization, AcceptedEdgeSections) {
  // Smallest subnormal scale.
  auto sub = QuantizationScheme::decode(section(1, 1, 0, {0x00000001, 0x80000000, 0}));
  ASSERT_TRUE(sub.ok()) << sub.error().message();
  const auto* pt = sub->get_if<PerTensorAffine>();
  ASSERT_NE(pt, nullptr);
  EXPECT_EQ(pt->scale(), std::numeric_limits<float>::denorm_min());
  // The zero-point word decodes as a signed 32-bit value, here the minimum.
  EXPECT_EQ(pt->zero_point(), std::numeric_limits<int32_t>::min());

  // Per-block with the flag clear keeps whatever zero-point index it reads,
  // the sentinel included, and writes the same bytes back.
  const Bytes pb = section(3, 1, 0, {0, 64, kNone, kNone}, {0x03, 0, 0, 0});
  auto block = QuantizationScheme::decode(pb);
  ASSERT_TRUE(block.ok()) << block.error().message();
  const auto* b = block->get_if<PerBlockAffine>();
  ASSERT_NE(b, nullptr);
  EXPECT_FALSE(b->is_symmetric());
  // The sentinel is kept as a present value, not turned into an empty optional.
  EXPECT_EQ(b->zero_point_buffer_index(), std::optional<uint32_t>(kNone));
  // Per-block decoding also accepts the sentinel as its scale index, although per-channel, NF4 and
  // MXFP decoding refuse it.
  EXPECT_EQ(b->scale_buffer_index(), kNone);
  EXPECT_EQ(b->scale_type(), kF32);
  // Re-encoding gives the decoded bytes exactly, sentinels included.
  EXPECT_EQ(block->encode(), pb);

  const ElementType scale_types[] = {kF16, kBF16, kF32};
  // Scale type tags 1, 2 and 3 give Float16, BFloat16 and Float32; block size 2 is the smallest
  // that per-block accepts.
  for (uint8_t t = 1; t <= 3; ++t) {
    auto r = QuantizationScheme::decode(section(3, 1, 1, {0, 2, 0, kNone}, {t, 0, 0, 0}));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->get_if<PerBlockAffine>()->scale_type(), scale_types[t - 1]);
  }
}

TEST(Quantization, RefusedConstructions) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    // `std::function` lets lambdas that capture `nan` and `inf` share one field type with
    // capture-less ones.
    std::function<Result<QuantizationScheme>()> make;
    const char* message;
  };
  // Constructor messages add "(reserved sentinel)", unlike the decoder's. Asymmetric per-channel
  // checks the scale index before the zero point, and per-block checks block size before scale
  // type (block size 3 with Int8 reports the block size). Block sizes must be powers of two: at
  // least 2 for per-block, at least 8 for NF4, and 16 to 2048 for MXFP.
  const Case cases[] = {
      {"per-tensor 0", [] { return widen(PerTensorAffine::create(0.0f, 0)); },
       "invalid quantization descriptor: per-tensor affine scale must be finite and non-zero, "
       "got 0"},
      {"per-tensor -0", [] { return widen(PerTensorAffine::create(-0.0f, 0)); },
       "invalid quantization descriptor: per-tensor affine scale must be finite and non-zero, "
       "got -0"},
      {"per-tensor inf", [&] { return widen(PerTensorAffine::create(inf, 0)); },
       "invalid quantization descriptor: per-tensor affine scale must be finite and non-zero, "
       "got inf"},
      {"per-tensor -inf", [&] { return widen(PerTensorAffine::create(-inf, 0)); },
       "invalid quantization descriptor: per-tensor affine scale must be finite and non-zero, "
       "got -inf"},
      {"per-tensor nan", [&] { return widen(PerTensorAffine::create(nan, 0)); },
       "invalid quantization descriptor: per-tensor affine scale must be finite and non-zero, "
       "got nan"},
      {"per-channel symmetric sentinel", [] { return widen(PerChannelAffine::symmetric(0, kNone)); },
       "invalid quantization descriptor: scale_buffer_index must not be 0xFFFFFFFF (reserved "
       "sentinel)"},
      {"per-channel asymmetric scale sentinel first",
       [] { return widen(PerChannelAffine::asymmetric(0, kNone, kNone)); },
       "invalid quantization descriptor: scale_buffer_index must not be 0xFFFFFFFF (reserved "
       "sentinel)"},
      {"per-channel asymmetric zero-point sentinel",
       [] { return widen(PerChannelAffine::asymmetric(0, 1, kNone)); },
       "invalid quantization descriptor: zero_point_buffer_index must not be 0xFFFFFFFF "
       "(reserved sentinel)"},
      {"per-block block size 1", [] { return widen(PerBlockAffine::symmetric(0, 1, 1, kF32)); },
       "invalid block_size 1 for scheme 0x03: must be a power of two in [2, 4294967295]"},
      {"per-block block size 0", [] { return widen(PerBlockAffine::asymmetric(0, 0, 1, 2, kF32)); },
       "invalid block_size 0 for scheme 0x03: must be a power of two in [2, 4294967295]"},
      {"per-block Int8 scale",
       [] { return widen(PerBlockAffine::symmetric(0, 64, 1, ElementType(ElementKind::Int8))); },
       "invalid quantization descriptor: per-block affine scale_type must be Float16, BFloat16, "
       "or Float32, got Int8"},
      {"per-block Float64 scale",
       [] { return widen(PerBlockAffine::asymmetric(0, 2, 1, 2, ElementType(ElementKind::Float64))); },
       "invalid quantization descriptor: per-block affine scale_type must be Float16, BFloat16, "
       "or Float32, got Float64"},
      {"per-block extension scale",
       [] { return widen(PerBlockAffine::symmetric(0, 2, 1, ElementType::extension(0xF0))); },
       "invalid quantization descriptor: per-block affine scale_type must be Float16, BFloat16, "
       "or Float32, got Extension(240)"},
      {"per-block block size before scale type",
       [] { return widen(PerBlockAffine::symmetric(0, 3, 1, ElementType(ElementKind::Int8))); },
       "invalid block_size 3 for scheme 0x03: must be a power of two in [2, 4294967295]"},
      {"nf4 block size 4", [] { return widen(NF4::create(0, 4, 1)); },
       "invalid block_size 4 for scheme 0x04: must be a power of two in [8, 4294967295]"},
      {"nf4 block size 12", [] { return widen(NF4::create(0, 12, 1)); },
       "invalid block_size 12 for scheme 0x04: must be a power of two in [8, 4294967295]"},
      {"nf4 block size 0", [] { return widen(NF4::create(0, 0, kNone)); },
       "invalid block_size 0 for scheme 0x04: must be a power of two in [8, 4294967295]"},
      {"nf4 scale sentinel", [] { return widen(NF4::create(0, 64, kNone)); },
       "invalid quantization descriptor: NF4 scale_buffer_index must not be 0xFFFFFFFF "
       "(reserved sentinel)"},
      {"mxfp block size 8", [] { return widen(MXFP::create(0, 8, 1)); },
       "invalid block_size 8 for scheme 0x05: must be a power of two in [16, 2048]"},
      {"mxfp block size 4096", [] { return widen(MXFP::create(0, 4096, kNone)); },
       "invalid block_size 4096 for scheme 0x05: must be a power of two in [16, 2048]"},
      {"mxfp block size 48", [] { return widen(MXFP::create(0, 48, 1)); },
       "invalid block_size 48 for scheme 0x05: must be a power of two in [16, 2048]"},
      {"mxfp scale sentinel", [] { return widen(MXFP::create(0, 32, kNone)); },
       "invalid quantization descriptor: MXFP scale_buffer_index must not be 0xFFFFFFFF "
       "(reserved sentinel)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.make();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// Every scheme a constructor accepts must survive its own section: a scheme
// stored in a descriptor is only ever read back through decode().
TEST(Quantization, EveryConstructedSchemeDecodesToItself) {
  // The indices include 0, the largest non-sentinel value and the sentinel itself. The block sizes
  // mix valid and invalid ones, so the grid yields both accepted and refused constructions.
  const uint32_t indices[] = {0, 1, 254, 0xFFFFFFFE, kNone};
  const uint32_t block_sizes[] = {0, 1, 2, 8, 16, 48, 64, 2048, 4096, 0x80000000u, kNone};
  const ElementType scale_types[] = {kF16, kBF16, kF32};
  const float scales[] = {std::numeric_limits<float>::denorm_min(), -1.5f,
                          std::numeric_limits<float>::max(), 0.02f};
  std::vector<QuantizationScheme> accepted;
  // Generic, because each factory returns a different `Result` type; refusals are dropped, and
  // only accepted schemes are round-tripped.
  auto keep = [&](auto r) {
    if (r.ok()) accepted.emplace_back(r.value());
  };
  // Negative, subnormal and largest finite scales are all accepted by the per-tensor constructor.
  for (float s : scales) keep(PerTensorAffine::create(s, -7));
  for (uint32_t a : indices) {
    keep(PerChannelAffine::symmetric(a, a));
    for (uint32_t b : indices) keep(PerChannelAffine::asymmetric(a, a, b));
    for (uint32_t bs : block_sizes) {
      keep(NF4::create(a, bs, a));
      keep(MXFP::create(a, bs, a));
      for (ElementType t : scale_types) {
        keep(PerBlockAffine::symmetric(a, bs, a, t));
        for (uint32_t b : indices) keep(PerBlockAffine::asymmetric(a, bs, a, b, t));
      }
    }
  }
  // Keeps the loop below from passing vacuously if the constructors began refusing most of the
  // grid.
  ASSERT_GT(accepted.size(), 100u);
  for (const auto& s : accepted) {
    const Bytes bytes = s.encode();
    auto back = QuantizationScheme::decode(bytes);
    // This catches any scheme a constructor accepts that `decode` would refuse, such as per-block
    // with a sentinel scale.
    ASSERT_TRUE(back.ok()) << "tag " << int(s.tag()) << ": " << back.error().message();
    EXPECT_EQ(back.value(), s);
    // Decoding then encoding again must give the same bytes, not just an equal scheme.
    EXPECT_EQ(back->encode(), bytes);
  }
}

// Every proper prefix of a valid section is refused as too short. While the header is incomplete
// the needed size is the header size, and after that it is the scheme's full size. For example, 3
// bytes of a per-channel section need 4, and 10 bytes need 20.
TEST(Quantization, CutSectionsReportWhatTheSchemeNeeds) {
  for (const auto& c : wire_cases()) {
    SCOPED_TRACE(c.name);
    for (size_t len = 0; len < c.bytes.size(); ++len) {
      SCOPED_TRACE(len);
      auto r = QuantizationScheme::decode(std::span<const uint8_t>(c.bytes).first(len));
      ASSERT_FALSE(r.ok());
      const uint64_t need = len < kQuantizationHeaderSize ? kQuantizationHeaderSize : c.bytes.size();
      EXPECT_EQ(r.error(), CoreError::QuantizationDescriptorTooShort(len, need));
    }
  }
}

// Seven 64-byte handles; schemes in the tests below refer to them by index.
class ValidateBuffers : public ::testing::Test {
 protected:
  // Only the size and device are set; every other handle field keeps its default.
  static BufferHandle on(DeviceKind device) {
    BufferHandle h;
    h.byte_size = 64;
    h.device = device;
    return h;
  }
  // 0-2 cpu, 3 cuda, 4-5 private 0xF3, 6 private 0xF4.
  const std::vector<BufferHandle> table_ = {
      on(DeviceKind::Cpu),  on(DeviceKind::Cpu),  on(DeviceKind::Cpu),
      on(DeviceKind::Cuda), on(DeviceKind::private_tag(0xF3)),
      on(DeviceKind::private_tag(0xF3)), on(DeviceKind::private_tag(0xF4)),
  };
};

// Each index must be inside the table. Parameter indices must also differ from the data index and
// sit on the data buffer's device, with the data buffer's tag reported as expected. The scale is
// checked before the zero point, and symmetric schemes never look at their zero-point index. NF4
// with data at 4 and scale at 5 passes because both buffers have the same private tag.
TEST_F(ValidateBuffers, ChecksEachIndexInOrder) {
  struct Case {
    const char* name;
    QuantizationScheme scheme;
    uint32_t data;
    std::optional<CoreError> error;
  };
  // The sentinel rows show that constructors accept a sentinel index and only this check refuses
  // it, as out of range for a table of 7.
  const Case cases[] = {
      {"per-tensor needs only the data buffer", must(PerTensorAffine::create(1.0f, 0)), 0, {}},
      {"data index out of range", must(PerTensorAffine::create(1.0f, 0)), 7,
       CoreError::QuantizationBufferIndexOutOfRange(7, 7)},
      {"symmetric per-channel", must(PerChannelAffine::symmetric(0, 1)), 0, {}},
      {"asymmetric per-block", must(PerBlockAffine::asymmetric(0, 32, 2, 1, kF16)), 0, {}},
      {"nf4 on a private device", must(NF4::create(0, 64, 5)), 4, {}},
      {"scale out of range", must(MXFP::create(0, 32, 7)), 0,
       CoreError::QuantizationBufferIndexOutOfRange(7, 7)},
      {"scale aliases data", must(NF4::create(0, 64, 2)), 2,
       CoreError::QuantizationBufferAliasesData(2)},
      {"scale on another device", must(PerChannelAffine::symmetric(0, 3)), 0,
       CoreError::DeviceTagMismatch(0x00, 0x01)},
      {"private devices compare raw bytes", must(MXFP::create(0, 32, 6)), 5,
       CoreError::DeviceTagMismatch(0xF3, 0xF4)},
      {"zero point out of range", must(PerChannelAffine::asymmetric(0, 1, 9)), 0,
       CoreError::QuantizationBufferIndexOutOfRange(9, 7)},
      {"zero point aliases data", must(PerChannelAffine::asymmetric(0, 1, 0)), 0,
       CoreError::QuantizationBufferAliasesData(0)},
      {"zero point on another device", must(PerBlockAffine::asymmetric(0, 2, 1, 3, kF32)), 0,
       CoreError::DeviceTagMismatch(0x00, 0x01)},
      {"sentinel zero point never reaches a tensor",
       must(PerBlockAffine::asymmetric(0, 2, 1, kNone, kF32)), 0,
       CoreError::QuantizationBufferIndexOutOfRange(kNone, 7)},
      {"sentinel scale never reaches a tensor", must(PerBlockAffine::symmetric(0, 2, kNone, kF32)),
       0, CoreError::QuantizationBufferIndexOutOfRange(kNone, 7)},
      {"scale checked before zero point", must(PerBlockAffine::asymmetric(0, 2, 0, 9, kF32)), 0,
       CoreError::QuantizationBufferAliasesData(0)},
      {"symmetric scheme ignores zero point", must(PerBlockAffine::symmetric(0, 2, 1, kF32)), 0,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.scheme.validate_buffers(table_, c.data);
    if (!c.error) {
      EXPECT_TRUE(st.ok()) << st.error().message();
    } else {
      ASSERT_FALSE(st.ok());
      // Errors are compared whole, kind and fields, with `debug_string` printed on a mismatch.
      EXPECT_EQ(st.error(), *c.error) << st.error().debug_string();
    }
  }
}

TEST_F(ValidateBuffers, MessagesAndEmptyTable) {
  // Data buffer 0 is on Cpu and scale buffer 3 is on Cuda; the message shows them as tags 0x00 and
  // 0x01.
  auto mismatch = must(PerChannelAffine::symmetric(0, 3)).validate_buffers(table_, 0);
  EXPECT_EQ(mismatch.error().message(), "device tag mismatch: expected 0x00, found 0x01");
  auto alias = must(NF4::create(0, 8, 1)).validate_buffers(table_, 1);
  EXPECT_EQ(alias.error().message(),
            "quantization parameter buffer index 1 aliases the tensor data buffer index");
  // With an empty table, even data index 0 is out of range, reported with a buffer count of 0.
  auto empty = must(PerTensorAffine::create(1.0f, 0)).validate_buffers({}, 0);
  EXPECT_EQ(empty.error().message(),
            "quantization parameter buffer index 0 is out of range (buffer_count = 0)");
}

// Schemes differ across variants even when their fields match, and differ on any one field,
// including the symmetric flag and the scale type.
TEST(Quantization, EqualityIsByVariantAndEveryField) {
  const auto nf4 = must(NF4::create(0, 32, 1));
  const auto mx = must(MXFP::create(0, 32, 1));
  EXPECT_NE(nf4, mx);
  EXPECT_EQ(nf4, must(NF4::create(0, 32, 1)));
  EXPECT_NE(nf4, must(NF4::create(1, 32, 1)));
  EXPECT_NE(must(PerChannelAffine::symmetric(0, 1)), must(PerChannelAffine::asymmetric(0, 1, 2)));
  EXPECT_NE(must(PerBlockAffine::symmetric(0, 2, 1, kF16)),
            must(PerBlockAffine::symmetric(0, 2, 1, kBF16)));
  // Per-channel schemes report a Float32 scale type without taking one as an argument.
  EXPECT_EQ(must(PerChannelAffine::symmetric(0, 1)).get_if<PerChannelAffine>()->scale_type(), kF32);
}

}  // namespace
}  // namespace quilix
