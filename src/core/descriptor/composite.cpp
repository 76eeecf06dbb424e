#include "core/descriptor/composite.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>

#include "core/descriptor/buffer_handle.h"
#include "core/descriptor/composite_internal.h"
#include "core/descriptor/shape_math.h"
#include "core/hex.h"
#include "core/siphash.h"

namespace quilix {

namespace {

constexpr uint8_t kMaxMemberRole = kMemberRoleBase;
constexpr size_t kMemberSectionReserved = kCompositeMemberSectionSize - 1;

// An unsigned integer of any width. A volume is a product of up to 64
// extents of up to 64 bits each, and the members' volumes are summed on top
// of that, so 64-bit arithmetic would have to give up on (or wrap past) the
// very inputs where a gap is easiest to hide.
class Natural {
 public:
  explicit Natural(uint64_t v) {
    limbs_ = {static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)};
    trim();
  }

  void multiply(uint64_t v) {
    if (limbs_.empty()) return;
    const uint32_t m[2] = {static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)};
    std::vector<uint32_t> out(limbs_.size() + 2, 0);
    for (size_t i = 0; i < limbs_.size(); ++i) {
      uint64_t carry = 0;
      for (size_t j = 0; j < 2; ++j) {
        // At most (2^32-1)^2 + 2 * (2^32-1) = 2^64 - 1: never overflows.
        const uint64_t cur = static_cast<uint64_t>(limbs_[i]) * m[j] + out[i + j] + carry;
        out[i + j] = static_cast<uint32_t>(cur);
        carry = cur >> 32;
      }
      out[i + 2] = static_cast<uint32_t>(carry);
    }
    limbs_ = std::move(out);
    trim();
  }

  void add(const Natural& other) {
    if (other.limbs_.size() > limbs_.size()) limbs_.resize(other.limbs_.size(), 0);
    uint64_t carry = 0;
    for (size_t i = 0; i < limbs_.size(); ++i) {
      const uint64_t theirs = i < other.limbs_.size() ? other.limbs_[i] : 0;
      const uint64_t cur = static_cast<uint64_t>(limbs_[i]) + theirs + carry;
      limbs_[i] = static_cast<uint32_t>(cur);
      carry = cur >> 32;
    }
    if (carry != 0) limbs_.push_back(static_cast<uint32_t>(carry));
  }

  friend bool operator==(const Natural&, const Natural&) = default;

 private:
  void trim() {
    while (!limbs_.empty() && limbs_.back() == 0) limbs_.pop_back();
  }

  std::vector<uint32_t> limbs_;  // least significant first; no high zero limbs
};

Natural volume(std::span<const uint64_t> extents) {
  Natural v(1);
  for (uint64_t e : extents) v.multiply(e);
  return v;
}

// How many leading dimensions of the shorter of the two ranks the boxes
// overlap in, the comparison stopping at the first where they do not (sums
// held at the 64-bit maximum). They overlap when that is all of them; boxes
// of rank 0 always do.
size_t dimensions_overlapping(const CompositeHead::Box& a, const CompositeHead::Box& b) {
  const size_t rank = std::min(a.extent.size(), b.extent.size());
  size_t k = 0;
  while (k < rank && a.origin[k] < saturating_add(b.origin[k], b.extent[k]) &&
         b.origin[k] < saturating_add(a.origin[k], a.extent[k]))
    ++k;
  return k;
}

bool boxes_overlap(const CompositeHead::Box& a, const CompositeHead::Box& b) {
  return dimensions_overlapping(a, b) == std::min(a.extent.size(), b.extent.size());
}

// The pairs a search judges: all of them, or only those with at least one
// box from a list (ascending).
struct Candidates {
  Candidates(size_t count, const std::vector<size_t>* listed_boxes) : among(listed_boxes) {
    if (among == nullptr) return;
    listed.assign(count, 0);
    for (size_t x : *among) listed[x] = 1;
  }

  bool listed_box(size_t x) const { return among == nullptr || listed[x] != 0; }
  bool judged(size_t x, size_t y) const { return listed_box(x) || listed_box(y); }

  const std::vector<size_t>* among;
  std::vector<uint8_t> listed;  // by box, when `among` is given
};

// A search's answer: the first judged overlapping pair, or none; nothing
// while the search has not finished.
using Pair = std::pair<size_t, size_t>;
using Answer = std::optional<std::optional<Pair>>;

// The judged pairs compared one by one in the error's order, a given amount
// of work at a time.
class PairwiseSearch {
 public:
  PairwiseSearch(const std::vector<CompositeHead::Box>& boxes, const Candidates& candidates)
      : boxes_(boxes), candidates_(candidates) {
    const uint64_t n = boxes.size();
    const uint64_t m = candidates.among != nullptr ? candidates.among->size() : n;
    pair_count_ = m * (n - m) + m * (m - 1) / 2;
    start_row();
  }

  // Goes on for about `work` units: a pair costs one, and one more for
  // every four dimensions compared, which keeps a unit near the time a unit
  // of the tree search takes.
  Answer advance(uint64_t work) {
    const uint64_t stop = saturating_add(spent_, work);
    for (; i_ < boxes_.size(); ++i_, start_row()) {
      for (; at_ < row_end_; ++at_) {
        if (spent_ >= stop) return std::nullopt;
        const size_t j = whole_row_ ? at_ : (*candidates_.among)[at_];
        const CompositeHead::Box& a = boxes_[i_];
        const CompositeHead::Box& b = boxes_[j];
        const size_t k = dimensions_overlapping(a, b);
        spent_ += 1 + k / 4;
        ++compared_;
        if (k == std::min(a.extent.size(), b.extent.size())) return std::optional(Pair{i_, j});
      }
    }
    return std::optional<Pair>();
  }

  // The work the pairs not yet compared would take at the average cost of
  // those compared so far.
  uint64_t remaining_work() const {
    if (compared_ == 0) return 0;
    const unsigned __int128 estimate =
        static_cast<unsigned __int128>(pair_count_ - compared_) * spent_ / compared_;
    return estimate > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                           : static_cast<uint64_t>(estimate);
  }

 private:
  // The later boxes box i_ is compared with: all of them when it is listed,
  // else the listed ones.
  void start_row() {
    if (i_ >= boxes_.size()) return;
    whole_row_ = candidates_.listed_box(i_);
    if (whole_row_) {
      at_ = i_ + 1;
      row_end_ = boxes_.size();
    } else {
      const auto& among = *candidates_.among;
      at_ = static_cast<size_t>(std::upper_bound(among.begin(), among.end(), i_) - among.begin());
      row_end_ = among.size();
    }
  }

  const std::vector<CompositeHead::Box>& boxes_;
  const Candidates& candidates_;
  uint64_t pair_count_ = 0;
  uint64_t compared_ = 0;
  uint64_t spent_ = 0;
  size_t i_ = 0;
  size_t at_ = 0;
  size_t row_end_ = 0;
  bool whole_row_ = true;
};

// Finds the first overlapping pair of partition boxes without comparing
// every pair. One dimension at a time, the boxes' starts in that dimension
// are split at their median into a tree; a box whose interval covers all the
// starts of a node overlaps all of those boxes there, and those pairs are
// handed on to the remaining dimensions, while a box that only reaches into
// a node goes down the tree (each box does so in at most two nodes a level),
// and the last dimension is a sorted sweep. Which dimension comes next is
// chosen for each group of boxes handed on, by how few sampled pairs overlap
// in it: the dimension that sets most boxes apart keeps the groups handed on
// small.
//
// Each dimension is moved onto a doubled axis where one comparison pair
// answers the overlap test: an extent e > 0 at origin o becomes the interval
// [2o+1, 2(o+e)), an empty extent the bare start 2o with nothing inside it.
// Two boxes then overlap in a dimension exactly when the start of one lies
// in the other's interval; that is o_a < o_b + e_b and o_b < o_a + e_a,
// empty extents included (an empty extent overlaps one that holds its origin
// strictly inside, and never another empty one). Equal starts are ordered by
// box, so of two overlapping boxes exactly one holds the other's start: a
// pair is handed on once per dimension, never once for each way round,
// which doubled the work with every dimension where the two begin together.
//
// The search counts its work and gives up at a limit: arrangements exist
// where the tree hands on nearly every pair through nearly every dimension,
// and then comparing the pairs one by one costs less.
class OverlapFinder {
 public:
  OverlapFinder(const std::vector<CompositeHead::Box>& boxes, std::optional<size_t> direct_limit)
      : count_(boxes.size()), mark_(boxes.size(), 0) {
    const size_t full_rank = boxes.empty() ? 0 : boxes.front().extent.size();
    // A dimension in which every box has the same non-empty extent at the
    // same origin cannot tell any two apart; leaving it out keeps rank-n
    // members of a rank-1 split as cheap as rank-1 ones.
    std::vector<size_t> kept;
    for (size_t k = 0; k < full_rank; ++k) {
      const auto differs = [&](const CompositeHead::Box& b) {
        return b.origin[k] != boxes.front().origin[k] || b.extent[k] != boxes.front().extent[k];
      };
      if (boxes.front().extent[k] == 0 || std::any_of(boxes.begin(), boxes.end(), differs))
        kept.push_back(k);
    }
    rank_ = kept.size();
    // Only the order of the doubled values matters, so each bound is
    // replaced by its place among all of the dimension's bounds: an end
    // before a start of the same value (an interval does not hold the start
    // at its end), and starts of the same value by box, so that every start
    // has a place of its own.
    bounds_.resize(count_ * rank_ * 2);
    std::vector<Wide> events(count_ * 2);
    for (size_t d = 0; d < rank_; ++d) {
      for (size_t b = 0; b < count_; ++b) {
        const Wide origin = boxes[b].origin[kept[d]];
        const Wide extent = boxes[b].extent[kept[d]];
        const Wide first = extent == 0 ? 2 * origin : 2 * origin + 1;
        const Wide last = extent == 0 ? 2 * origin : 2 * (origin + extent);
        // A doubled value takes at most 66 bits; below it, whether this is
        // a start, then the box.
        events[2 * b] = first << kValueShift | Wide{1} << kBoxBits | b;
        events[2 * b + 1] = last << kValueShift | b;
      }
      std::sort(events.begin(), events.end());
      for (size_t place = 0; place < events.size(); ++place) {
        const auto low_bits = static_cast<uint64_t>(events[place]);
        const size_t side = (low_bits >> kBoxBits & 1) != 0 ? 0 : 1;
        bounds_[((low_bits & kBoxMask) * rank_ + d) * 2 + side] = place;
      }
    }
    // Below this many boxes on either side, comparing them all costs less
    // than another level of the search, and more so in higher ranks, where
    // pairs stay together through more levels.
    direct_limit_ = direct_limit.value_or(16 + 4 * rank_);
  }

  // What ordering the bounds costs, in units of work.
  static uint64_t setup_work(size_t count, size_t rank) {
    const uint64_t events = 2 * static_cast<uint64_t>(count);
    return rank * events * std::bit_width(events);
  }

  // The pair the error names among the judged pairs: the lowest box in any
  // of them that overlap, then the lowest box that it overlaps (necessarily
  // a later one). Nothing when the search spent `work_limit` units first.
  Answer first_overlap(const std::vector<CompositeHead::Box>& boxes, const Candidates& candidates,
                       uint64_t work_limit) {
    spent_ = 0;
    work_limit_ = work_limit;
    if (count_ < 2) return std::optional<Pair>();
    // Boxes with no dimension left to tell them apart all overlap.
    size_t lowest = 0;
    if (rank_ > 0) {
      Ids all(count_);
      std::iota(all.begin(), all.end(), size_t{0});
      Dims dims(rank_);
      std::iota(dims.begin(), dims.end(), size_t{0});
      lowest = count_;
      cross(candidates.among != nullptr ? *candidates.among : all, all, dims, lowest);
      if (exhausted()) return std::nullopt;
      if (lowest == count_) return std::optional<Pair>();
    }
    for (size_t j = lowest + 1; j < count_; ++j)
      if (candidates.judged(lowest, j) && boxes_overlap(boxes[lowest], boxes[j]))
        return std::optional(Pair{lowest, j});
    return std::optional<Pair>();  // not reached: `lowest` overlaps a later box
  }

 private:
  using Wide = unsigned __int128;
  using Coord = uint64_t;
  using Ids = std::vector<size_t>;
  using Dims = std::vector<size_t>;

  // How many boxes of each side the choice of the next dimension looks at.
  static constexpr size_t kSampleSize = 16;
  // A bound's sort key: its doubled value, a start flag, the box.
  static constexpr unsigned kBoxBits = 61;
  static constexpr unsigned kValueShift = kBoxBits + 1;
  static constexpr uint64_t kBoxMask = (uint64_t{1} << kBoxBits) - 1;

  Coord start(size_t box, size_t d) const { return bounds_[(box * rank_ + d) * 2]; }
  Coord end(size_t box, size_t d) const { return bounds_[(box * rank_ + d) * 2 + 1]; }

  // Starts are distinct, so a box never holds its own start, and of two
  // boxes at most one holds the other's.
  bool holds(size_t interval, size_t point, size_t d) const {
    return start(interval, d) < start(point, d) && start(point, d) < end(interval, d);
  }

  bool overlap_in(size_t a, size_t b, const Dims& dims) const {
    for (size_t d : dims)
      if (!holds(a, b, d) && !holds(b, a, d)) return false;
    return true;
  }

  // Counts `units` of work; false once past the limit, after which every
  // step returns at once.
  bool spend(uint64_t units) {
    spent_ = saturating_add(spent_, units);
    return !exhausted();
  }
  bool exhausted() const { return spent_ > work_limit_; }

  // Whether no pair of boxes from these sets can lower `lowest`.
  static bool cannot_lower(const Ids& a, const Ids& b, size_t lowest) {
    return std::min(*std::min_element(a.begin(), a.end()), *std::min_element(b.begin(), b.end())) >= lowest;
  }

  // Lowers `lowest` to the lower box of any pair of a box from `a` and
  // another from `b` that overlap in every dimension of `dims`. Every such
  // pair is judged (the lowest box may be anywhere), but none twice, and a
  // part holding no box below `lowest` is passed over.
  void cross(const Ids& a, const Ids& b, const Dims& dims, size_t& lowest) {
    if (a.empty() || b.empty() || !spend(a.size() + b.size()) || cannot_lower(a, b, lowest)) return;
    if (std::min(a.size(), b.size()) <= direct_limit_) {
      if (!spend(static_cast<uint64_t>(a.size()) * b.size())) return;
      for (size_t x : a)
        for (size_t y : b)
          if (x != y && std::min(x, y) < lowest && overlap_in(x, y, dims)) lowest = std::min(x, y);
      return;
    }
    const size_t next = choose_dimension(a, b, dims);
    Dims rest;
    for (size_t d : dims)
      if (d != next) rest.push_back(d);
    // Either box's start may lie in the other's interval, so each side is
    // searched as points in the other's intervals. Boxes on both sides are
    // searched once as one set, where every pair among them is seen both
    // ways: searching them from each side would double the work at every
    // dimension (a grid of 2^r members would cost the square of their
    // number).
    ++stamp_;
    for (size_t x : b) mark_[x] = stamp_;
    Ids both, only_a, only_b;
    for (size_t x : a) (mark_[x] == stamp_ ? both : only_a).push_back(x);
    ++stamp_;
    for (size_t x : a) mark_[x] = stamp_;
    for (size_t x : b)
      if (mark_[x] != stamp_) only_b.push_back(x);
    find(both, both, next, rest, lowest);
    find(only_a, b, next, rest, lowest);
    find(b, only_a, next, rest, lowest);
    find(both, only_b, next, rest, lowest);
    find(only_b, both, next, rest, lowest);
  }

  // The dimension of `dims` in which the fewest pairs of a sample of `a`
  // and `b` overlap; the first such on a tie.
  size_t choose_dimension(const Ids& a, const Ids& b, const Dims& dims) {
    if (dims.size() == 1) return dims.front();
    const auto sample = [](const Ids& ids) {
      Ids out;
      const size_t step = std::max<size_t>(1, ids.size() / kSampleSize);
      for (size_t k = 0; k < ids.size() && out.size() < kSampleSize; k += step) out.push_back(ids[k]);
      return out;
    };
    const Ids sa = sample(a), sb = sample(b);
    spend(static_cast<uint64_t>(sa.size()) * sb.size() * dims.size() / 4);
    size_t best = dims.front();
    size_t best_count = std::numeric_limits<size_t>::max();
    for (size_t d : dims) {
      size_t count = 0;
      for (size_t x : sa)
        for (size_t y : sb) count += holds(x, y, d) || holds(y, x, d);
      if (count < best_count) {
        best = d;
        best_count = count;
      }
    }
    return best;
  }

  // Lowers `lowest` to the lower box of any pair of a box p from `points`
  // and another box i from `intervals` where p's start lies in i's interval
  // in dimension t and the two overlap in every dimension of `rest`.
  void find(const Ids& points, const Ids& intervals, size_t t, const Dims& rest, size_t& lowest) {
    if (points.empty() || intervals.empty() || !spend(points.size() + intervals.size()) ||
        cannot_lower(points, intervals, lowest))
      return;
    if (rest.empty()) return scan(points, intervals, t, lowest);
    if (std::min(points.size(), intervals.size()) <= direct_limit_) {
      if (!spend(static_cast<uint64_t>(points.size()) * intervals.size())) return;
      for (size_t p : points)
        for (size_t i : intervals)
          if (std::min(p, i) < lowest && holds(i, p, t) && overlap_in(p, i, rest)) lowest = std::min(p, i);
      return;
    }

    Coord low = start(points.front(), t);
    Coord high = low;
    for (size_t p : points) {
      low = std::min(low, start(p, t));
      high = std::max(high, start(p, t));
    }
    // An interval starting at `low` is the box of that point, which it does
    // not hold; it passes as spanning, and wherever pairs are compared a box
    // is never paired with itself.
    Ids spanning;
    Ids partial;
    for (size_t i : intervals) {
      if (start(i, t) <= low && high < end(i, t))
        spanning.push_back(i);
      else if (start(i, t) < end(i, t) && start(i, t) <= high && low < end(i, t))
        partial.push_back(i);
    }
    // A spanning interval holds every point here, so these pairs are settled
    // in t and are left to the remaining dimensions.
    if (!spanning.empty()) cross(points, spanning, rest, lowest);
    if (partial.empty()) return;
    spanning = Ids();

    std::vector<Coord> starts;
    starts.reserve(points.size());
    for (size_t p : points) starts.push_back(start(p, t));
    auto middle = starts.begin() + static_cast<std::ptrdiff_t>(starts.size() / 2);
    std::nth_element(starts.begin(), middle, starts.end());
    const Coord median = *middle;
    starts = std::vector<Coord>();

    // The points below, at and above the median: the starts are distinct,
    // so each part holds fewer points than the node, and every interval
    // that reaches the middle part spans it, so it ends there.
    std::vector<std::pair<Coord, Coord>> parts;
    if (low < median) parts.emplace_back(low, median - 1);
    parts.emplace_back(median, median);
    if (median < high) parts.emplace_back(median + 1, high);
    for (const auto& [part_low, part_high] : parts) {
      Ids part_points;
      for (size_t p : points)
        if (part_low <= start(p, t) && start(p, t) <= part_high) part_points.push_back(p);
      Ids part_intervals;
      for (size_t i : partial)
        if (start(i, t) <= part_high && part_low < end(i, t)) part_intervals.push_back(i);
      find(part_points, part_intervals, t, rest, lowest);
    }
  }

  // The last dimension t, the others settled: a point inside an interval is
  // an overlap. The lower box of such a pair is either an interval that
  // holds a point other than its own box, or a point that lies in an
  // interval other than its own box; both are found without listing pairs.
  void scan(const Ids& points, const Ids& intervals, size_t t, size_t& lowest) {
    const uint64_t items = points.size() + intervals.size();
    if (!spend(items * std::bit_width(items))) return;
    Ids p = points, q = intervals;
    const auto by_start = [this, t](size_t a, size_t b) { return start(a, t) < start(b, t); };
    std::sort(p.begin(), p.end(), by_start);
    std::sort(q.begin(), q.end(), by_start);
    const auto first_from = [&](Coord at) {
      return static_cast<size_t>(std::partition_point(p.begin(), p.end(),
                                                      [&](size_t x) { return start(x, t) < at; }) -
                                 p.begin());
    };
    for (size_t i : q) {
      if (i >= lowest) continue;
      // An empty interval ends before it starts.
      const size_t from = first_from(start(i, t));
      const size_t to = first_from(end(i, t));
      if (to > from && (to - from >= 2 || p[from] != i)) lowest = i;
    }
    // The two furthest-reaching intervals begun so far, so a point can be
    // judged against one that is not its own box.
    Coord reach[2] = {0, 0};
    size_t reach_box[2] = {count_, count_};
    size_t next = 0;
    for (size_t x : p) {
      for (; next < q.size() && start(q[next], t) <= start(x, t); ++next) {
        const Coord e = end(q[next], t);
        if (e > reach[0]) {
          reach[1] = reach[0];
          reach_box[1] = reach_box[0];
          reach[0] = e;
          reach_box[0] = q[next];
        } else if (e > reach[1]) {
          reach[1] = e;
          reach_box[1] = q[next];
        }
      }
      if (x < lowest && (reach_box[0] != x ? reach[0] : reach[1]) > start(x, t)) lowest = x;
    }
  }

  size_t count_;
  size_t rank_ = 0;
  size_t direct_limit_ = 0;
  // Place of the start and of the end of each box in each dimension, side
  // by side.
  std::vector<Coord> bounds_;
  // Membership marks for cross, one per box: a box marked with the current
  // stamp is in the set just marked.
  std::vector<uint64_t> mark_;
  uint64_t stamp_ = 0;
  uint64_t spent_ = 0;
  uint64_t work_limit_ = 0;
};

// The first judged overlapping pair in the error's order. The first rows of
// pairwise comparisons come first: they settle an overlap among the first
// boxes at once, and show what a comparison costs on these boxes. The tree
// search then gets as much work as comparing the remaining pairs would
// take at that rate, and the comparisons go on to the end only when it
// gives up, so the whole costs about twice the pairwise check at worst.
// `work_limit`, when given, is the search's limit instead, and the search
// runs first.
std::optional<Pair> first_judged_overlap(const std::vector<CompositeHead::Box>& boxes,
                                         const std::vector<size_t>* among, std::optional<size_t> direct_limit,
                                         std::optional<uint64_t> work_limit) {
  const Candidates candidates(boxes.size(), among);
  PairwiseSearch pairwise(boxes, candidates);
  const auto search = [&](uint64_t limit) {
    return OverlapFinder(boxes, direct_limit).first_overlap(boxes, candidates, limit);
  };
  if (work_limit) {
    if (*work_limit > 0)
      if (const Answer found = search(*work_limit)) return *found;
    return *pairwise.advance(std::numeric_limits<uint64_t>::max());
  }
  if (const Answer found = pairwise.advance(2 * static_cast<uint64_t>(boxes.size()))) return *found;
  const size_t rank = boxes.front().extent.size();
  const uint64_t setup = OverlapFinder::setup_work(boxes.size(), rank);
  const uint64_t limit = pairwise.remaining_work();
  if (setup < limit)
    if (const Answer found = search(limit - setup)) return *found;
  return *pairwise.advance(std::numeric_limits<uint64_t>::max());
}

// Arithmetic modulo the prime 2^61 - 1.
constexpr uint64_t kFingerprintPrime = (uint64_t{1} << 61) - 1;

uint64_t reduce(unsigned __int128 x) {  // x < 2^122
  uint64_t r = static_cast<uint64_t>(x & kFingerprintPrime) + static_cast<uint64_t>(x >> 61);
  r = (r & kFingerprintPrime) + (r >> 61);
  return r >= kFingerprintPrime ? r - kFingerprintPrime : r;
}

// Keys drawn after the boxes are known, which no input can have been made
// to fit; nothing when the system offers no source for them.
std::optional<composite_internal::CoverKeys> fresh_keys() {
  try {
    std::random_device device;
    const auto word = [&device] { return static_cast<uint64_t>(device()) << 32 | device(); };
    const uint64_t k0 = word();
    return composite_internal::CoverKeys{k0, word()};
  } catch (...) {
    return std::nullopt;
  }
}

// Overlap first (the first pair in the error's order), then the gap by
// exact volume. A valid partition is told apart without looking for pairs:
// with the members inside the head, they tile it, without overlap or gap,
// exactly when their indicator functions add up to the head's, and the
// fingerprint compares those sums at a random point. Only a member with an
// empty extent escapes it, since its indicator is zero while it overlaps a
// box that holds its origin strictly inside; those members are searched
// for overlaps. On any mismatch the full search runs.
Status check_partition(const std::vector<uint64_t>& head_shape, const std::vector<CompositeHead::Box>& boxes) {
  // Every extent is static here (the head refuses DYNAMIC, and a DYNAMIC
  // member extent cannot fit inside a static head), and the sums are exact,
  // so the gap test is never skipped.
  Natural covered(0);
  for (const CompositeHead::Box& box : boxes) covered.add(volume(box.extent));
  const bool volumes_match = covered == volume(head_shape);

  if (volumes_match && !head_shape.empty()) {
    // A head empty in some dimension holds only members empty in it, and
    // no two of those overlap.
    if (std::find(head_shape.begin(), head_shape.end(), 0) != head_shape.end()) return {};
    const auto keys = fresh_keys();
    const std::vector<uint64_t> head_origin(head_shape.size(), 0);
    if (keys && composite_internal::cover_fingerprint(boxes, *keys) ==
                    composite_internal::box_fingerprint(head_origin, head_shape, *keys)) {
      std::vector<size_t> unseen;
      for (size_t i = 0; i < boxes.size(); ++i)
        if (std::find(boxes[i].extent.begin(), boxes[i].extent.end(), 0) != boxes[i].extent.end())
          unseen.push_back(i);
      if (unseen.empty()) return {};
      if (const auto pair = composite_internal::first_overlap_among(boxes, unseen))
        return CoreError::CompositePartitionOverlap(pair->first, pair->second);
      return {};
    }
  }

  if (const auto pair = composite_internal::first_overlap(boxes))
    return CoreError::CompositePartitionOverlap(pair->first, pair->second);
  // With the members inside the head and pairwise disjoint, they cover it
  // exactly when their volumes add up to its volume.
  if (!volumes_match) return CoreError::CompositePartitionGap();
  return {};
}

}  // namespace

namespace composite_internal {

Status check_member_count(uint32_t declared, uint64_t accepted) {
  if (accepted == declared) return {};
  const uint32_t reported = accepted > std::numeric_limits<uint32_t>::max()
                                ? std::numeric_limits<uint32_t>::max()
                                : static_cast<uint32_t>(accepted);
  return CoreError::CompositeMemberCountMismatch(declared, reported);
}

std::optional<std::pair<size_t, size_t>> first_overlap(const std::vector<CompositeHead::Box>& boxes,
                                                       std::optional<size_t> direct_limit,
                                                       std::optional<uint64_t> work_limit) {
  return first_judged_overlap(boxes, nullptr, direct_limit, work_limit);
}

std::optional<std::pair<size_t, size_t>> first_overlap_among(const std::vector<CompositeHead::Box>& boxes,
                                                             const std::vector<size_t>& among,
                                                             std::optional<size_t> direct_limit,
                                                             std::optional<uint64_t> work_limit) {
  return first_judged_overlap(boxes, &among, direct_limit, work_limit);
}

// g_k(c): the dimension and the 65-bit coordinate through SipHash under the
// check's keys, reduced modulo the prime (each residue has 8 or 9 of the
// 2^64 digests). The two words are unique to (k, c).
uint64_t step_value(const CoverKeys& keys, size_t k, unsigned __int128 c) {
  FieldHasher h(keys.k0, keys.k1);
  h.u64(static_cast<uint64_t>(c)).u64(static_cast<uint64_t>(c >> 64) | static_cast<uint64_t>(k) << 1);
  return h.digest() % kFingerprintPrime;
}

uint64_t box_fingerprint(std::span<const uint64_t> origin, std::span<const uint64_t> extent,
                         const CoverKeys& keys) {
  uint64_t product = 1;
  for (size_t k = 0; k < extent.size(); ++k) {
    if (extent[k] == 0) return 0;
    const unsigned __int128 low = origin[k];
    const uint64_t step = step_value(keys, k, low) + kFingerprintPrime - step_value(keys, k, low + extent[k]);
    product = reduce(static_cast<unsigned __int128>(product) * step);
  }
  return product;
}

uint64_t cover_fingerprint(const std::vector<CompositeHead::Box>& boxes, const CoverKeys& keys) {
  uint64_t sum = 0;
  for (const CompositeHead::Box& box : boxes) {
    sum += box_fingerprint(box.origin, box.extent, keys);
    if (sum >= kFingerprintPrime) sum -= kFingerprintPrime;
  }
  return sum;
}

}  // namespace composite_internal

Result<uint8_t> decode_composite_member(Cursor& in) {
  QLX_ASSIGN_OR_RETURN(const uint8_t role, in.read_u8());
  if (role > kMaxMemberRole) return CoreError::InvalidMemberRole(role);
  QLX_ASSIGN_OR_RETURN(const std::span<const uint8_t> reserved,
                       in.read_bytes(kMemberSectionReserved));
  if (std::any_of(reserved.begin(), reserved.end(), [](uint8_t b) { return b != 0; }))
    return CoreError::ReservedBytesNonZero("composite_member._reserved");
  return role;
}

Result<CompositeHead> CompositeHead::from_descriptor(const TensorDescriptor& head) {
  const auto* layout = head.layout().get_if<CompositeLayout>();
  if (layout == nullptr)
    return CoreError::InvalidLayout("composite head's layout_tag must be 0x0B (Composite), got " +
                                    hex_byte(head.layout().tag()));
  const CompositionRule rule = layout->composition_rule;
  if (rule.kind() != CompositionRule::Kind::Group &&
      std::find(head.shape().begin(), head.shape().end(), DYNAMIC) != head.shape().end())
    return CoreError::InvalidLayout(
        "partition/overlay composite head shape MUST NOT contain a DYNAMIC dimension "
        "(coverage/volume math requires a fully static shape)");
  return CompositeHead(head.shape(), layout->member_count, rule, head.element_type().to_tag());
}

Status CompositeHead::check_placed_member(const TensorDescriptor& member) const {
  const uint64_t index = accepted_;
  if (!member.shard()) return CoreError::CompositeMemberMissingShard(index);
  const Shard& shard = *member.shard();
  if (shard.parent_shape() != head_shape_)
    return CoreError::CompositeMemberParentShapeMismatch(index);
  // The parent shape is the head's, so this bounds the member by the head;
  // the end of each extent saturates instead of wrapping.
  QLX_TRY(shard.check_bounds(member.shape()));
  // A quantized member stores codes, not values of the head's type.
  const uint8_t member_tag = member.element_type().to_tag();
  if (!member.quantization() && member_tag != head_type_tag_)
    return CoreError::CompositeMemberTypeMismatch(index, member_tag, head_type_tag_);
  return {};
}

Status CompositeHead::push_overlay_member(const TensorDescriptor& member) {
  QLX_TRY(check_placed_member(member));
  if (!member.member_role()) return CoreError::CompositeMemberFlagMismatch(rule_.rule_byte(), false);
  const uint8_t role = *member.member_role();
  // Only the decoder sets a role, and it refuses any other value; refuse it
  // here too rather than guess what it means.
  if (role > kMaxMemberRole) return CoreError::InvalidMemberRole(role);
  if (accepted_ == 0) {
    if (role != kMemberRoleBase) return CoreError::CompositeOverlayBaseNotFirst();
    const auto& offset = member.shard()->shard_offset();
    const bool at_origin = std::all_of(offset.begin(), offset.end(), [](uint64_t o) { return o == 0; });
    if (!at_origin || member.shape() != head_shape_)
      return CoreError::CompositeOverlayBaseNotSpanning();
  } else if (role == kMemberRoleBase) {
    return CoreError::CompositeOverlayBaseNotFirst();
  }
  ++accepted_;
  return {};
}

Status CompositeHead::push_member(const TensorDescriptor& member) {
  switch (rule_.kind()) {
    case CompositionRule::Kind::Partition:
      QLX_TRY(check_placed_member(member));
      if (member.member_role())
        return CoreError::CompositeMemberFlagMismatch(rule_.rule_byte(), true);
      member_boxes_.push_back(Box{member.shard()->shard_offset(), member.shape()});
      ++accepted_;
      return {};
    case CompositionRule::Kind::Overlay:
      return push_overlay_member(member);
    case CompositionRule::Kind::Group:
      if (member.member_role())
        return CoreError::CompositeMemberFlagMismatch(rule_.rule_byte(), true);
      ++accepted_;
      return {};
  }
  return {};
}

Status CompositeHead::finish() && {
  // Taken out so the boxes are released however this returns.
  const std::vector<Box> boxes = std::move(member_boxes_);
  member_boxes_.clear();

  QLX_TRY(composite_internal::check_member_count(member_count_, accepted_));

  switch (rule_.kind()) {
    case CompositionRule::Kind::Partition:
      return check_partition(head_shape_, boxes);
    case CompositionRule::Kind::Overlay:
      if (accepted_ == 0) return CoreError::CompositeOverlayEmpty();
      return {};
    case CompositionRule::Kind::Group:
      return {};
  }
  return {};
}

Result<Composite> Composite::create(TensorDescriptor head, std::vector<TensorDescriptor> members) {
  QLX_ASSIGN_OR_RETURN(CompositeHead assembly, CompositeHead::from_descriptor(head));
  for (const TensorDescriptor& member : members) QLX_TRY(assembly.push_member(member));
  QLX_TRY(std::move(assembly).finish());
  return Composite(std::move(head), std::move(members));
}

}  // namespace quilix
