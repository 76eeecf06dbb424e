/*
 * Tests that assembling a tensor descriptor from in-memory parts refuses each combination the
 * decoder would refuse or misread, and accepts the valid cases next to them. Each table of Case
 * rows starts from a default Parts, applies one edit, and expect_refused matches the resulting
 * error. A follow-up block in most tests then assembles a nearby valid form. The last tests cover
 * an unknown layout that assembles and compares but cannot encode, and the member role, which
 * assemble never sets, with_member_role adds on a copy, and encoding carries through decode.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/descriptor/descriptor.h"
#include "descriptor_test_util.h"

namespace quilix {
namespace {

using testing::Bytes;
using testing::cpu_buffer;
using testing::Parts;
using testing::take;

// One fixed extension type, unwrapped by take, reused by every row that needs an extension type
// section.
ExtensionType int4_type() {
  return take(ExtensionType::create(4, 2, false, true, 0, 0, 0, 0, false, false));
}

// Block-paged layout with the given page size; rows pair it with shape {8, 2, 4}, so axis 0 is the
// paged axis named in the error texts and 4 is the page_size the block_size rule compares against.
BlockPagedLayout paged(uint32_t page_size) {
  return take(BlockPagedLayout::create(page_size, 8, 0, 1, KvRole::Key, std::nullopt,
                                       BlockTableIndexType::Uint32));
}

// Encodes a scheme into the raw bytes Parts::quantization holds, so valid encodings and
// hand-written byte vectors such as bad_section go through the same field.
Bytes section(const QuantizationScheme& s) { return s.encode(); }

// A composite head with the given rule and member count; a count of 0xFFFFFFFF is refused as an
// open composite further down.
TensorLayout composite(CompositionRule rule, uint32_t member_count) {
  return CompositeLayout{rule, member_count};
}

// One refusal row: a trace label, an edit applied to a default Parts, and the error assemble must
// return.
struct Case {
  const char* name;
  std::function<void(Parts&)> edit;
  CoreError expected;
};

// The label is traced so a failing row is named, and errors are compared by debug_string, so the
// error kind and every argument it prints must match.
void expect_refused(const Case& c) {
  SCOPED_TRACE(c.name);
  // Each row starts from a fresh default Parts, so no edit carries over to the next row.
  Parts p;
  c.edit(p);
  auto r = p.assemble();
  // ASSERT stops this row here, so error() is never read from a successful result.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().debug_string(), c.expected.debug_string());
}

TEST(DescriptorAssemble, CompositeHeadOwnsNoData) {
  const Case cases[] = {
      {"300 buffers saturate at 255",
       [](Parts& p) {
         p.layout = composite(CompositionRule::group(), 2);
         // 300 rows cannot fit the uint8 count, so the reported count saturates at 255 instead of
         // wrapping to 44.
         p.buffers.assign(300, cpu_buffer());
       },
       CoreError::CompositeHeadHasBuffers(255)},
      {"a buffer is reported before the offset",
       [](Parts& p) {
         p.layout = composite(CompositionRule::group(), 2);
         // The default Parts still holds its one buffer, so with both a buffer and an offset
         // present the buffer check wins and reports a count of 1.
         p.byte_offset = 8;
       },
       CoreError::CompositeHeadHasBuffers(1)},
      {"byte offset",
       [](Parts& p) {
         p.layout = composite(CompositionRule::partition(), 2);
         // The buffer table is cleared here so the byte offset check is the first one reached.
         p.buffers = {};
         p.byte_offset = 8;
       },
       CoreError::CompositeHeadHasByteOffset(8)},
      {"quantization",
       [](Parts& p) {
         p.layout = composite(CompositionRule::overlay(CombineOp::Add), 2);
         p.buffers = {};
         p.quantization = Bytes{0x01};
       },
       CoreError::CompositeHeadHasQuantization()},
  };
  for (const auto& c : cases) expect_refused(c);

  // A composite head is valid only with an empty buffer table, the same state that a data-owning
  // layout refuses as EmptyBufferTable.
  Parts ok;
  ok.layout = composite(CompositionRule::group(), 2);
  ok.buffers = {};
  EXPECT_TRUE(ok.assemble().ok());
}

TEST(DescriptorAssemble, BufferTableSize) {
  // Buffer count must lie in 1..255; the row count is stored in a uint8.
  const Case cases[] = {
      {"empty", [](Parts& p) { p.buffers = {}; }, CoreError::EmptyBufferTable()},
      {"256 rows", [](Parts& p) { p.buffers.assign(256, cpu_buffer()); },
       CoreError::InvalidLayout("buffer_count 256 exceeds the maximum of 255 (uint8 ceiling)")},
  };
  for (const auto& c : cases) expect_refused(c);

  Parts p;
  p.buffers.assign(256, cpu_buffer());
  // The user-facing message prefixes the layout error text with "invalid layout descriptor: ".
  EXPECT_EQ(p.assemble().error().message(),
            "invalid layout descriptor: buffer_count 256 exceeds the maximum of 255 (uint8 "
            "ceiling)");
  // 255 rows, the largest count that fits, assemble.
  p.buffers.assign(255, cpu_buffer());
  EXPECT_TRUE(p.assemble().ok());
}

TEST(DescriptorAssemble, ExtensionTypeSectionMatchesTheElementType) {
  // The mismatch error carries the element type byte, whether a section is present, and the range
  // that byte should have been in. The first row shows the default element type is the named byte
  // 0x03.
  const Case cases[] = {
      {"named type with a section", [](Parts& p) { p.extension_type = int4_type(); },
       CoreError::ExtensionTypeFlagMismatch(0x03, true, "not in 0xF0-0xFE")},
      {"extension type without its section",
       [](Parts& p) { p.element_type = ElementType::extension(0xF3); },
       CoreError::ExtensionTypeFlagMismatch(0xF3, false, "in 0xF0-0xFE")},
      {"section on an extension value outside the private range",
       [](Parts& p) {
         // With a section present, 0x80 is reported as a flag mismatch, whereas without one the
         // reserved-byte error fires, so the section check runs before the reserved-tag check.
         p.element_type = ElementType::extension(0x80);
         p.extension_type = int4_type();
       },
       CoreError::ExtensionTypeFlagMismatch(0x80, true, "not in 0xF0-0xFE")},
      // Mended: these would be written as a byte that reads back as another
      // type, or is refused.
      {"extension value holding a reserved byte",
       [](Parts& p) { p.element_type = ElementType::extension(0x80); },
       CoreError::ReservedTypeTag(0x80)},
      {"extension value holding a named byte",
       [](Parts& p) { p.element_type = ElementType::extension(0x03); },
       CoreError::ExtensionTypeFlagMismatch(0x03, false, "not in 0xF0-0xFE")},
  };
  for (const auto& c : cases) expect_refused(c);

  Parts p;
  // 0xF3 lies in 0xF0-0xFE and has its section, the one accepted pairing.
  p.element_type = ElementType::extension(0xF3);
  p.extension_type = int4_type();
  EXPECT_TRUE(p.assemble().ok());
}

TEST(DescriptorAssemble, ShardRules) {
  const Case cases[] = {
      {"rank-3 shard on a rank-2 tensor",
       [](Parts& p) {
         p.shape = {4, 4};
         // The shard's parent shape must have exactly one entry per tensor axis.
         p.shard = take(Shard::create({4, 4, 4}, {0, 0, 0}));
       },
       CoreError::InvalidShape("shard.parent_shape.len() (3) != shape.rank() (2)")},
      {"CSF",
       [](Parts& p) {
         p.shape = {2, 2, 2};
         p.layout = CsfLayout{4, {0, 1, 2}};
         p.shard = take(Shard::create({2, 2, 2}, {0, 0, 0}));
       },
       CoreError::InvalidLayout(
           "CSF layout MUST NOT carry a shard descriptor (docs/format.md \u00a7 Sharding)")},
      {"block-paged",
       [](Parts& p) {
         p.shape = {8, 2, 4};
         p.layout = paged(4);
         p.shard = take(Shard::create({8, 2, 4}, {0, 0, 0}));
       },
       CoreError::InvalidLayout(
           "block-paged layout MUST NOT carry a shard descriptor (docs/format.md \u00a7 Sharding)")},
      // Mended: the bounds were checked on decode only, so such a shard saved
      // and then failed to load.
      {"out of bounds",
       [](Parts& p) {
         p.shape = {5, 8};
         // Axis 0 starts at offset 4 with extent 5 in a parent of 8, and 4 + 5 = 9 exceeds 8; the
         // error reports axis, offset, extent and parent extent in that order.
         p.shard = take(Shard::create({8, 8}, {4, 0}));
       },
       CoreError::ShardOutOfBounds(0, 4, 5, 8)},
      {"dynamic extent in a static parent",
       [](Parts& p) {
         // A DYNAMIC extent cannot be bounded by a static parent extent, so it is refused even at
         // offset 0.
         p.shape = {DYNAMIC};
         p.shard = take(Shard::create({8}, {0}));
       },
       CoreError::ShardOutOfBounds(0, 0, DYNAMIC, 8)},
  };
  for (const auto& c : cases) expect_refused(c);

  Parts p;
  p.shape = {4, 8};
  // Offset 4 with extent 4 ends exactly at the parent extent 8, which is allowed.
  p.shard = take(Shard::create({8, 8}, {4, 0}));
  EXPECT_TRUE(p.assemble().ok());
  p.shape = {DYNAMIC};
  // A DYNAMIC extent is accepted when the parent extent is DYNAMIC too.
  p.shard = take(Shard::create({DYNAMIC}, {0}));
  EXPECT_TRUE(p.assemble().ok());
}

TEST(DescriptorAssemble, BlockPagedQuantization) {
  // A section whose leading byte 0x07 is reported as an unknown scheme tag; block-paged assembly
  // decodes the section to check it, while a row-major tensor keeps the bytes undecoded.
  const auto bad_section = Bytes{0x07, 0x01, 0x00};
  const Case cases[] = {
      {"undecodable section",
       [&](Parts& p) {
         p.shape = {8, 2, 4};
         p.layout = paged(4);
         p.quantization = bad_section;
       },
       CoreError::UnknownQuantizationSchemeTag(0x07)},
      {"per-channel scales along the paged axis",
       [](Parts& p) {
         p.shape = {8, 2, 4};
         p.layout = paged(4);
         p.buffers = {cpu_buffer(), cpu_buffer()};
         // Per-channel scales on axis 0, the paged axis; the error names axes 1 and 2 as the
         // allowed ones.
         p.quantization = section(take(PerChannelAffine::symmetric(0, 1)));
       },
       CoreError::InvalidQuantization(
           "block-paged: per-channel quantization (scheme 0x02) MUST NOT be applied to the paged "
           "axis (axis 0); use axis 1 (num_heads) or axis 2 (head_dim)")},
      {"blocks of two pages",
       [](Parts& p) {
         p.shape = {8, 2, 4};
         p.layout = paged(4);
         p.buffers = {cpu_buffer(), cpu_buffer()};
         // block_size 8 spans two pages of 4, and block-paged requires block_size to equal
         // page_size.
         p.quantization = section(take(PerBlockAffine::symmetric(0, 8, 1, ElementKind::Float32)));
       },
       CoreError::InvalidQuantization("block-paged: per-block-affine quantization (scheme 0x03) "
                                      "requires block_size == page_size (4), got block_size = 8")},
      // Mended: the indices of a decoded section were never compared with
      // the buffer table.
      {"scale buffer missing",
       [](Parts& p) {
         p.shape = {8, 2, 4};
         p.layout = paged(4);
         // The default Parts has one buffer, so scale buffer index 1 is out of range; the error
         // reports the index and the buffer count, here both 1.
         p.quantization = section(take(PerChannelAffine::symmetric(1, 1)));
       },
       CoreError::QuantizationBufferIndexOutOfRange(1, 1)},
      {"zero-point buffer is the data buffer",
       [](Parts& p) {
         p.shape = {8, 2, 4};
         p.layout = paged(4);
         p.buffers = {cpu_buffer(), cpu_buffer()};
         // The zero-point buffer index 0 is the data buffer's own row, which is refused as
         // aliasing.
         p.quantization =
             section(take(PerBlockAffine::asymmetric(0, 4, 1, 0, ElementKind::Float16)));
       },
       CoreError::QuantizationBufferAliasesData(0)},
  };
  for (const auto& c : cases) expect_refused(c);

  // The same bytes on a row-major tensor are kept as they are.
  Parts row_major;
  row_major.quantization = bad_section;
  // take is safe here because row-major assembly never decodes the section.
  auto d = take(row_major.assemble());
  EXPECT_EQ(d.quantization(), bad_section);

  Parts p;
  p.shape = {8, 2, 4};
  p.layout = paged(4);
  p.buffers = {cpu_buffer(), cpu_buffer()};
  // block_size 4 equals page_size 4, and the second buffer gives scale index 1 a row.
  p.quantization = section(take(PerBlockAffine::symmetric(0, 4, 1, ElementKind::Float16)));
  EXPECT_TRUE(p.assemble().ok());
}

// Mended: buffers of one descriptor must share one device and memory class.
TEST(DescriptorAssemble, BuffersShareDeviceAndMemoryClass) {
  // rocm and pinned are copies that each differ from their source in exactly one field, so each
  // row isolates one mismatch.
  const BufferHandle cuda{16, 64, DeviceKind::Cuda, SyncMode::Event, MemoryClass::Standard};
  BufferHandle rocm = cuda;
  rocm.device = DeviceKind::Rocm;
  BufferHandle pinned = cpu_buffer();
  pinned.memory_class = MemoryClass::HostPinned;
  BufferHandle private_device = cuda;
  private_device.device = DeviceKind::private_tag(0xF7);
  const Case cases[] = {
      {"device", [&](Parts& p) { p.buffers = {cuda, cuda, rocm}; },
       CoreError::DeviceTagMismatch(0x01, 0x02)},
      {"private device", [&](Parts& p) { p.buffers = {private_device, cuda}; },
       CoreError::DeviceTagMismatch(0xF7, 0x01)},
      {"memory class", [&](Parts& p) { p.buffers = {pinned, cpu_buffer()}; },
       CoreError::MemoryClassMismatch(0x01, 0x00)},
  };
  for (const auto& c : cases) expect_refused(c);
}

// Rows built in memory pass the decoder's row checks, so each writes bytes
// that read back as the same row.
TEST(DescriptorAssemble, BufferRowsAreChecked) {
  // Wraps a handle edit so it applies to buffers[0], the single default CPU buffer; f is captured
  // by value because the returned lambda outlives this call.
  auto edit_row = [](std::function<void(BufferHandle&)> f) {
    return [f](Parts& p) { f(p.buffers[0]); };
  };
  // Alignment 0 fails the power-of-two check before any minimum check, while 32 is a power of two
  // but below the minimum of 64. A CPU buffer with Event sync is refused as an invalid sync mode.
  const Case cases[] = {
      {"private device holding a reserved byte",
       edit_row([](BufferHandle& b) { b.device = DeviceKind::private_tag(0x20); }),
       CoreError::ReservedDeviceTag(0x20)},
      {"private device holding a named byte",
       edit_row([](BufferHandle& b) { b.device = DeviceKind::private_tag(0x01); }),
       CoreError::InvalidDeviceTag(0x01)},
      {"sync mode byte 3", edit_row([](BufferHandle& b) { b.sync_mode = static_cast<SyncMode>(3); }),
       CoreError::InvalidSyncMode(0x03)},
      {"memory class 0xFF",
       edit_row([](BufferHandle& b) { b.memory_class = MemoryClass::private_tag(0xFF); }),
       CoreError::InvalidMemoryClass(0xFF)},
      {"alignment 0", edit_row([](BufferHandle& b) { b.alignment = 0; }),
       CoreError::AlignmentNotPowerOfTwo(0)},
      {"alignment 32", edit_row([](BufferHandle& b) { b.alignment = 32; }),
       CoreError::AlignmentBelowMinimum(32, 64)},
      {"cpu with an event", edit_row([](BufferHandle& b) { b.sync_mode = SyncMode::Event; }),
       CoreError::InvalidSyncMode(0x01)},
  };
  for (const auto& c : cases) expect_refused(c);
}

// Mended: a payload list the decoder reads by rank, or a value the payload
// decoder refuses, would be written as bytes that misparse or fail to load.
TEST(DescriptorAssemble, LayoutPayloadMustDecodeAtTheRank) {
  // The default shape has rank 1, so two strides, two tile extents or two Morton entries each
  // mismatch it.
  const Case cases[] = {
      {"strides", [](Parts& p) { p.layout = StridedLayout{{1, 4}}; },
       CoreError::InvalidLayout("strided layout: strides.len() (2) != shape.rank() (1)")},
      {"tile_shape",
       [](Parts& p) {
         p.layout =
             take(TiledLayout::create({2, 2}, 0x01, 0x01, std::nullopt, std::nullopt, nullptr));
       },
       CoreError::InvalidLayout("tiled layout: tile_shape.len() (2) != shape.rank() (1)")},
      {"tiled on rank 0",
       [](Parts& p) {
         // Rank 0 gives a tiled layout no axis, so even a one-entry tile shape is refused.
         p.shape = {};
         p.layout = take(TiledLayout::create({2}, 0x01, 0x01, std::nullopt, std::nullopt, nullptr));
       },
       CoreError::InvalidLayout("tiled layout: tile_shape.len() (1) != shape.rank() (0)")},
      {"morton_bits", [](Parts& p) { p.layout = take(MortonLayout::create({3, 3})); },
       CoreError::InvalidLayout("Morton layout: morton_bits.len() (2) != shape.rank() (1)")},
      {"mode_order length",
       [](Parts& p) {
         p.shape = {2, 2, 2};
         p.layout = CsfLayout{1, {0, 1}};
       },
       CoreError::InvalidLayout("CSF layout: mode_order.len() (2) != shape.rank() (3)")},
      {"mode_order entry out of range",
       [](Parts& p) {
         // Entries must lie in [0, rank) and be distinct, so 3 on a rank-3 shape is out of range
         // and a repeated 1 is a duplicate.
         p.shape = {2, 2, 2};
         p.layout = CsfLayout{1, {0, 3, 1}};
       },
       CoreError::InvalidLayout("CSF layout: mode_order[1]=3 out of range [0, 3)")},
      {"mode_order duplicate",
       [](Parts& p) {
         p.shape = {2, 2, 2};
         p.layout = CsfLayout{1, {0, 1, 1}};
       },
       CoreError::InvalidLayout("CSF layout: mode_order contains duplicate value 1")},
      {"open composite",
       [](Parts& p) {
         // A member count of 0xFFFFFFFF is reserved for open composites and refused outright.
         p.layout = composite(CompositionRule::group(), 0xFFFFFFFF);
         p.buffers = {};
       },
       CoreError::OpenCompositeReserved()},
  };
  for (const auto& c : cases) expect_refused(c);

  // Rank-0 strided and a CSF of any rank the decoder reads are fine here:
  // comparing the layout with the shape is not assembly's business.
  Parts p;
  p.shape = {};
  // Empty strides match the empty shape, so rank 0 is accepted for strided.
  p.layout = StridedLayout{};
  EXPECT_TRUE(p.assemble().ok());
  p.shape = {4};
  // A one-entry mode order on a rank-1 shape decodes cleanly and assembles.
  p.layout = CsfLayout{1, {0}};
  EXPECT_TRUE(p.assemble().ok());
}

// Mended: header values the decoder refuses were accepted.
TEST(DescriptorAssemble, HeaderValuesTheDecoderRefuses) {
  const Case cases[] = {
      {"major version 2", [](Parts& p) { p.major = 2; },
       CoreError::UnsupportedDescriptorVersion(2, 0)},
      {"rank 65", [](Parts& p) { p.shape.assign(65, 1); }, CoreError::RankExceedsMaximum(65, 64)},
      {"statistics mask",
       [](Parts& p) {
         Statistics s;
         // Bit 0x40 of the computed mask is reserved, so setting it alone is refused.
         s.computed_mask = 0x40;
         p.statistics = s;
       },
       CoreError::StatisticsReservedMaskBitsSet(0x40)},
  };
  for (const auto& c : cases) expect_refused(c);

  Parts p;
  p.major = 0;
  p.minor = 7;
  // Major 0 with minor 7 and exactly 64 axes assemble, so the rank ceiling is inclusive.
  p.shape.assign(64, 1);
  EXPECT_TRUE(p.assemble().ok());
}

// A layout this library does not know is held and compared, with its tag and
// raw bytes, but never written: its payload belongs to whoever defined it.
TEST(DescriptorAssemble, UnknownLayoutIsHeldButNotEncoded) {
  Parts p;
  p.layout = take(UnknownLayout::create(0x20, {1, 2, 3}));
  const TensorDescriptor d = take(p.assemble());
  EXPECT_EQ(d.layout().tag(), 0x20);
  EXPECT_EQ(d.layout().get_if<UnknownLayout>()->raw_bytes(), (Bytes{1, 2, 3}));
  // Equality covers the raw bytes: the same parts give equal descriptors, and dropping one byte
  // makes them unequal.
  EXPECT_EQ(d, take(p.assemble()));
  Parts other = p;
  other.layout = take(UnknownLayout::create(0x20, {1, 2}));
  EXPECT_FALSE(d == take(other.assemble()));

  // Encoding fails with the unknown tag, because no payload is ever written for an unknown layout.
  auto bytes = d.encode();
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error(), CoreError::UnknownLayoutTag(0x20));
  EXPECT_EQ(bytes.error().message(),
            "unknown layout tag: 0x20 is not recognized by this implementation");

  // The rules of a layout that owns data still apply.
  p.buffers = {};
  EXPECT_EQ(p.assemble().error(), CoreError::EmptyBufferTable());
}

TEST(DescriptorAssemble, NeverSetsMemberRole) {
  Parts p;
  // Even with a shard set, assemble leaves the role empty.
  p.shard = take(Shard::create({8}, {0}));
  EXPECT_FALSE(take(p.assemble()).member_role().has_value());
}

TEST(DescriptorMemberRole, CopyCarriesTheRoleAndEncodesIt) {
  Parts p;
  p.shard = take(Shard::create({8}, {0}));
  const TensorDescriptor plain = take(p.assemble());
  // Roles 0x00 and 0x01 are accepted; 0x02 is refused in the next test.
  for (uint8_t role : {uint8_t{0x00}, uint8_t{0x01}}) {
    // The role is widened to int so the trace prints a number, not a character.
    SCOPED_TRACE(int{role});
    const TensorDescriptor member = take(plain.with_member_role(role));
    EXPECT_EQ(member.member_role(), std::optional<uint8_t>(role));
    // with_member_role returns a new descriptor and leaves the original without a role.
    EXPECT_FALSE(plain.member_role().has_value());
    // The role survives the wire: it is the one field only the decoder sets.
    EXPECT_EQ(take(TensorDescriptor::decode(take(member.encode()))), member);
  }
}

TEST(DescriptorMemberRole, RefusesAnUnknownRoleAndACompositeHead) {
  Parts p;
  // The default data-owning descriptor assembles, but role 0x02 is refused.
  EXPECT_EQ(take(p.assemble()).with_member_role(0x02).error().debug_string(),
            CoreError::InvalidMemberRole(0x02).debug_string());
  // A one-member composite head with no buffers assembles, yet any role on it is refused because a
  // head cannot carry a member section.
  p.layout = composite(CompositionRule::group(), 1);
  p.buffers = {};
  EXPECT_EQ(take(p.assemble()).with_member_role(0x01).error().debug_string(),
            CoreError::InvalidLayout("composite head MUST NOT carry a Composite Member section "
                                     "(HAS_COMPOSITE_MEMBER)")
                .debug_string());
}

}  // namespace
}  // namespace quilix
