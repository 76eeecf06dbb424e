// The partition check: whether a partition composite's members tile its head,
// no two overlapping and none of it left uncovered, and if not, the first
// overlapping pair in the order the error names it or else the gap.
//
// Members can number in the millions, so the check compares pairs only where
// that costs least. A valid partition is recognised without looking for
// pairs, by exact volumes and a keyed fingerprint of the cover; only members
// with an empty extent, which neither sees, are then searched for overlaps.
// Anything else runs an overlap search that takes turns between comparing
// pairs in the error's order and a tree search over the members' bounds, so
// it costs a small multiple of whichever would have finished first alone.
// Every step counts its work in one currency and asks the caller's poll as
// it goes, so a check running for seconds can be stopped.
#include "core/descriptor/partition_internal.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "core/descriptor/shape_math.h"
#include "core/siphash.h"

namespace quilix {

namespace {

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

// The check counts its work in one currency, the time it takes to compare
// two boxes in one dimension (a nanosecond or two), so that an amount of
// work bounds a time whichever part of the check spends it.
//
// Comparing two boxes that meet in the first `met` dimensions compared
// costs four units before those: the boxes must be fetched, and the
// comparison that finds them apart costs one. A pair can thus take fifteen
// times as long in rank 64 as in rank 1.
constexpr uint64_t kPairWork = 4;
uint64_t pair_work(size_t met) { return kPairWork + static_cast<uint64_t>(met); }

// Sorting n items: about two units per item and level of merging.
uint64_t sort_work(size_t n) { return 2 * static_cast<uint64_t>(n) * std::bit_width(n); }

// Asks the caller's poll once per kPollWork units of work, so that a check
// running for seconds stops within a millisecond or so of being asked to.
class Pacer {
 public:
  explicit Pacer(const StopPoll& poll) : poll_(poll) {}

  // Counts `units` of work; true once the poll has said stop, after which
  // it is not asked again.
  bool stop(uint64_t units) {
    if (stopped_ || !poll_) return stopped_;
    due_ = saturating_add(due_, units);
    if (due_ < kPollWork) return false;
    due_ = 0;
    stopped_ = poll_();
    return stopped_;
  }
  bool stopped() const { return stopped_; }

 private:
  static constexpr uint64_t kPollWork = uint64_t{1} << 19;

  const StopPoll& poll_;
  uint64_t due_ = 0;
  bool stopped_ = false;
};

// Sorts `items` by `less` (the order std::sort gives for a strict weak
// order with no two items equivalent), paying `pay` for the work as it goes:
// runs of kSortRun items are sorted alone, then merged in rounds a block at
// a time. Millions of items take a second to sort, too long to go without
// asking the poll. False once `pay` says stop, the items then in no
// particular order.
template <class T, class Less, class Pay>
bool paced_sort(std::vector<T>& items, Less less, Pay pay) {
  constexpr size_t kSortRun = size_t{1} << 12;
  const size_t n = items.size();
  for (size_t low = 0; low < n; low += kSortRun) {
    const size_t high = std::min(n, low + kSortRun);
    const auto first = items.begin() + static_cast<std::ptrdiff_t>(low);
    std::sort(first, first + static_cast<std::ptrdiff_t>(high - low), less);
    if (!pay(sort_work(high - low))) return false;
  }
  if (n <= kSortRun) return true;
  // A round writes its output in order, so it is appended: nothing is
  // filled before its turn.
  std::vector<T> merged;
  merged.reserve(n);
  for (size_t width = kSortRun; width < n; width *= 2) {
    merged.clear();
    for (size_t low = 0; low < n; low += 2 * width) {
      const size_t middle = std::min(n, low + width);
      const size_t high = std::min(n, low + 2 * width);
      size_t i = low, j = middle;
      while (merged.size() < high) {
        const size_t block_end = std::min(high, merged.size() + kSortRun);
        while (merged.size() < block_end)
          merged.push_back(j == high || (i < middle && !less(items[j], items[i])) ? std::move(items[i++])
                                                                                  : std::move(items[j++]));
        if (!pay(2 * kSortRun)) return false;
      }
    }
    items.swap(merged);
  }
  return true;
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
  PairwiseSearch(const std::vector<CompositeHead::Box>& boxes, const Candidates& candidates, Pacer& pacer)
      : boxes_(boxes), candidates_(candidates), pacer_(pacer) {
    start_row();
  }

  // Goes on for about `work` units (pair_work for each pair). Nothing when
  // the work ran out or the pacer said stop first.
  Answer advance(uint64_t work) {
    const uint64_t stop = saturating_add(spent_, work);
    for (; i_ < boxes_.size(); ++i_, start_row()) {
      for (; at_ < row_end_; ++at_) {
        if (spent_ >= stop || pacer_.stopped()) return std::nullopt;
        const size_t j = whole_row_ ? at_ : (*candidates_.among)[at_];
        const CompositeHead::Box& a = boxes_[i_];
        const CompositeHead::Box& b = boxes_[j];
        const size_t k = dimensions_overlapping(a, b);
        spent_ += pair_work(k);
        pacer_.stop(pair_work(k));
        if (k == std::min(a.extent.size(), b.extent.size())) return std::optional(Pair{i_, j});
      }
    }
    return std::optional<Pair>();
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
  Pacer& pacer_;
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
// The search counts its work and runs a given amount at a time, keeping
// the steps still to take between turns: arrangements exist where the tree
// hands on nearly every pair through nearly every dimension, and then
// comparing the pairs one by one costs less, which the two only find out by
// taking turns.
class OverlapFinder {
 public:
  // Ordering the bounds takes about setup_work units; a pacer that says
  // stop meanwhile leaves the finder unusable (every search gives up at
  // once).
  OverlapFinder(const std::vector<CompositeHead::Box>& boxes, std::optional<size_t> direct_limit, Pacer& pacer)
      : count_(boxes.size()), mark_(boxes.size(), 0), pacer_(pacer) {
    const size_t full_rank = boxes.empty() ? 0 : boxes.front().extent.size();
    // A dimension in which every box has the same non-empty extent at the
    // same origin cannot tell any two apart; leaving it out keeps rank-n
    // members of a rank-1 split as cheap as rank-1 ones. Each box is looked
    // at once, in all its dimensions.
    std::vector<uint8_t> differs(full_rank, 0);
    for (size_t k = 0; k < full_rank; ++k) differs[k] = boxes.front().extent[k] == 0;
    for (const CompositeHead::Box& b : boxes) {
      for (size_t k = 0; k < full_rank; ++k) {
        differs[k] |= static_cast<uint8_t>(b.origin[k] != boxes.front().origin[k]);
        differs[k] |= static_cast<uint8_t>(b.extent[k] != boxes.front().extent[k]);
      }
      if (pacer_.stop(full_rank)) return;
    }
    std::vector<size_t> kept;
    for (size_t k = 0; k < full_rank; ++k)
      if (differs[k] != 0) kept.push_back(k);
    rank_ = kept.size();
    // Below this many boxes on either side, comparing them all costs less
    // than another level of the search, and more so in higher ranks, where
    // pairs stay together through more levels.
    direct_limit_ = direct_limit.value_or(16 + 4 * rank_);
    // Only the order of the doubled values matters, so each bound is
    // replaced by its place among all of the dimension's bounds: an end
    // before a start of the same value (an interval does not hold the start
    // at its end), and starts of the same value by box, so that every start
    // has a place of its own. Nothing is filled before its turn: filling
    // millions of places with zeros first would go unpaced.
    bounds_ = std::make_unique_for_overwrite<Coord[]>(count_ * rank_ * 2);
    std::vector<Wide> events;
    events.reserve(count_ * 2);
    const auto pay = [this](uint64_t units) { return !pacer_.stop(units); };
    for (size_t d = 0; d < rank_; ++d) {
      events.clear();
      for (size_t b = 0; b < count_; ++b) {
        if (!pay(2)) return;
        const Wide origin = boxes[b].origin[kept[d]];
        const Wide extent = boxes[b].extent[kept[d]];
        const Wide first = extent == 0 ? 2 * origin : 2 * origin + 1;
        const Wide last = extent == 0 ? 2 * origin : 2 * (origin + extent);
        // A doubled value takes at most 66 bits; below it, whether this is
        // a start, then the box.
        events.push_back(first << kValueShift | Wide{1} << kBoxBits | b);
        events.push_back(last << kValueShift | b);
      }
      if (!paced_sort(events, std::less<Wide>(), pay)) return;
      for (size_t place = 0; place < events.size(); ++place) {
        if (!pay(1)) return;
        const auto low_bits = static_cast<uint64_t>(events[place]);
        const size_t side = (low_bits >> kBoxBits & 1) != 0 ? 0 : 1;
        bounds_[((low_bits & kBoxMask) * rank_ + d) * 2 + side] = place;
      }
    }
  }

  // What ordering the bounds costs, in units of work.
  static uint64_t setup_work(size_t count, size_t rank) {
    return rank * (sort_work(2 * count) + 5 * static_cast<uint64_t>(count));
  }

  // The pair the error names among the judged pairs: the lowest box in any
  // of them that overlap, then the lowest box that it overlaps (necessarily
  // a later one). The search goes on for about `work` more units from where
  // the last call left it (the first call starts it): nothing when the work
  // ran out first, or when the pacer said stop, after which it cannot go on.
  Answer resume(const std::vector<CompositeHead::Box>& boxes, const Candidates& candidates, uint64_t work) {
    if (!started_) {
      started_ = true;
      // Boxes with no dimension left to tell them apart all overlap.
      lowest_ = count_ < 2 ? count_ : 0;
      if (count_ >= 2 && rank_ > 0) {
        auto all = std::make_shared<Ids>(count_);
        std::iota(all->begin(), all->end(), size_t{0});
        auto dims = std::make_shared<Dims>(rank_);
        std::iota(dims->begin(), dims->end(), size_t{0});
        lowest_ = count_;
        pending_.push_back(
            Task{true, candidates.among != nullptr ? std::make_shared<const Ids>(*candidates.among) : all, all, 0,
                 std::move(dims), 0});
      }
    }
    work_limit_ = saturating_add(spent_, work);
    while (!pending_.empty()) {
      if (spent_ >= work_limit_ || pacer_.stopped()) return std::nullopt;
      const Task task = std::move(pending_.back());
      pending_.pop_back();
      if (task.crossing)
        cross(task);
      else
        find(task);
    }
    if (pacer_.stopped()) return std::nullopt;
    if (lowest_ >= count_) return std::optional<Pair>();
    for (size_t j = lowest_ + 1; j < count_; ++j)
      if (candidates.judged(lowest_, j) && boxes_overlap(boxes[lowest_], boxes[j]))
        return std::optional(Pair{lowest_, j});
    return std::optional<Pair>();  // not reached: `lowest_` overlaps a later box
  }

 private:
  using Wide = unsigned __int128;
  using Coord = uint64_t;
  using Ids = std::vector<size_t>;
  using Dims = std::vector<size_t>;

  // A step of the search waiting its turn: cross(a, b, dims), or find with
  // a as the points and b as the intervals in dimension t, dims the rest.
  // The sets are shared by the steps a step hands on; steps run last in,
  // first out, in the order a recursive search would take them. A step
  // that compares pairs one by one may hold every box on one side, so it
  // ends its turn between two boxes of `a`, going on from box `row` of `a`
  // in a later turn.
  struct Task {
    bool crossing;
    std::shared_ptr<const Ids> a, b;
    size_t t;
    std::shared_ptr<const Dims> dims;
    size_t row;
  };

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
    return static_cast<int>(start(interval, d) < start(point, d)) &
           static_cast<int>(start(point, d) < end(interval, d));
  }

  // Whether boxes a and b overlap in dimension d, that is, one holds the
  // other's start. A non-empty interval ends after its start, and an empty
  // one before it, with only bounds of other empty extents of the same
  // value in between; so one holds the other's start exactly when each
  // starts before the other ends: two comparisons that need no branch
  // between them, which matters where either way is as likely.
  bool meet(size_t a, size_t b, size_t d) const {
    const Coord* x = &bounds_[(a * rank_ + d) * 2];
    const Coord* y = &bounds_[(b * rank_ + d) * 2];
    return (y[0] < x[1]) & (x[0] < y[1]);
  }

  // How many of `dims`, in order, boxes a and b overlap in, the comparison
  // stopping at the first where they do not.
  size_t dimensions_meeting(size_t a, size_t b, const Dims& dims) const {
    size_t k = 0;
    while (k < dims.size() && meet(a, b, dims[k])) ++k;
    return k;
  }

  // Counts `units` of work; false once the pacer said stop, after which
  // every step returns at once. The limit of a turn is judged between
  // steps, so that a step is never left half done. A step pays before each
  // pass over its sets, a unit an item, and for its comparisons of pairs a
  // row at a time: a set may hold every box.
  bool spend(uint64_t units) {
    spent_ = saturating_add(spent_, units);
    return !pacer_.stop(units);
  }

  // Whether no pair of boxes from these sets can lower `lowest`.
  static bool cannot_lower(const Ids& a, const Ids& b, size_t lowest) {
    return std::min(*std::min_element(a.begin(), a.end()), *std::min_element(b.begin(), b.end())) >= lowest;
  }

  // Judges every pair of a box of the task's `a` with one of its `b`, from
  // box `row` of `a` on: `judge` (x of a, y of b) lowers `lowest_` where the
  // pair overlaps and returns the work it took. Paid a row at a time, a row
  // may hold every box; once the turn's work is spent, the task goes back
  // on the stack to go on from the next row in a later turn.
  template <class Judge>
  void compare_directly(const Task& task, Judge judge) {
    const Ids& a = *task.a;
    for (size_t row = task.row; row < a.size(); ++row) {
      if (row > task.row && spent_ >= work_limit_) {
        Task later = task;
        later.row = row;
        return pending_.push_back(std::move(later));
      }
      uint64_t work = 0;
      for (size_t y : *task.b) work += judge(a[row], y);
      if (!spend(work)) return;
    }
  }

  // Lowers `lowest_` to the lower box of any pair of a box from `a` and
  // another from `b` that overlap in every dimension of `dims`. Every such
  // pair is judged (the lowest box may be anywhere), but none twice, and a
  // part holding no box below `lowest_` is passed over.
  void cross(const Task& task) {
    const Ids& a = *task.a;
    const Ids& b = *task.b;
    const Dims& dims = *task.dims;
    if (task.row == 0 && (a.empty() || b.empty() || !spend(a.size() + b.size()) || cannot_lower(a, b, lowest_)))
      return;
    if (std::min(a.size(), b.size()) <= direct_limit_) {
      return compare_directly(task, [&](size_t x, size_t y) -> uint64_t {
        if (x == y || std::min(x, y) >= lowest_) return 1;
        const size_t k = dimensions_meeting(x, y, dims);
        if (k == dims.size()) lowest_ = std::min(x, y);
        return pair_work(k);
      });
    }
    const size_t next = choose_dimension(a, b, dims);
    auto rest = std::make_shared<Dims>();
    for (size_t d : dims)
      if (d != next) rest->push_back(d);
    // Either box's start may lie in the other's interval, so each side is
    // searched as points in the other's intervals. Boxes on both sides are
    // searched once as one set, where every pair among them is seen both
    // ways: searching them from each side would double the work at every
    // dimension (a grid of 2^r members would cost the square of their
    // number).
    ++stamp_;
    if (!spend(b.size())) return;
    for (size_t x : b) mark_[x] = stamp_;
    auto both = std::make_shared<Ids>(), only_a = std::make_shared<Ids>(), only_b = std::make_shared<Ids>();
    if (!spend(a.size())) return;
    for (size_t x : a) (mark_[x] == stamp_ ? *both : *only_a).push_back(x);
    ++stamp_;
    if (!spend(a.size())) return;
    for (size_t x : a) mark_[x] = stamp_;
    if (!spend(b.size())) return;
    for (size_t x : b)
      if (mark_[x] != stamp_) only_b->push_back(x);
    // Taken in the order (both, both), (only_a, b), (b, only_a),
    // (both, only_b), (only_b, both).
    pending_.push_back(Task{false, only_b, both, next, rest, 0});
    pending_.push_back(Task{false, both, only_b, next, rest, 0});
    pending_.push_back(Task{false, task.b, only_a, next, rest, 0});
    pending_.push_back(Task{false, only_a, task.b, next, rest, 0});
    pending_.push_back(Task{false, both, both, next, rest, 0});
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
    spend(static_cast<uint64_t>(sa.size()) * sb.size() * dims.size());
    size_t best = dims.front();
    size_t best_count = std::numeric_limits<size_t>::max();
    for (size_t d : dims) {
      size_t count = 0;
      for (size_t x : sa)
        for (size_t y : sb) count += meet(x, y, d);
      if (count < best_count) {
        best = d;
        best_count = count;
      }
    }
    return best;
  }

  // Lowers `lowest_` to the lower box of any pair of a box p from the
  // points and another box i from the intervals where p's start lies in
  // i's interval in dimension t and the two overlap in every remaining
  // dimension.
  void find(const Task& task) {
    const Ids& points = *task.a;
    const Ids& intervals = *task.b;
    const size_t t = task.t;
    const Dims& rest = *task.dims;
    if (task.row == 0 && (points.empty() || intervals.empty() || !spend(points.size() + intervals.size()) ||
                          cannot_lower(points, intervals, lowest_)))
      return;
    if (rest.empty()) return scan(points, intervals, t);
    if (std::min(points.size(), intervals.size()) <= direct_limit_) {
      // As in cross, t being one more dimension compared.
      return compare_directly(task, [&](size_t p, size_t i) -> uint64_t {
        if (std::min(p, i) >= lowest_) return 1;
        if (!holds(i, p, t)) return pair_work(0);
        const size_t k = dimensions_meeting(p, i, rest);
        if (k == rest.size()) lowest_ = std::min(p, i);
        return pair_work(1 + k);
      });
    }

    if (!spend(points.size() + intervals.size())) return;
    Coord low = start(points.front(), t);
    Coord high = low;
    for (size_t p : points) {
      low = std::min(low, start(p, t));
      high = std::max(high, start(p, t));
    }
    // An interval starting at `low` is the box of that point, which it does
    // not hold; it passes as spanning, and wherever pairs are compared a box
    // is never paired with itself.
    auto spanning = std::make_shared<Ids>();
    Ids partial;
    for (size_t i : intervals) {
      if (start(i, t) <= low && high < end(i, t))
        spanning->push_back(i);
      else if (start(i, t) < end(i, t) && start(i, t) <= high && low < end(i, t))
        partial.push_back(i);
    }
    // The parts are taken after the spanning intervals, lowest first, so
    // they go on the stack before them, highest first.
    if (!partial.empty()) {
      if (!spend(2 * points.size())) return;
      std::vector<Coord> starts;
      starts.reserve(points.size());
      for (size_t p : points) starts.push_back(start(p, t));
      auto middle = starts.begin() + static_cast<std::ptrdiff_t>(starts.size() / 2);
      std::nth_element(starts.begin(), middle, starts.end());
      const Coord median = *middle;

      // The points below, at and above the median: the starts are
      // distinct, so each part holds fewer points than the node, and every
      // interval that reaches the middle part spans it, so it ends there.
      std::vector<std::pair<Coord, Coord>> parts;
      if (low < median) parts.emplace_back(low, median - 1);
      parts.emplace_back(median, median);
      if (median < high) parts.emplace_back(median + 1, high);
      for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
        const auto [part_low, part_high] = *part;
        if (!spend(points.size() + partial.size())) return;
        auto part_points = std::make_shared<Ids>();
        for (size_t p : points)
          if (part_low <= start(p, t) && start(p, t) <= part_high) part_points->push_back(p);
        auto part_intervals = std::make_shared<Ids>();
        for (size_t i : partial)
          if (start(i, t) <= part_high && part_low < end(i, t)) part_intervals->push_back(i);
        pending_.push_back(Task{false, std::move(part_points), std::move(part_intervals), t, task.dims, 0});
      }
    }
    // A spanning interval holds every point here, so these pairs are settled
    // in t and are left to the remaining dimensions.
    if (!spanning->empty()) pending_.push_back(Task{true, task.a, std::move(spanning), 0, task.dims, 0});
  }

  // The last dimension t, the others settled: a point inside an interval is
  // an overlap. The lower box of such a pair is either an interval that
  // holds a point other than its own box, or a point that lies in an
  // interval other than its own box; both are found without listing pairs.
  void scan(const Ids& points, const Ids& intervals, size_t t) {
    Ids p = points, q = intervals;
    const auto by_start = [this, t](size_t a, size_t b) { return start(a, t) < start(b, t); };
    const auto pay = [this](uint64_t units) { return spend(units); };
    if (!paced_sort(p, by_start, pay) || !paced_sort(q, by_start, pay)) return;
    const auto first_from = [&](Coord at) {
      return static_cast<size_t>(std::partition_point(p.begin(), p.end(),
                                                      [&](size_t x) { return start(x, t) < at; }) -
                                 p.begin());
    };
    const uint64_t search = 2 * std::bit_width(p.size());
    for (size_t i : q) {
      if (i >= lowest_) continue;
      if (!spend(search)) return;
      // An empty interval ends before it starts.
      const size_t from = first_from(start(i, t));
      const size_t to = first_from(end(i, t));
      if (to > from && (to - from >= 2 || p[from] != i)) lowest_ = i;
    }
    // The two furthest-reaching intervals begun so far, so a point can be
    // judged against one that is not its own box.
    if (!spend(p.size() + q.size())) return;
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
      if (x < lowest_ && (reach_box[0] != x ? reach[0] : reach[1]) > start(x, t)) lowest_ = x;
    }
  }

  size_t count_;
  size_t rank_ = 0;
  size_t direct_limit_ = 0;
  // Place of the start and of the end of each box in each dimension, side
  // by side.
  std::unique_ptr<Coord[]> bounds_;
  // Membership marks for cross, one per box: a box marked with the current
  // stamp is in the set just marked.
  std::vector<uint64_t> mark_;
  uint64_t stamp_ = 0;
  uint64_t spent_ = 0;
  uint64_t work_limit_ = 0;
  Pacer& pacer_;
  bool started_ = false;
  std::vector<Task> pending_;
  // The lowest box found in a judged overlapping pair so far; count_ while
  // there is none.
  size_t lowest_ = 0;
};

// The first judged overlapping pair in the error's order, or nothing when
// the pacer said stop first. Comparing the pairs in that order ends at the
// first overlap, which may come early or never; the tree search costs about
// the same whatever the answer, far less than all pairs on most
// arrangements and nearly as much on some. Neither can tell beforehand
// which it faces, so the two take turns with growing amounts of work, each
// going on where it stopped, the search's turns twice as long as the
// comparisons'. Both pay in one currency, so this bounds time: whichever
// would end first alone ends the whole having spent on the other at most
// twice its own work when the comparisons end first, and when the search
// does, at most about what ordering its bounds cost and half the rest of
// its work (a ninth more for the last turn). The whole thus costs at most 3
// times the comparisons alone, and at most about 1.6 times the search alone
// (twice where ordering the bounds is most of it), whichever is less.
// `work_limit`, when given, is the search's one amount instead, and the
// comparisons run to the end after it.
Answer first_judged_overlap(const std::vector<CompositeHead::Box>& boxes, const std::vector<size_t>* among,
                            std::optional<size_t> direct_limit, std::optional<uint64_t> work_limit,
                            Pacer& pacer) {
  const Candidates candidates(boxes.size(), among);
  PairwiseSearch pairwise(boxes, candidates, pacer);
  if (work_limit) {
    if (*work_limit > 0)
      if (const Answer found = OverlapFinder(boxes, direct_limit, pacer).resume(boxes, candidates, *work_limit))
        return found;
    if (pacer.stopped()) return std::nullopt;
    return pairwise.advance(std::numeric_limits<uint64_t>::max());
  }
  const size_t rank = boxes.empty() ? 0 : boxes.front().extent.size();
  const uint64_t setup = OverlapFinder::setup_work(boxes.size(), rank);
  std::optional<OverlapFinder> tree;
  // Each turn of comparisons is an eighth of what they spent before it, so
  // neither side runs far past the point where the other would have ended;
  // the first covers two rows of pairs that part at once. The search's
  // turns begin once the comparisons have spent what ordering its bounds
  // costs, which leaves an overlap among the first rows to the comparisons
  // alone.
  constexpr uint64_t kSearchShare = 2;
  for (uint64_t spent = 0;;) {
    const uint64_t turn = std::max(kPairWork * (2 * static_cast<uint64_t>(boxes.size()) + 1), spent / 8);
    if (const Answer found = pairwise.advance(turn)) return found;
    if (pacer.stopped()) return std::nullopt;
    spent = saturating_add(spent, turn);
    if (spent < setup) continue;
    if (!tree) tree.emplace(boxes, direct_limit, pacer);
    if (const Answer found = tree->resume(boxes, candidates, saturating_mul(kSearchShare, turn)))
      return found;
    if (pacer.stopped()) return std::nullopt;
  }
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

uint64_t add_modulo(uint64_t a, uint64_t b) {  // a, b below the prime
  const uint64_t sum = a + b;
  return sum >= kFingerprintPrime ? sum - kFingerprintPrime : sum;
}

bool has_empty_extent(const CompositeHead::Box& box) {
  return std::find(box.extent.begin(), box.extent.end(), 0) != box.extent.end();
}

// The members with an empty extent that a search must still judge, once
// the others are known to tile the head. A member empty in dimension k
// overlaps a box only where the box holds its origin strictly inside in k,
// so it overlaps nothing when it lies on the head's boundary in such a
// dimension. Nor does it overlap anything when it lies within a face of a
// tile, starting at the tile's origin or ending at its end: a box that
// overlapped it would hold the face strictly inside in each dimension where
// the member is empty, and so overlap the tile beyond it too, which no tile
// does, and an empty member lying within another tile's face cannot either
// (the two tiles would overlap), nor within the same tile's (a face is not
// strictly inside its own tile). Every other member with an empty extent is
// returned, ascending; nothing when the pacer said stop first.
std::optional<std::vector<size_t>> unsettled_empties(const std::vector<uint64_t>& head_shape,
                                                     const std::vector<CompositeHead::Box>& boxes,
                                                     const composite_internal::CoverKeys& keys, Pacer& pacer) {
  const size_t rank = head_shape.size();
  // The tiles by a keyed hash of their origin and of their end: a corner
  // is matched by its hash, then compared in full.
  using Corner = std::pair<uint64_t, size_t>;
  const auto corner_hash = [&](const CompositeHead::Box& box, bool end) {
    FieldHasher h(keys.k0, keys.k1);
    h.boolean(end);
    for (size_t k = 0; k < rank; ++k) h.u64(end ? box.origin[k] + box.extent[k] : box.origin[k]);
    return h.digest();
  };
  const auto on_boundary = [&](const CompositeHead::Box& e) {
    for (size_t k = 0; k < rank; ++k)
      if (e.extent[k] == 0 && (e.origin[k] == 0 || e.origin[k] == head_shape[k])) return true;
    return false;
  };
  std::vector<size_t> unsettled;
  for (size_t i = 0; i < boxes.size(); ++i) {
    if (pacer.stop(rank)) return std::nullopt;
    if (has_empty_extent(boxes[i]) && !on_boundary(boxes[i])) unsettled.push_back(i);
  }
  if (unsettled.empty()) return unsettled;

  std::vector<Corner> origins, ends;
  for (size_t i = 0; i < boxes.size(); ++i) {
    if (has_empty_extent(boxes[i])) continue;
    origins.emplace_back(corner_hash(boxes[i], false), i);
    ends.emplace_back(corner_hash(boxes[i], true), i);
    if (pacer.stop(4 * rank)) return std::nullopt;
  }
  const auto pay = [&pacer](uint64_t units) { return !pacer.stop(units); };
  if (!paced_sort(origins, std::less<Corner>(), pay) || !paced_sort(ends, std::less<Corner>(), pay))
    return std::nullopt;
  // Whether a tile with the same corner as `e` holds it.
  const auto on_face = [&](const CompositeHead::Box& e, const std::vector<Corner>& corners, bool end) {
    const uint64_t hash = corner_hash(e, end);
    auto at = std::lower_bound(corners.begin(), corners.end(), Corner{hash, 0});
    for (; at != corners.end() && at->first == hash; ++at) {
      const CompositeHead::Box& tile = boxes[at->second];
      bool holds = true;
      for (size_t k = 0; k < rank && holds; ++k) {
        const uint64_t e_end = e.origin[k] + e.extent[k];
        const uint64_t tile_end = tile.origin[k] + tile.extent[k];
        holds = end ? e_end == tile_end && tile.origin[k] <= e.origin[k]
                    : e.origin[k] == tile.origin[k] && e_end <= tile_end;
      }
      if (holds) return true;
    }
    return false;
  };
  std::vector<size_t> searched;
  for (size_t i : unsettled) {
    if (pacer.stop(8 * rank)) return std::nullopt;
    if (!on_face(boxes[i], origins, false) && !on_face(boxes[i], ends, true)) searched.push_back(i);
  }
  return searched;
}

}  // namespace

namespace composite_internal {

// Overlap first (the first pair in the error's order), then the gap by
// exact volume. A valid partition is told apart without looking for pairs:
// with the members inside the head, they tile it, without overlap or gap,
// exactly when their indicator functions add up to the head's, and the
// fingerprint compares those sums at a random point. Only a member with an
// empty extent escapes it, since its indicator is zero while it overlaps a
// box that holds its origin strictly inside; those that the tiling does not
// settle are searched for overlaps. On any mismatch the full search runs.
// `poll` is asked all along.
Status check_partition(const std::vector<uint64_t>& head_shape, const std::vector<CompositeHead::Box>& boxes,
                       const StopPoll& poll) {
  Pacer pacer(poll);
  const auto judged = [&](const Answer& found, Status otherwise) -> Status {
    if (!found) return CoreError::CompositeCheckInterrupted();
    if (*found) return CoreError::CompositePartitionOverlap((*found)->first, (*found)->second);
    return otherwise;
  };
  const uint64_t rank = head_shape.size();
  // Every extent is static here (the head refuses DYNAMIC, and a DYNAMIC
  // member extent cannot fit inside a static head), and the sums are exact,
  // so the gap test is never skipped.
  Natural covered(0);
  for (const CompositeHead::Box& box : boxes) {
    covered.add(volume(box.extent));
    if (pacer.stop(32 * (1 + rank))) return CoreError::CompositeCheckInterrupted();
  }
  const bool volumes_match = covered == volume(head_shape);

  if (volumes_match && !head_shape.empty()) {
    // A head empty in some dimension holds only members empty in it, and
    // no two of those overlap.
    if (std::find(head_shape.begin(), head_shape.end(), 0) != head_shape.end()) return {};
    const auto keys = fresh_keys();
    if (keys) {
      uint64_t cover = 0;
      for (const CompositeHead::Box& box : boxes) {
        cover = add_modulo(cover, box_fingerprint(box.origin, box.extent, *keys));
        if (pacer.stop(8 + 16 * rank)) return CoreError::CompositeCheckInterrupted();
      }
      const std::vector<uint64_t> head_origin(head_shape.size(), 0);
      if (cover == box_fingerprint(head_origin, head_shape, *keys)) {
        const auto unsettled = unsettled_empties(head_shape, boxes, *keys, pacer);
        if (!unsettled) return CoreError::CompositeCheckInterrupted();
        if (unsettled->empty()) return {};
        return judged(first_judged_overlap(boxes, &*unsettled, std::nullopt, std::nullopt, pacer), {});
      }
    }
  }

  // With the members inside the head and pairwise disjoint, they cover it
  // exactly when their volumes add up to its volume.
  return judged(first_judged_overlap(boxes, nullptr, std::nullopt, std::nullopt, pacer),
                volumes_match ? Status() : Status(CoreError::CompositePartitionGap()));
}

namespace {

// The check's overlap search under a poll that never says stop, calling
// `counted` (when given) each time it is asked.
std::optional<std::pair<size_t, size_t>> counted_overlap(const std::vector<CompositeHead::Box>& boxes,
                                                         const std::vector<size_t>* among,
                                                         std::optional<size_t> direct_limit,
                                                         std::optional<uint64_t> work_limit,
                                                         const std::function<void()>& counted) {
  StopPoll poll;
  if (counted) {
    poll = [&counted] {
      counted();
      return false;
    };
  }
  Pacer pacer(poll);
  return *first_judged_overlap(boxes, among, direct_limit, work_limit, pacer);
}

}  // namespace

std::optional<std::pair<size_t, size_t>> first_overlap(const std::vector<CompositeHead::Box>& boxes,
                                                       std::optional<size_t> direct_limit,
                                                       std::optional<uint64_t> work_limit,
                                                       const std::function<void()>& counted) {
  return counted_overlap(boxes, nullptr, direct_limit, work_limit, counted);
}

std::optional<std::pair<size_t, size_t>> first_overlap_among(const std::vector<CompositeHead::Box>& boxes,
                                                             const std::vector<size_t>& among,
                                                             std::optional<size_t> direct_limit,
                                                             std::optional<uint64_t> work_limit,
                                                             const std::function<void()>& counted) {
  return counted_overlap(boxes, &among, direct_limit, work_limit, counted);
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
  for (const CompositeHead::Box& box : boxes) sum = add_modulo(sum, box_fingerprint(box.origin, box.extent, keys));
  return sum;
}

}  // namespace composite_internal

}  // namespace quilix
