// Container file throughput against the plain single-threaded floor: write
// and read a file of 32 large buffers (16 MiB each) and one of 4096 small
// ones (4 KiB each), beside write() and pread() of the same bytes from and
// into fresh memory. Reads come from the page cache, as a load right after
// a save (or of a hot file) does.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "io/file/reader.h"
#include "io/file/save.h"
#include "io/file/writer.h"

namespace quilix::io {
namespace {

using bench::must;

struct Workload {
  std::string name;
  uint64_t count;
  uint64_t size;
};

const Workload kLarge{"large", 32, uint64_t{16} << 20};
const Workload kSmall{"small", 4096, 4096};

// The tensors of one workload, their bytes, and the file they were saved to.
struct Fixture {
  explicit Fixture(const Workload& w) : path("/tmp/quilix-bench-" + w.name + ".qlix") {
    for (uint64_t i = 0; i < w.count; ++i) {
      descriptors.push_back(must(TensorDescriptor::assemble(
          1, 0, ElementKind::Float32, {w.size / 4}, 0, RowMajorLayout{},
          {BufferHandle{w.size, 64, DeviceKind::Cpu, SyncMode::ProducerSynced, MemoryClass::Standard}},
          std::nullopt, std::nullopt, std::nullopt, std::nullopt)));
      data.emplace_back(w.size, static_cast<uint8_t>(i));
    }
    for (uint64_t i = 0; i < w.count; ++i)
      entries.push_back(WriteItem::tensor("t" + std::to_string(i), descriptors[i], {data[i]}));
    if (!save_file(path, entries, {}).ok()) std::abort();
    total = w.count * w.size;
  }
  ~Fixture() { ::unlink(path.c_str()); }

  std::string path;
  std::vector<TensorDescriptor> descriptors;
  std::vector<std::vector<uint8_t>> data;
  std::vector<WriteItem> entries;
  uint64_t total = 0;
};

Fixture& fixture(const Workload& w) {
  static Fixture large(kLarge);
  static Fixture small(kSmall);
  return &w == &kLarge ? large : small;
}

// Writes go to a file that already holds the previous iteration's bytes
// (`replace`, what saving over a checkpoint does) or to a new file, the old
// one removed outside the timing (`fresh`). Disposing of the old contents
// dominates the first: the kernel drops its pages, and on ext4 replacing a
// file starts writing the new one back early.
void remove_untimed(benchmark::State& state, const std::string& path) {
  state.PauseTiming();
  ::unlink(path.c_str());
  state.ResumeTiming();
}

void BM_Save(benchmark::State& state, const Workload* w, bool fresh) {
  Fixture& f = fixture(*w);
  const std::string path = f.path + ".saved";
  for (auto _ : state) {
    if (fresh) remove_untimed(state, path);
    if (!save_file(path, f.entries, {}).ok()) state.SkipWithError("save failed");
  }
  ::unlink(path.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.total));
}

void BM_PlainWrite(benchmark::State& state, const Workload* w, bool fresh) {
  Fixture& f = fixture(*w);
  const std::string path = f.path + ".plain";
  for (auto _ : state) {
    if (fresh) remove_untimed(state, path);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (const auto& d : f.data)
      for (size_t done = 0; done < d.size();) {
        ssize_t n = ::write(fd, d.data() + done, d.size() - done);
        if (n <= 0) std::abort();
        done += static_cast<size_t>(n);
      }
    ::close(fd);
  }
  ::unlink(path.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.total));
}

// max_workers 0 is the default runtime (the core count, at most 8); 1 keeps
// every read on the calling thread.
void BM_Load(benchmark::State& state, const Workload* w) {
  Fixture& f = fixture(*w);
  auto runtime = Runtime::build(static_cast<unsigned>(state.range(0)));
  for (auto _ : state) {
    auto items = load_file(f.path, std::nullopt, runtime);
    if (!items.ok()) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(items);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.total));
}

void BM_PlainPread(benchmark::State& state, const Workload* w) {
  Fixture& f = fixture(*w);
  // The offsets of the buffers in the saved file, so the floor reads the
  // very same bytes.
  auto runtime = Runtime::build(1);
  auto source = must(FileSource::open(f.path, runtime));
  auto reader = must(FileReader::open(source));
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (const auto& e : reader.index()) ranges.emplace_back(e.data_offset, e.data_length);
  for (auto _ : state) {
    int fd = ::open(f.path.c_str(), O_RDONLY);
    std::vector<std::unique_ptr<uint8_t, decltype(&std::free)>> blocks;
    for (auto [offset, length] : ranges) {
      blocks.emplace_back(static_cast<uint8_t*>(std::malloc(length)), &std::free);
      for (uint64_t done = 0; done < length;) {
        ssize_t n = ::pread(fd, blocks.back().get() + done, length - done, static_cast<off_t>(offset + done));
        if (n <= 0) std::abort();
        done += static_cast<uint64_t>(n);
      }
    }
    ::close(fd);
    benchmark::DoNotOptimize(blocks);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.total));
}

BENCHMARK_CAPTURE(BM_PlainWrite, large_replace, &kLarge, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Save, large_replace, &kLarge, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PlainWrite, large_fresh, &kLarge, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Save, large_fresh, &kLarge, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PlainPread, large, &kLarge)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Load, large, &kLarge)->ArgName("max_workers")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PlainWrite, small_replace, &kSmall, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Save, small_replace, &kSmall, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PlainWrite, small_fresh, &kSmall, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Save, small_fresh, &kSmall, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PlainPread, small, &kSmall)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Load, small, &kSmall)->ArgName("max_workers")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quilix::io

BENCHMARK_MAIN();
