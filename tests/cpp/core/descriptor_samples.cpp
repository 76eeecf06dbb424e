// The sample records shared by the descriptor tests and the transports'
// round trips.
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "descriptor_test_util.h"

namespace quilix::testing {

// Builds the shared list of named records. Each entry except the last comes from the assembling
// constructor, using default parts changed by one edit. The last entry is decoded from
// hand-written wire bytes.
std::vector<std::pair<std::string, TensorDescriptor>> sample_records() {
  std::vector<std::pair<std::string, TensorDescriptor>> out;
  // add unwraps the assembler's Result with take, so each entry holds an assembled
  // TensorDescriptor rather than a Result. The name is taken by value and copied into the pair.
  auto add = [&](std::string name, const Parts& p) { out.emplace_back(name, take(p.assemble())); };
  // with starts from the default parts (float32, shape [4], row-major, one 16-byte cpu buffer) and
  // hands them by reference to the edit. Each sample therefore states only what it changes.
  auto with = [](auto edit) {
    Parts p;
    edit(p);
    return p;
  };

  add("row-major", Parts{});
  add("rank 0", with([](Parts& p) { p.shape = {}; }));
  add("zero extent", with([](Parts& p) { p.shape = {3, 0}; }));
  // DYNAMIC stands in the shape as an extent with no known size. A carrier must keep that marker
  // as it is.
  add("dynamic extent", with([](Parts& p) { p.shape = {DYNAMIC, 2}; }));
  add("version 0.3", with([](Parts& p) {
        p.major = 0;
        p.minor = 3;
      }));
  // The buffer sizes follow the default float32 element of 4 bytes. 2 x 3 elements give 24 here,
  // the tiled record uses 64 x 64 x 4, and the Morton and Hilbert records use 8 x 8 x 4 = 256.
  add("col-major", with([](Parts& p) {
        p.shape = {2, 3};
        p.layout = ColMajorLayout{};
        p.buffers = {cpu_buffer(24)};
      }));
  add("strided", with([](Parts& p) {
        p.shape = {2, 3};
        // The negative stride comes paired with a non-zero byte_offset, so a round trip must keep
        // both the sign and the offset.
        p.layout = StridedLayout{{-3, 1}};
        p.byte_offset = 12;
        p.buffers = {cpu_buffer(24)};
      }));
  // The outer tiled layout owns the inner one through the unique_ptr. That gives two nesting
  // levels, well under the limit of 8 named by SubpavingNestingTooDeep.
  add("nested tiled", with([](Parts& p) {
        p.shape = {64, 64};
        auto inner = take(TiledLayout::create({2, 2}, 0x02, 0x03, std::nullopt,
                                              std::vector<int64_t>{1, 2}, nullptr));
        p.layout = take(TiledLayout::create({8, 8}, 0x03, 0x04, std::vector<int64_t>{8, 1},
                                            std::nullopt,
                                            std::make_unique<TiledLayout>(std::move(inner))));
        p.buffers = {cpu_buffer(64 * 64 * 4)};
      }));
  add("morton", with([](Parts& p) {
        p.shape = {8, 8};
        p.layout = take(MortonLayout::create({3, 3}));
        p.buffers = {cpu_buffer(256)};
      }));
  add("coo", with([](Parts& p) {
        p.shape = {10, 10};
        p.layout = CooLayout{5, true};
        p.buffers = {cpu_buffer(20), cpu_buffer(80)};
      }));
  add("csr", with([](Parts& p) {
        p.shape = {4, 4};
        p.layout = CsrLayout{3};
        p.buffers = {cpu_buffer(12), cpu_buffer(24), cpu_buffer(40)};
      }));
  add("csc", with([](Parts& p) {
        p.shape = {4, 4};
        p.layout = CscLayout{3};
        p.buffers = {cpu_buffer(12), cpu_buffer(24), cpu_buffer(40)};
      }));
  add("csf", with([](Parts& p) {
        p.shape = {2, 3, 4};
        p.layout = CsfLayout{6, {2, 0, 1}};
        // Seven buffers, mixing the two sized ones and the last with five of the default 16 bytes.
        p.buffers = {cpu_buffer(24), cpu_buffer(16), cpu_buffer(), cpu_buffer(),
                     cpu_buffer(),   cpu_buffer(),   cpu_buffer(48)};
      }));
  add("block-paged with quantization", with([](Parts& p) {
        p.shape = {8, 2, 4};
        p.layout = take(BlockPagedLayout::create(4, 16, 0, 2, KvRole::Fused, 3u,
                                                 BlockTableIndexType::Uint64));
        // 16 pages of 4 rows of 2 x 4 floats, the block table, seq_ptr, the scales.
        p.buffers = {cpu_buffer(16 * 4 * 8 * 4), cpu_buffer(), cpu_buffer(24), cpu_buffer()};
        p.quantization =
            QuantizationScheme(take(PerBlockAffine::symmetric(0, 4, 3, ElementKind::BFloat16))).encode();
      }));
  // A composite head owns no stored data. The buffer list is emptied and byte_offset keeps its
  // default 0, which are the two values the composite-head errors demand.
  add("composite head", with([](Parts& p) {
        p.shape = {4, 4};
        p.layout = CompositeLayout{CompositionRule::overlay(CombineOp::Add), 2};
        p.buffers = {};
      }));
  add("hilbert", with([](Parts& p) {
        p.shape = {8, 8};
        p.layout = take(HilbertLayout::create(3, 2));
        p.buffers = {cpu_buffer(256)};
      }));
  add("private layout", with([](Parts& p) {
        // Tag 0xF4 lies in the private-extension range 0xF0–0xFE named by PrivateLayoutTag.
        p.layout = take(PrivateExtensionLayout::create(0xF4, 99, {1, 2, 3}));
      }));
  add("every section", with([](Parts& p) {
        // Sets every optional section at once. Element type 0xFE comes from the extension range
        // and is paired with an extension type.
        p.element_type = ElementType::extension(0xFE);
        p.extension_type = int4_type();
        p.shape = {2, 2};
        p.quantization = QuantizationScheme(take(PerTensorAffine::create(0.5f, -3))).encode();
        p.shard = take(Shard::create({4, 2}, {2, 0}));
        Statistics s;
        s.computed_mask = Statistics::kKnownMask;
        // Negative zero and a quiet NaN would be lost by any carrier that compares or rewrites
        // these as numbers instead of keeping their bits.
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
  // Rank 64 with every extent and stride equal to 1, plus a 64-dimension shard. The empty
  // Statistics still turns the statistics section on.
  add("rank 64", with([](Parts& p) {
        p.shape.assign(64, 1);
        p.layout = StridedLayout{std::vector<int64_t>(64, 1)};
        p.shard = take(Shard::create(std::vector<uint64_t>(64, 2), std::vector<uint64_t>(64, 1)));
        p.statistics = Statistics{};
      }));

  // Parts has no field for a composite member. So this record is written as wire bytes with
  // HAS_COMPOSITE_MEMBER set and sixteen section bytes, all zero except the first, and is then
  // decoded.
  Wire member;
  member.flags = HAS_COMPOSITE_MEMBER;
  member.sections = Bytes(16, 0);
  member.sections[0] = 0x01;
  out.emplace_back("member role", take(TensorDescriptor::decode(member.build())));
  return out;
}

}  // namespace quilix::testing
