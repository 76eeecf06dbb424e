// Decode and encode of a typical descriptor (rank 4, row-major, one buffer)
// and of a large one (rank 64, strided, every section), each beside a
// memcpy of the same bytes as the floor to compare with.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_util.h"
#include "core/descriptor/descriptor.h"

namespace quilix {
namespace {

using bench::must;

// Every benchmark buffer is a CPU buffer with 64-byte alignment, producer-synced, in standard
// memory; only the byte size varies.
BufferHandle cpu_buffer(uint64_t size) {
  return BufferHandle{size, 64, DeviceKind::Cpu, SyncMode::ProducerSynced, MemoryClass::Standard};
}

TensorDescriptor typical() {
  // The one buffer holds the whole float32 tensor: 8*3*224*224 = 1,204,224 elements at 4 bytes is
  // 4,816,896 bytes.
  return must(TensorDescriptor::assemble(1, 0, ElementKind::Float32, {8, 3, 224, 224}, 0,
                                         RowMajorLayout{}, {cpu_buffer(8 * 3 * 224 * 224 * 4)},
                                         std::nullopt, std::nullopt, std::nullopt, std::nullopt));
}

TensorDescriptor large() {
  std::vector<uint64_t> shape(64, 2);
  std::vector<int64_t> strides(64);
  for (int i = 63, s = 1; i >= 0; --i, s *= 2) strides[i] = s;
  auto scheme = must(PerChannelAffine::asymmetric(3, 1, 2));
  Statistics stats;
  stats.computed_mask = Statistics::kKnownMask;
  stats.value_max = 1.0;
  // Each of the 64 dimensions has a 2-wide member at offset 2 of a 4-wide head, so the shard ends
  // exactly at the head's edge.
  return must(TensorDescriptor::assemble(
      1, 0, ElementType::extension(0xF1), shape, 0, StridedLayout{strides},
      {cpu_buffer(1 << 20), cpu_buffer(64), cpu_buffer(64)},
      QuantizationScheme(scheme).encode(),
      must(Shard::create(std::vector<uint64_t>(64, 4), std::vector<uint64_t>(64, 2))), stats,
      must(ExtensionType::create(4, 2, false, true, 0, 0, 0, 0, false, false))));
}

const std::vector<uint8_t>& bytes_of(int which) {
  // Each descriptor is encoded once, on first use, and shared by all three benchmarks; any `which`
  // other than 0 selects the large one.
  static const std::vector<uint8_t> kTypical = must(typical().encode());
  static const std::vector<uint8_t> kLarge = must(large().encode());
  return which == 0 ? kTypical : kLarge;
}

void label(benchmark::State& state) {
  state.SetLabel(state.range(0) == 0 ? "typical" : "large");
  // This runs after the timing loop because the iteration count is only final then; it makes all
  // three benchmarks report rates over the same encoded size.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes_of(state.range(0)).size()));
}

void BM_Decode(benchmark::State& state) {
  const auto& bytes = bytes_of(state.range(0));
  for (auto _ : state) {
    auto d = TensorDescriptor::decode(bytes);
    benchmark::DoNotOptimize(d);
  }
  label(state);
}

void BM_Encode(benchmark::State& state) {
  // Decoding the stored bytes first means Encode produces the very bytes that Decode reads.
  const TensorDescriptor d = must(TensorDescriptor::decode(bytes_of(state.range(0))));
  for (auto _ : state) {
    auto bytes = d.encode();
    benchmark::DoNotOptimize(bytes);
  }
  label(state);
}

void BM_Memcpy(benchmark::State& state) {
  const auto& bytes = bytes_of(state.range(0));
  std::vector<uint8_t> out(bytes.size());
  for (auto _ : state) {
    std::memcpy(out.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(out.data());
    // Together with DoNotOptimize, this keeps the copy from being dropped as unused.
    benchmark::ClobberMemory();
  }
  label(state);
}

// Argument 0 is the typical descriptor and 1 the large one.
BENCHMARK(BM_Decode)->Arg(0)->Arg(1);
BENCHMARK(BM_Encode)->Arg(0)->Arg(1);
BENCHMARK(BM_Memcpy)->Arg(0)->Arg(1);

}  // namespace
}  // namespace quilix

BENCHMARK_MAIN();
