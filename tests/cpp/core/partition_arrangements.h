// Partitions of [m]^rank built so that a search splitting one dimension at
// a time has little to split on: boxes halved breadth first in random
// dimensions, and unit slabs peeled off the high side of the head, one
// dimension at a time, the remaining core last; and shells whose every two
// boxes meet in most dimensions, where comparing a pair looks at nearly all
// of them. The tests check them small against every pair compared;
// bench/composite_bench.cpp times them large.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace quilix::partition_arrangements {

// The head and the boxes, each as origin and extent, in member order.
struct Arrangement {
  std::vector<uint64_t> head;
  std::vector<std::pair<std::vector<uint64_t>, std::vector<uint64_t>>> boxes;
};

// `leaves` boxes halving the head [m]^rank breadth first, each box in a
// random dimension, or in the next one that can still be halved when that
// one cannot (there must always be one).
inline Arrangement halved(size_t rank, uint64_t m, size_t leaves, std::mt19937_64& rng) {
  Arrangement a{std::vector<uint64_t>(rank, m), {{std::vector<uint64_t>(rank, 0), std::vector<uint64_t>(rank, m)}}};
  for (size_t next = 0; (a.boxes.size() + 1) / 2 < leaves; ++next) {
    auto box = a.boxes[next];
    size_t k = static_cast<size_t>(rng() % rank);
    while (box.second[k] < 2) k = (k + 1) % rank;
    auto high = box;
    box.second[k] /= 2;
    high.first[k] += box.second[k];
    high.second[k] -= box.second[k];
    a.boxes.push_back(box);
    a.boxes.push_back(high);
  }
  // Only the leaves: every box past those that were split, in the order
  // they were made.
  const size_t made = (a.boxes.size() + 1) / 2;
  a.boxes.erase(a.boxes.begin(), a.boxes.end() - static_cast<std::ptrdiff_t>(made));
  return a;
}

// n boxes: unit slabs peeled off the high side of [m]^rank, with m just
// large enough, `pick()` giving the dimension of the next slab (a dimension
// down to its last unit is passed over), the core last.
template <class Pick>
Arrangement peeled(size_t rank, size_t n, Pick pick) {
  const uint64_t m = (n - 1 + rank - 1) / rank + 1;
  Arrangement a{std::vector<uint64_t>(rank, m), {}};
  std::vector<uint64_t> high(rank, m);
  while (a.boxes.size() + 1 < n) {
    const size_t d = pick();
    if (high[d] < 2) continue;
    std::vector<uint64_t> origin(rank, 0), extent = high;
    origin[d] = high[d] - 1;
    extent[d] = 1;
    --high[d];
    a.boxes.push_back({origin, extent});
  }
  a.boxes.push_back({std::vector<uint64_t>(rank, 0), high});
  return a;
}

// n boxes of rank `wide` + `narrow`: in each of the first `wide`
// dimensions [0, 2) or [1, 3) at random, so every two boxes meet there, and
// unit slabs peeled off the high side in random ones of the last `narrow`
// dimensions, which keep the boxes apart. The head is 3 wide in the first
// dimensions; its volume is not the boxes' total.
inline Arrangement straddled_shells(size_t wide, size_t narrow, size_t n, std::mt19937_64& rng) {
  Arrangement a = peeled(narrow, n, [&] { return static_cast<size_t>(rng() % narrow); });
  a.head.insert(a.head.begin(), wide, 3);
  for (auto& [origin, extent] : a.boxes)
    for (size_t k = 0; k < wide; ++k) {
      origin.insert(origin.begin(), rng() % 2);
      extent.insert(extent.begin(), 2);
    }
  return a;
}

}  // namespace quilix::partition_arrangements
