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
using testing::Parts;
using testing::take;
using testing::Wire;

Bytes encode(const TensorDescriptor& d) { return take(d.encode()); }

uint32_t length_field(const Bytes& b) {
  return static_cast<uint32_t>(b[6] | b[7] << 8 | b[8] << 16 | static_cast<uint32_t>(b[9]) << 24);
}

ExtensionType int4_type() {
  return take(ExtensionType::create(4, 2, false, true, 0, 0, 0, 0, false, true));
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
  const size_t q = 37 + 32;
  EXPECT_EQ(Bytes(b.begin() + q, b.begin() + q + 6), (Bytes{2, 0, 0, 0, 0xAA, 0xBB}));
  EXPECT_EQ(b[q + 6], 6);      // parent_shape[0]
  EXPECT_EQ(b[q + 6 + 8], 4);  // shard_offset[0]
  EXPECT_EQ(b.size(), q + 6 + 16);
}

// Records covering every layout kind and section; each must encode, decode to
// an equal record, and encode again to the same bytes.
std::vector<std::pair<std::string, TensorDescriptor>> sample_records() {
  std::vector<std::pair<std::string, TensorDescriptor>> out;
  auto add = [&](std::string name, const Parts& p) { out.emplace_back(name, take(p.assemble())); };
  auto with = [](auto edit) {
    Parts p;
    edit(p);
    return p;
  };

  add("row-major", Parts{});
  add("rank 0", with([](Parts& p) { p.shape = {}; }));
  add("zero extent", with([](Parts& p) { p.shape = {3, 0}; }));
  add("dynamic extent", with([](Parts& p) { p.shape = {DYNAMIC, 2}; }));
  add("version 0.3", with([](Parts& p) {
        p.major = 0;
        p.minor = 3;
      }));
  add("col-major", with([](Parts& p) {
        p.shape = {2, 3};
        p.layout = ColMajorLayout{};
      }));
  add("strided", with([](Parts& p) {
        p.shape = {2, 3};
        p.layout = StridedLayout{{-3, 1}};
        p.byte_offset = 12;
      }));
  add("nested tiled", with([](Parts& p) {
        p.shape = {64, 64};
        auto inner = take(TiledLayout::create({2, 2}, 0x02, 0x03, std::nullopt,
                                              std::vector<int64_t>{1, 2}, nullptr));
        p.layout = take(TiledLayout::create({8, 8}, 0x03, 0x04, std::vector<int64_t>{8, 1},
                                            std::nullopt,
                                            std::make_unique<TiledLayout>(std::move(inner))));
      }));
  add("morton", with([](Parts& p) {
        p.shape = {8, 8};
        p.layout = take(MortonLayout::create({3, 3}));
      }));
  add("coo", with([](Parts& p) {
        p.shape = {10, 10};
        p.layout = CooLayout{5, true};
        p.buffers = {cpu_buffer(), cpu_buffer(80)};
      }));
  add("csr", with([](Parts& p) {
        p.shape = {4, 4};
        p.layout = CsrLayout{3};
        p.buffers = {cpu_buffer(), cpu_buffer(), cpu_buffer()};
      }));
  add("csc", with([](Parts& p) {
        p.shape = {4, 4};
        p.layout = CscLayout{3};
      }));
  add("csf", with([](Parts& p) {
        p.shape = {2, 3, 4};
        p.layout = CsfLayout{6, {2, 0, 1}};
      }));
  add("block-paged with quantization", with([](Parts& p) {
        p.shape = {8, 2, 4};
        p.layout = take(BlockPagedLayout::create(4, 16, 0, 2, KvRole::Fused, 3u,
                                                 BlockTableIndexType::Uint64));
        p.buffers = {cpu_buffer(), cpu_buffer()};
        p.quantization =
            QuantizationScheme(take(PerBlockAffine::symmetric(0, 4, 1, ElementKind::BFloat16))).encode();
      }));
  add("composite head", with([](Parts& p) {
        p.shape = {4, 4};
        p.layout = CompositeLayout{CompositionRule::overlay(CombineOp::Add), 2};
        p.buffers = {};
      }));
  add("hilbert", with([](Parts& p) {
        p.shape = {8, 8};
        p.layout = take(HilbertLayout::create(3, 2));
      }));
  add("private layout", with([](Parts& p) {
        p.layout = take(PrivateExtensionLayout::create(0xF4, 99, {1, 2, 3}));
      }));
  add("every section", with([](Parts& p) {
        p.element_type = ElementType::extension(0xFE);
        p.extension_type = int4_type();
        p.shape = {2, 2};
        p.quantization = QuantizationScheme(take(PerTensorAffine::create(0.5f, -3))).encode();
        p.shard = take(Shard::create({4, 2}, {2, 0}));
        Statistics s;
        s.computed_mask = Statistics::kKnownMask;
        s.value_min = -0.0;
        s.value_mean = std::numeric_limits<double>::quiet_NaN();
        s.nm_n = 2;
        s.nm_m = 4;
        s.has_nan = true;
        p.statistics = s;
      }));
  add("cuda buffers", with([](Parts& p) {
        const BufferHandle cuda{16, 256, DeviceKind::Cuda, SyncMode::ConsumerStream,
                                MemoryClass::Unified};
        p.buffers = {cuda, cuda};
      }));
  add("rank 64", with([](Parts& p) {
        p.shape.assign(64, 2);
        p.layout = StridedLayout{std::vector<int64_t>(64, 1)};
        p.shard = take(Shard::create(std::vector<uint64_t>(64, 4), std::vector<uint64_t>(64, 2)));
        p.statistics = Statistics{};
      }));

  Wire member;
  member.flags = HAS_COMPOSITE_MEMBER;
  member.sections = Bytes(16, 0);
  member.sections[0] = 0x01;
  out.emplace_back("member role", take(TensorDescriptor::decode(member.build())));
  return out;
}

TEST(DescriptorEncode, RoundTrips) {
  for (const auto& [name, record] : sample_records()) {
    SCOPED_TRACE(name);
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
