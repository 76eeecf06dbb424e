// The partition check on many small members: n one-element members tiling
// a head of shape [n], checked by the core alone (from_descriptor, n pushes,
// finish), by a file load and by a stream read of the same composite. The
// same members under a group head, which checks nothing across members, give
// the floor: what reading them costs without the partition check. Beside
// them, arrangements that make the check work harder than a row: square and
// cubic grids, and the grid with its last two members overlapping, where the
// check must also name the first overlapping pair; and high-rank partitions
// built to defeat a search that splits one dimension at a time (a tree of
// halves, and nested shells peeled off the high side), each also with its
// last member a copy of the one before; the shells again with a member of
// an empty extent on each box's face, which the cover's fingerprint cannot
// see; and large halvings and shells whose one overlap is among the first
// pairs, where the check must not spend what a search of all pairs costs;
// and members that all meet in most dimensions, one pair of them in all,
// where comparing a pair costs most of the rank.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "core/descriptor/composite.h"
#include "core/descriptor/composite_internal.h"
#include "io/file/reader.h"
#include "io/file/save.h"
#include "io/file/writer.h"
#include "io/sink.h"
#include "io/stream/reader.h"
#include "io/stream/source.h"
#include "io/stream/writer.h"
#include "../tests/cpp/core/partition_arrangements.h"

namespace quilix::io {
namespace {

using bench::must;

// A partition of `head` into one-element members, one per index in row-major
// order; with `overlap` the last member sits on the one before it.
uint64_t volume(const std::vector<uint64_t>& shape) {
  uint64_t n = 1;
  for (uint64_t e : shape) n *= e;
  return n;
}

struct Partition {
  Partition(std::vector<uint64_t> head_shape, bool overlap, CompositionRule rule = CompositionRule::partition())
      : head(must(TensorDescriptor::assemble(
            1, 0, ElementKind::Float32, head_shape, 0,
            CompositeLayout{rule, static_cast<uint32_t>(volume(head_shape))}, {},
            std::nullopt, std::nullopt, std::nullopt, std::nullopt))) {
    const uint64_t n = volume(head_shape);
    const BufferHandle row{4, 64, DeviceKind::Cpu, SyncMode::ProducerSynced, MemoryClass::Standard};
    std::vector<uint64_t> offset(head_shape.size(), 0);
    for (uint64_t i = 0; i < n; ++i) {
      std::vector<uint64_t> at = offset;
      if (overlap && i + 1 == n) at = members.back().shard()->shard_offset();
      members.push_back(must(TensorDescriptor::assemble(
          1, 0, ElementKind::Float32, std::vector<uint64_t>(head_shape.size(), 1), 0, RowMajorLayout{},
          {row}, std::nullopt, must(Shard::create(head_shape, at)), std::nullopt, std::nullopt)));
      for (size_t k = offset.size(); k-- > 0;) {
        if (++offset[k] < head_shape[k]) break;
        offset[k] = 0;
      }
    }
  }

  Partition(TensorDescriptor head, std::vector<TensorDescriptor> members)
      : head(std::move(head)), members(std::move(members)) {}

  TensorDescriptor head;
  std::vector<TensorDescriptor> members;
};

// A row of n members under a partition or a group head, saved to a file and
// written to a stream once.
struct Stored {
  Stored(uint64_t n, bool group)
      : partition({n}, false, group ? CompositionRule::group() : CompositionRule::partition()),
        path("/tmp/quilix-composite-bench-" + std::to_string(getpid()) + "-" + std::to_string(n) +
             (group ? "-group" : "")),
        group(group) {
    const uint8_t value[4] = {};
    std::vector<WriteItem> members;
    for (size_t i = 0; i < partition.members.size(); ++i)
      members.push_back(WriteItem::tensor("p." + std::to_string(i), partition.members[i], {value}));
    const WriteItem entries[1] = {WriteItem::composite("p", partition.head, members)};
    if (!save_file(path, entries, {}).ok()) std::abort();

    std::vector<WriteItem> frames;
    for (const TensorDescriptor& m : partition.members) frames.push_back(WriteItem::tensor(m, {value}));
    auto buffer = std::make_shared<SharedStreamBuffer>();
    FrameWriter writer(std::make_unique<MemorySink>(buffer));
    must(writer.write_composite(partition.head, frames));
    must(std::move(writer).finish());
    stream = must(buffer->contents());
  }
  ~Stored() { ::unlink(path.c_str()); }

  Partition partition;
  std::string path;
  bool group;
  std::vector<uint8_t> stream;
};

// The row of state.range(0) members; a group head when state.range(1) is 1.
Stored& stored(const benchmark::State& state) {
  static std::vector<std::unique_ptr<Stored>> all;
  const auto n = static_cast<uint64_t>(state.range(0));
  const bool group = state.range(1) != 0;
  for (auto& s : all)
    if (s->partition.members.size() == n && s->group == group) return *s;
  all.push_back(std::make_unique<Stored>(n, group));
  return *all.back();
}

// Checks the partition as a reader does, with a poll that never says stop
// and notes the longest time the check went without asking it (what a
// Ctrl-C waits at most), the pushes included.
void check(benchmark::State& state, const Partition& p, bool expect_ok) {
  using Clock = std::chrono::steady_clock;
  Clock::duration longest{};
  for (auto _ : state) {
    Clock::time_point last = Clock::now();
    const StopPoll poll = [&] {
      const Clock::time_point now = Clock::now();
      longest = std::max(longest, now - last);
      last = now;
      return false;
    };
    auto head = must(CompositeHead::from_descriptor(p.head));
    for (const TensorDescriptor& m : p.members)
      if (!head.push_member(m, poll).ok()) std::abort();
    if (std::move(head).finish(poll).ok() != expect_ok) std::abort();
    longest = std::max(longest, Clock::now() - last);
  }
  state.counters["members"] = static_cast<double>(p.members.size());
  state.counters["poll_gap_ms"] = std::chrono::duration<double, std::milli>(longest).count();
}

void BM_CheckRow(benchmark::State& state) {
  check(state, stored(state).partition, true);
}

void BM_LoadRow(benchmark::State& state) {
  Stored& s = stored(state);
  auto runtime = Runtime::build(1);
  for (auto _ : state) {
    auto items = load_file(s.path, std::nullopt, runtime);
    if (!items.ok() || items->size() != 1) std::abort();
    benchmark::DoNotOptimize(items);
  }
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(s.path));
}

void BM_StreamRow(benchmark::State& state) {
  Stored& s = stored(state);
  for (auto _ : state) {
    FrameReader reader(std::make_unique<BytesSource>(std::span<const uint8_t>(s.stream)));
    auto item = must(reader.next_item());
    if (!item || item->members.size() != s.partition.members.size()) std::abort();
    benchmark::DoNotOptimize(item);
  }
  state.counters["stream_bytes"] = static_cast<double>(s.stream.size());
}

void BM_CheckGrid(benchmark::State& state, std::vector<uint64_t> head, bool overlap) {
  const Partition p(std::move(head), overlap);
  check(state, p, !overlap);
}

// Millions of one-element members, valid, with the last two overlapping,
// or under a group head, which checks only as they arrive: poll_gap_ms is
// how long a Ctrl-C can wait at that size.
void BM_CheckMillions(benchmark::State& state, std::vector<uint64_t> head, bool overlap, bool group) {
  const Partition p(std::move(head), overlap, group ? CompositionRule::group() : CompositionRule::partition());
  check(state, p, !overlap);
}

using partition_arrangements::Arrangement;

// n members halving the head [m]^rank breadth first, each box in a random
// dimension, with m large enough for every cut.
Arrangement halves(size_t rank, size_t n) {
  size_t levels = 0;
  while ((size_t{1} << levels) < n) ++levels;
  std::mt19937_64 rng(0);
  return partition_arrangements::halved(rank, uint64_t{1} << levels, n, rng);
}

// n members: unit slabs peeled off the high side of [m]^rank, in a random
// dimension each (or in turn), the core last.
Arrangement shells(size_t rank, size_t n, bool in_turn) {
  std::mt19937_64 rng(0);
  size_t turn = 0;
  return partition_arrangements::peeled(
      rank, n, [&] { return in_turn ? turn++ % rank : static_cast<size_t>(rng() % rank); });
}

// n members of rank 64 that all meet in the first 56 dimensions, kept
// apart by shells peeled in the last 8.
Arrangement straddled(size_t n) {
  std::mt19937_64 rng(0);
  return partition_arrangements::straddled_shells(56, 8, n, rng);
}

// Which pair of members overlaps, if any: none, the last member a copy of
// the one before it (the last pair the pairwise order reaches), the fourth
// a copy of the third (among the first it reaches), or the last a copy of
// member 200 (after 200 rows of the pairwise order).
enum class Overlap : int64_t { None, Last, Early, Row200 };

// The arrangement as a head and members: empty sparse members, so the
// shape costs no bytes. With `empties`, each box is followed by a member
// with an extent of 0 on one of the box's own faces, which overlaps nothing
// and covers nothing; then the overlap is made.
Partition from_arrangement(const Arrangement& a, Overlap overlap, bool empties) {
  std::vector<std::pair<std::vector<uint64_t>, std::vector<uint64_t>>> boxes;
  std::mt19937_64 rng(1);
  for (const auto& box : a.boxes) {
    boxes.push_back(box);
    if (!empties) continue;
    auto face = box;
    face.second[rng() % face.second.size()] = 0;
    boxes.push_back(face);
  }
  if (overlap == Overlap::Last) boxes.back() = boxes[boxes.size() - 2];
  if (overlap == Overlap::Early) boxes[3] = boxes[2];
  if (overlap == Overlap::Row200) boxes.back() = boxes[200];

  TensorDescriptor head = must(TensorDescriptor::assemble(
      1, 0, ElementKind::Uint8, a.head, 0,
      CompositeLayout{CompositionRule::partition(), static_cast<uint32_t>(boxes.size())}, {}, std::nullopt,
      std::nullopt, std::nullopt, std::nullopt));
  std::vector<TensorDescriptor> members;
  const BufferHandle none{0, 64, DeviceKind::Cpu, SyncMode::ProducerSynced, MemoryClass::Standard};
  for (const auto& [origin, extent] : boxes)
    members.push_back(must(TensorDescriptor::assemble(1, 0, ElementKind::Uint8, extent, 0, CooLayout{0},
                                                      {none, none}, std::nullopt, must(Shard::create(a.head, origin)),
                                                      std::nullopt, std::nullopt)));
  return Partition(std::move(head), std::move(members));
}

enum class Kind : int64_t { Halves, Shells, ShellsInTurn, Straddled };

// state.range: kind, rank, members (empty ones included), overlap, empties.
void BM_CheckArrangement(benchmark::State& state) {
  const auto kind = static_cast<Kind>(state.range(0));
  const auto rank = static_cast<size_t>(state.range(1));
  const auto members = static_cast<size_t>(state.range(2));
  const auto overlap = static_cast<Overlap>(state.range(3));
  const bool empties = state.range(4) != 0;
  const size_t n = empties ? members / 2 : members;
  const Arrangement a = kind == Kind::Halves      ? halves(rank, n)
                        : kind == Kind::Straddled ? straddled(n)
                                                  : shells(rank, n, kind == Kind::ShellsInTurn);
  check(state, from_arrangement(a, overlap, empties), overlap == Overlap::None);
}

// The floor for the straddled members: their pairs compared one by one in
// the error's order alone, up to the pair the check names.
void BM_PairwiseStraddled(benchmark::State& state) {
  const Arrangement a = straddled(static_cast<size_t>(state.range(0)));
  std::vector<CompositeHead::Box> boxes;
  for (const auto& [origin, extent] : a.boxes) boxes.push_back({origin, extent});
  boxes.back() = boxes[200];
  for (auto _ : state)
    if (composite_internal::first_overlap(boxes, std::nullopt, 0) != std::pair{size_t{200}, boxes.size() - 1})
      std::abort();
}

void arrangements(benchmark::internal::Benchmark* b) {
  b->ArgNames({"kind", "rank", "members", "overlap", "empties"})->Unit(benchmark::kMillisecond)->Iterations(1);
  const std::pair<Kind, int64_t> kinds[] = {{Kind::Halves, 32}, {Kind::Shells, 64}, {Kind::ShellsInTurn, 20}};
  for (Overlap overlap : {Overlap::None, Overlap::Last})
    for (const auto& [kind, rank] : kinds)
      for (int64_t n : {10000, 50000, 100000})
        b->Args({static_cast<int64_t>(kind), rank, n, static_cast<int64_t>(overlap), 0});
  // Members with an empty extent, which the cover's fingerprint cannot see,
  // in a valid partition and with the last pair overlapping; and a large
  // partition whose one overlap is among the first pairs.
  for (Overlap overlap : {Overlap::None, Overlap::Last})
    for (int64_t n : {10000, 40000, 100000})
      b->Args({static_cast<int64_t>(Kind::Shells), 64, n, static_cast<int64_t>(overlap), 1});
  for (const auto& [kind, rank] : {std::pair{Kind::Halves, int64_t{64}}, std::pair{Kind::Shells, int64_t{64}}})
    for (int64_t n : {10000, 100000})
      b->Args({static_cast<int64_t>(kind), rank, n, static_cast<int64_t>(Overlap::Early), 0});
  // Members that all meet in 56 of their 64 dimensions, the last a copy of
  // member 200: every pair compared looks at most of the dimensions.
  for (int64_t n : {5000, 20000})
    b->Args({static_cast<int64_t>(Kind::Straddled), 64, n, static_cast<int64_t>(Overlap::Row200), 0});
}

void rows(benchmark::internal::Benchmark* b) {
  b->ArgNames({"members", "group"})->Unit(benchmark::kMillisecond);
  for (int64_t group : {0, 1})
    for (int64_t n : {10000, 50000, 100000}) b->Args({n, group});
}

BENCHMARK(BM_CheckRow)->Apply(rows);
BENCHMARK(BM_LoadRow)->Apply(rows);
BENCHMARK(BM_StreamRow)->Apply(rows);
BENCHMARK_CAPTURE(BM_CheckGrid, square_316x316, std::vector<uint64_t>{316, 316}, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CheckGrid, cube_46x46x46, std::vector<uint64_t>{46, 46, 46}, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CheckGrid, cube_46x46x46_last_overlaps, std::vector<uint64_t>{46, 46, 46}, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CheckMillions, row_4M, std::vector<uint64_t>{1 << 22}, false, false)
    ->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_CheckMillions, row_4M_last_overlaps, std::vector<uint64_t>{1 << 22}, true, false)
    ->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_CheckMillions, square_2048x2048_last_overlaps, std::vector<uint64_t>{2048, 2048}, true, false)
    ->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_CheckMillions, group_4M, std::vector<uint64_t>{1 << 22}, false, true)
    ->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CheckArrangement)->Apply(arrangements);
BENCHMARK(BM_PairwiseStraddled)
    ->ArgName("members")
    ->Arg(5000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace quilix::io

BENCHMARK_MAIN();
