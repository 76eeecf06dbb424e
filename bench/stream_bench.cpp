// Stream throughput: 32 tensors of 8 MiB and 4096 tensors of 4 KiB, written
// into memory and read back from bytes in place, from a source that cannot
// say how much is left, and from a file (also under other read-ahead
// blocks), each beside the floor of the same bytes moved without frames (one
// memcpy into fresh aligned blocks, or plain read() calls of the buffer
// sizes).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "io/stream/reader.h"
#include "io/sink.h"
#include "io/stream/source.h"
#include "io/stream/writer.h"

namespace quilix::io {
namespace {

using bench::must;

struct Workload {
  TensorDescriptor descriptor;
  std::vector<uint8_t> data;
  size_t count;
  std::vector<uint8_t> stream;
  std::string path;
};

Workload& workload(int which) {
  static Workload* loads[2] = {};
  // The stream files go when the process ends.
  static struct Cleanup {
    ~Cleanup() {
      for (Workload* w : loads)
        if (w) ::unlink(w->path.c_str());
    }
  } cleanup;
  if (loads[which]) return *loads[which];
  const uint64_t size = which == 0 ? uint64_t{8} << 20 : 4096;
  const size_t count = which == 0 ? 32 : 4096;
  BufferHandle row{size, 64, DeviceKind::Cpu, SyncMode::ProducerSynced, MemoryClass::Standard};
  auto descriptor = must(TensorDescriptor::assemble(1, 0, ElementKind::Float32, {size / 4}, 0,
                                                    RowMajorLayout{}, {row}, std::nullopt, std::nullopt,
                                                    std::nullopt, std::nullopt));
  std::vector<uint8_t> data(size, 0x5A);
  auto buffer = std::make_shared<SharedStreamBuffer>();
  FrameWriter writer(std::make_unique<MemorySink>(buffer));
  const std::span<const uint8_t> ranges[1] = {data};
  for (size_t i = 0; i < count; ++i) must(writer.write_tensor(descriptor, ranges));
  must(std::move(writer).finish());
  std::string path = "/tmp/quilix-stream-bench-" + std::to_string(getpid()) + "-" + std::to_string(which);
  auto stream = must(buffer->contents());
  must(must(PosixFile::create(path)).write_all(ConstBytes(stream)));
  loads[which] = new Workload{std::move(descriptor), std::move(data), count, std::move(stream), path};
  return *loads[which];
}

void set_bytes(benchmark::State& state, const Workload& w) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w.stream.size()));
}

void BM_WriteMemory(benchmark::State& state) {
  Workload& w = workload(static_cast<int>(state.range(0)));
  const std::span<const uint8_t> ranges[1] = {w.data};
  for (auto _ : state) {
    auto buffer = std::make_shared<SharedStreamBuffer>();
    FrameWriter writer(std::make_unique<MemorySink>(buffer));
    for (size_t i = 0; i < w.count; ++i) must(writer.write_tensor(w.descriptor, ranges));
    must(std::move(writer).finish());
    benchmark::DoNotOptimize(buffer.get());
  }
  set_bytes(state, w);
}

template <class MakeSource>
void read_stream(benchmark::State& state, const Workload& w, MakeSource make) {
  for (auto _ : state) {
    FrameReader reader(make());
    size_t items = 0;
    for (;;) {
      auto next = must(reader.next_item());
      if (!next) break;
      ++items;
      benchmark::DoNotOptimize(next->buffers[0].data());
    }
    if (items != w.count) std::abort();
  }
  set_bytes(state, w);
}

void BM_ReadBytesInPlace(benchmark::State& state) {
  Workload& w = workload(static_cast<int>(state.range(0)));
  read_stream(state, w, [&] { return std::make_unique<BytesSource>(std::span<const uint8_t>(w.stream)); });
}

void BM_ReadFile(benchmark::State& state) {
  Workload& w = workload(static_cast<int>(state.range(0)));
  read_stream(state, w, [&] { return std::make_unique<FileByteSource>(must(FileByteSource::open(w.path))); });
}

// The file again under other read-ahead blocks (in KiB; 0 reads exactly):
// a block costs one system call, and the head of a large buffer that it
// took in is copied out of it once more.
void BM_ReadFileBlock(benchmark::State& state) {
  Workload& w = workload(static_cast<int>(state.range(0)));
  const size_t block = static_cast<size_t>(state.range(1)) << 10;
  read_stream(state, w, [&] {
    return std::make_unique<FileByteSource>(must(PosixFile::open_read(w.path)), block);
  });
}

// The same bytes from a source that cannot say how much is left, as a pipe
// or a socket: the reader grows each large buffer's storage as it fills.
class UnsizedSource final : public ByteSource {
 public:
  explicit UnsizedSource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  Result<size_t, IoError> read(std::span<uint8_t> dest) override {
    const size_t n = std::min(dest.size(), bytes_.size() - position_);
    if (n > 0) std::memcpy(dest.data(), bytes_.data() + position_, n);
    position_ += n;
    return n;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t position_ = 0;
};

void BM_ReadUnsized(benchmark::State& state) {
  Workload& w = workload(static_cast<int>(state.range(0)));
  read_stream(state, w, [&] { return std::make_unique<UnsizedSource>(std::span<const uint8_t>(w.stream)); });
}

// Floors: the buffer bytes alone into fresh aligned blocks.
void BM_FloorMemcpy(benchmark::State& state) {
  Workload& w = workload(static_cast<int>(state.range(0)));
  for (auto _ : state)
    for (size_t i = 0; i < w.count; ++i) {
      auto block = *AlignedBlock::allocate(w.data.size());
      std::memcpy(block.data(), w.stream.data() + i * (w.stream.size() / w.count), w.data.size());
      benchmark::DoNotOptimize(block.data());
    }
  set_bytes(state, w);
}

void BM_FloorRead(benchmark::State& state) {
  Workload& w = workload(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    int fd = ::open(w.path.c_str(), O_RDONLY);
    for (size_t i = 0; i < w.count; ++i) {
      auto block = *AlignedBlock::allocate(w.data.size());
      size_t got = 0;
      while (got < w.data.size()) {
        ssize_t n = ::read(fd, block.data() + got, w.data.size() - got);
        if (n <= 0) std::abort();
        got += static_cast<size_t>(n);
      }
      benchmark::DoNotOptimize(block.data());
    }
    ::close(fd);
  }
  set_bytes(state, w);
}

BENCHMARK(BM_WriteMemory)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadBytesInPlace)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadUnsized)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorMemcpy)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFileBlock)
    ->ArgsProduct({{0, 1}, {0, 64, 256, 1024}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quilix::io

BENCHMARK_MAIN();
