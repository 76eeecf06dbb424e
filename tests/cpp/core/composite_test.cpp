// Records are built with the unchecked test factory so each case can carry
// exactly the member it needs (a member_role, a shard on any layout).

#include "core/descriptor/composite.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/descriptor/composite_internal.h"
#include "partition_arrangements.h"

namespace quilix {

// Sets every field as given, skipping assembly's checks, so these tests can
// hand the composite checks the exact records a hostile reader might.
struct UncheckedDescriptorPeer {
  static TensorDescriptor make(ElementType element_type, std::vector<uint64_t> shape,
                               TensorLayout layout, std::vector<BufferHandle> buffers,
                               std::optional<std::vector<uint8_t>> quantization,
                               std::optional<Shard> shard, std::optional<uint8_t> member_role) {
    TensorDescriptor d;
    d.element_type_ = element_type;
    d.shape_ = std::move(shape);
    d.layout_ = std::move(layout);
    d.buffers_ = std::move(buffers);
    d.quantization_ = std::move(quantization);
    d.shard_ = std::move(shard);
    d.member_role_ = member_role;
    return d;
  }
};

namespace {

using Bytes = std::vector<uint8_t>;
using Shape = std::vector<uint64_t>;

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kTwo32 = uint64_t{1} << 32;
constexpr uint64_t kTwo63 = uint64_t{1} << 63;
constexpr uint8_t kFloat32Tag = 0x03;
constexpr uint8_t kFloat16Tag = 0x01;

TensorDescriptor make_record(ElementType type, Shape shape, TensorLayout layout,
                             std::vector<BufferHandle> buffers, std::optional<Bytes> quantization,
                             std::optional<Shard> shard, std::optional<uint8_t> role) {
  return UncheckedDescriptorPeer::make(type, std::move(shape), std::move(layout), std::move(buffers),
                                       std::move(quantization), std::move(shard), role);
}

TensorDescriptor make_head(CompositionRule rule, uint32_t member_count, Shape shape,
                           ElementType type = ElementKind::Float32) {
  return make_record(type, std::move(shape), CompositeLayout{rule, member_count}, {}, std::nullopt,
                     std::nullopt, std::nullopt);
}

// One member as a case describes it. The shard is present when `offset` is
// set, with the head's shape as its parent unless `parent` says otherwise.
struct Member {
  Shape shape;
  std::optional<Shape> offset = std::nullopt;
  std::optional<uint8_t> role = std::nullopt;
  ElementType type = ElementKind::Float32;
  bool quantized = false;
  std::optional<Shape> parent = std::nullopt;
  bool nested_head = false;  // the member is itself a composite head (a group of 0)
};

TensorDescriptor make_member(const Member& m, const Shape& head_shape) {
  std::optional<Shard> shard;
  if (m.offset) shard = Shard::create(m.parent.value_or(head_shape), *m.offset).value();
  std::optional<Bytes> quantization;
  if (m.quantized) quantization = Bytes{0x01, 0x01, 0x00, 0x00};  // never decoded here
  if (m.nested_head)
    return make_record(m.type, m.shape, CompositeLayout{CompositionRule::group(), 0}, {},
                       std::nullopt, std::move(shard), m.role);
  BufferHandle buffer;
  buffer.byte_size = 4096;
  return make_record(m.type, m.shape, RowMajorLayout{}, {buffer}, std::move(quantization),
                     std::move(shard), m.role);
}

enum class Outcome { Ok, PushFails, FinishFails };

struct Case {
  const char* name;
  Shape head_shape;
  uint32_t member_count;
  std::vector<Member> members;
  Outcome outcome = Outcome::Ok;
  size_t failing_push = 0;  // for PushFails
  std::optional<CoreError> error = std::nullopt;
};

// Drives the three operations the way a reader does, checking that a refused
// member leaves the head as it was, then checks that Composite::create gives
// the same outcome for the whole set.
void run_case(CompositionRule rule, const Case& c) {
  SCOPED_TRACE(c.name);
  const TensorDescriptor head = make_head(rule, c.member_count, c.head_shape);
  std::vector<TensorDescriptor> members;
  for (const Member& m : c.members) members.push_back(make_member(m, c.head_shape));

  auto started = CompositeHead::from_descriptor(head);
  ASSERT_TRUE(started.ok()) << started.error().debug_string();
  CompositeHead assembly = std::move(started).value();
  std::optional<CoreError> first_error;
  for (size_t i = 0; i < members.size() && !first_error; ++i) {
    const uint64_t accepted_before = assembly.accepted();
    const size_t boxes_before = assembly.member_boxes().size();
    Status pushed = assembly.push_member(members[i]);
    if (c.outcome == Outcome::PushFails && i == c.failing_push) {
      ASSERT_FALSE(pushed.ok()) << "member " << i << " was accepted";
      EXPECT_EQ(pushed.error(), *c.error) << pushed.error().debug_string();
      EXPECT_EQ(assembly.accepted(), accepted_before);
      EXPECT_EQ(assembly.member_boxes().size(), boxes_before);
      first_error = pushed.error();
    } else {
      ASSERT_TRUE(pushed.ok()) << "member " << i << ": " << pushed.error().debug_string();
      EXPECT_EQ(assembly.accepted(), i + 1);
      if (rule.kind() == CompositionRule::Kind::Partition) {
        ASSERT_EQ(assembly.member_boxes().size(), i + 1);
        EXPECT_EQ(assembly.member_boxes().back().origin, *c.members[i].offset);
        EXPECT_EQ(assembly.member_boxes().back().extent, c.members[i].shape);
      } else {
        EXPECT_TRUE(assembly.member_boxes().empty());
      }
    }
  }
  ASSERT_EQ(first_error.has_value(), c.outcome == Outcome::PushFails)
      << "no push failed; expected member " << c.failing_push << " to be refused";
  if (!first_error) {
    Status finished = std::move(assembly).finish();
    if (c.outcome == Outcome::FinishFails) {
      ASSERT_FALSE(finished.ok()) << "finish passed";
      EXPECT_EQ(finished.error(), *c.error) << finished.error().debug_string();
      first_error = finished.error();
    } else {
      EXPECT_TRUE(finished.ok()) << finished.error().debug_string();
    }
  }

  auto built = Composite::create(head, members);
  if (first_error) {
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error(), *first_error) << built.error().debug_string();
  } else {
    ASSERT_TRUE(built.ok()) << built.error().debug_string();
    EXPECT_EQ(built->head(), head);
    EXPECT_EQ(built->members(), members);
  }
}

// ------------------------------------------------------------ member section

TEST(CompositeMemberSection, Decode) {
  struct SectionCase {
    const char* name;
    Bytes section;
    std::optional<uint8_t> role;
    std::optional<CoreError> error;
  };
  // Sections sit after other descriptor bytes, so decode at a non-zero
  // position to see absolute truncation offsets.
  constexpr size_t kBase = 24;
  auto with = [](uint8_t role, size_t at = 0, uint8_t reserved = 0) {
    Bytes b(16, 0);
    b[0] = role;
    if (at != 0) b[at] = reserved;
    return b;
  };
  const SectionCase cases[] = {
      {"correction", with(0x00), 0x00, std::nullopt},
      {"base", with(0x01), 0x01, std::nullopt},
      {"role 0x02", with(0x02), std::nullopt, CoreError::InvalidMemberRole(0x02)},
      {"role 0xFF", with(0xFF), std::nullopt, CoreError::InvalidMemberRole(0xFF)},
      {"bad role beats bad reserved", with(0x02, 5, 0x01), std::nullopt,
       CoreError::InvalidMemberRole(0x02)},
      {"bad role is judged before the reserved bytes are read", Bytes{0x02}, std::nullopt,
       CoreError::InvalidMemberRole(0x02)},
      {"first reserved byte", with(0x01, 1, 0x80), std::nullopt,
       CoreError::ReservedBytesNonZero("composite_member._reserved")},
      {"last reserved byte", with(0x00, 15, 0x01), std::nullopt,
       CoreError::ReservedBytesNonZero("composite_member._reserved")},
      {"empty", Bytes{}, std::nullopt, CoreError::DescriptorTruncated(kBase, 1, 0)},
      {"reserved cut short", Bytes(15, 0), std::nullopt,
       CoreError::DescriptorTruncated(kBase + 1, 15, 14)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes input(kBase, 0xEE);
    input.insert(input.end(), c.section.begin(), c.section.end());
    input.push_back(0xAB);  // past the limit: must not be read
    Cursor in(input, kBase + c.section.size(), kBase);
    auto r = decode_composite_member(in);
    if (c.role) {
      ASSERT_TRUE(r.ok()) << r.error().debug_string();
      EXPECT_EQ(*r, *c.role);
      EXPECT_EQ(in.position(), kBase + kCompositeMemberSectionSize);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *c.error) << r.error().debug_string();
    }
  }
  EXPECT_EQ(CoreError::InvalidMemberRole(0x02).message(),
            "invalid composite member_role: 0x02 (MUST be 0x00 correction or 0x01 base)");
}

// --------------------------------------------------------------------- head

TEST(CompositeHead, FromDescriptorRefusesANonCompositeLayout) {
  struct LayoutCase {
    TensorLayout layout;
    const char* got;
  };
  const LayoutCase cases[] = {
      {RowMajorLayout{}, "0x01"},
      {CsrLayout{}, "0x07"},
      {PrivateExtensionLayout::create(0xF3, 7, {}).value(), "0xF3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.got);
    BufferHandle buffer;
    const TensorDescriptor d = make_record(ElementKind::Float32, {4, 4}, c.layout, {buffer},
                                           std::nullopt, std::nullopt, std::nullopt);
    auto r = CompositeHead::from_descriptor(d);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), CoreError::InvalidLayout(
                             std::string("composite head's layout_tag must be 0x0B (Composite), got ") +
                             c.got));
  }
}

TEST(CompositeHead, DynamicExtentOnlyInAGroupHead) {
  const CoreError refused = CoreError::InvalidLayout(
      "partition/overlay composite head shape MUST NOT contain a DYNAMIC dimension "
      "(coverage/volume math requires a fully static shape)");
  struct DynCase {
    CompositionRule rule;
    Shape shape;
    bool accepted;
  };
  const DynCase cases[] = {
      {CompositionRule::group(), {DYNAMIC, 3}, true},
      {CompositionRule::partition(), {4, DYNAMIC}, false},
      {CompositionRule::overlay(CombineOp::Add), {DYNAMIC}, false},
      {CompositionRule::overlay(CombineOp::Replace), {kU64Max - 1, 2}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule.name());
    auto r = CompositeHead::from_descriptor(make_head(c.rule, 1, c.shape));
    if (c.accepted) {
      ASSERT_TRUE(r.ok()) << r.error().debug_string();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), refused);
    }
  }
}

TEST(CompositeHead, StartsEmptyWithTheHeadsFields) {
  auto r = CompositeHead::from_descriptor(
      make_head(CompositionRule::overlay(CombineOp::Replace), 7, {5, 6}, ElementType::extension(0xF3)));
  ASSERT_TRUE(r.ok()) << r.error().debug_string();
  EXPECT_EQ(r->head_shape(), (Shape{5, 6}));
  EXPECT_EQ(r->member_count(), 7u);
  EXPECT_EQ(r->rule(), CompositionRule::overlay(CombineOp::Replace));
  EXPECT_EQ(r->head_type_tag(), 0xF3);
  EXPECT_EQ(r->accepted(), 0u);
  EXPECT_TRUE(r->member_boxes().empty());
}

// ---------------------------------------------------------------- partition

TEST(CompositePartition, MemberSequences) {
  const Shape kHead{4, 4};
  const Case cases[] = {
      {"two halves", kHead, 2, {{{2, 4}, Shape{0, 0}}, {{2, 4}, Shape{2, 0}}}},
      {"quadrants in any order",
       kHead,
       4,
       {{{2, 2}, Shape{2, 2}}, {{2, 2}, Shape{0, 0}}, {{2, 2}, Shape{0, 2}}, {{2, 2}, Shape{2, 0}}}},
      {"overlapping halves", kHead, 2, {{{2, 4}, Shape{0, 0}}, {{2, 4}, Shape{1, 0}}},
       Outcome::FinishFails, 0, CoreError::CompositePartitionOverlap(0, 1)},
      // The volumes add up to the head's, so only the overlap test sees it.
      {"overlap hiding a gap", {4}, 2, {{{2}, Shape{0}}, {{2}, Shape{1}}}, Outcome::FinishFails, 0,
       CoreError::CompositePartitionOverlap(0, 1)},
      {"first overlapping pair by i then j", {6}, 3, {{{2}, Shape{0}}, {{2}, Shape{2}}, {{3}, Shape{1}}},
       Outcome::FinishFails, 0, CoreError::CompositePartitionOverlap(0, 2)},
      {"overlap of later pair", {6}, 3, {{{2}, Shape{0}}, {{2}, Shape{2}}, {{2}, Shape{3}}},
       Outcome::FinishFails, 0, CoreError::CompositePartitionOverlap(1, 2)},
      {"single half leaves a gap", kHead, 1, {{{2, 4}, Shape{0, 0}}}, Outcome::FinishFails, 0,
       CoreError::CompositePartitionGap()},
      {"no members of a non-empty head", kHead, 0, {}, Outcome::FinishFails, 0,
       CoreError::CompositePartitionGap()},
      {"no members of an empty head", {0, 4}, 0, {}},
      {"rank 0: one member covers the single element", {}, 1, {{{}, Shape{}}}},
      {"rank 0: two members always overlap", {}, 2, {{{}, Shape{}}, {{}, Shape{}}},
       Outcome::FinishFails, 0, CoreError::CompositePartitionOverlap(0, 1)},
      {"count checked before overlap and gap", kHead, 3, {{{2, 4}, Shape{0, 0}}, {{2, 4}, Shape{1, 0}}},
       Outcome::FinishFails, 0, CoreError::CompositeMemberCountMismatch(3, 2)},
      {"missing shard", kHead, 2, {{{2, 4}, Shape{0, 0}}, {{2, 4}}}, Outcome::PushFails, 1,
       CoreError::CompositeMemberMissingShard(1)},
      {"parent extent differs", kHead, 1, {{{4, 4}, Shape{0, 0}, std::nullopt, ElementKind::Float32, false, Shape{4, 5}}},
       Outcome::PushFails, 0, CoreError::CompositeMemberParentShapeMismatch(0)},
      {"parent rank differs", kHead, 1, {{{4, 4, 1}, Shape{0, 0, 0}, std::nullopt, ElementKind::Float32, false, Shape{4, 4, 1}}},
       Outcome::PushFails, 0, CoreError::CompositeMemberParentShapeMismatch(0)},
      {"out of bounds", kHead, 2, {{{3, 4}, Shape{2, 0}}}, Outcome::PushFails, 0,
       CoreError::ShardOutOfBounds(0, 2, 3, 4)},
      {"out of bounds in the second dimension", kHead, 1, {{{4, 3}, Shape{0, 2}}}, Outcome::PushFails, 0,
       CoreError::ShardOutOfBounds(1, 2, 3, 4)},
      // offset + extent wraps to 0 in 64 bits; held at the maximum it cannot fit.
      {"end saturates instead of wrapping", kHead, 1, {{{1, 4}, Shape{kU64Max, 0}}}, Outcome::PushFails, 0,
       CoreError::ShardOutOfBounds(0, kU64Max, 1, 4)},
      {"dynamic member extent", kHead, 1, {{{DYNAMIC, 4}, Shape{0, 0}}}, Outcome::PushFails, 0,
       CoreError::ShardOutOfBounds(0, 0, DYNAMIC, 4)},
      {"unquantized float16 member", kHead, 2, {{{2, 4}, Shape{0, 0}, std::nullopt, ElementKind::Float16}},
       Outcome::PushFails, 0, CoreError::CompositeMemberTypeMismatch(0, kFloat16Tag, kFloat32Tag)},
      {"quantized float16 member", kHead, 2,
       {{{2, 4}, Shape{0, 0}, std::nullopt, ElementKind::Float16, true}, {{2, 4}, Shape{2, 0}}}},
      {"member with a role", kHead, 2, {{{2, 4}, Shape{0, 0}}, {{2, 4}, Shape{2, 0}, 0x00}},
       Outcome::PushFails, 1, CoreError::CompositeMemberFlagMismatch(0x01, true)},
      {"type is checked before the role", kHead, 1, {{{4, 4}, Shape{0, 0}, 0x01, ElementKind::Float16}},
       Outcome::PushFails, 0, CoreError::CompositeMemberTypeMismatch(0, kFloat16Tag, kFloat32Tag)},
      {"nested composite head as a member", kHead, 2,
       {{{2, 4}, Shape{0, 0}}, {{2, 4}, Shape{2, 0}, std::nullopt, ElementKind::Float32, false, std::nullopt, true}}},
  };
  for (const Case& c : cases) run_case(CompositionRule::partition(), c);
}

// Arrangements the overlap test must judge the way the pairwise definition
// does: two boxes overlap when, in every dimension, each one's origin lies
// below the other's end. Offsets are listed with the member shapes.
TEST(CompositePartition, OverlapsAndGapsInRanksOneToThree) {
  const auto overlap = [](uint64_t i, uint64_t j) { return CoreError::CompositePartitionOverlap(i, j); };
  const CoreError gap = CoreError::CompositePartitionGap();
  const Case cases[] = {
      // rank 1
      {"rank 1: uneven pieces out of order", {7}, 3, {{{3}, Shape{4}}, {{1}, Shape{0}}, {{3}, Shape{1}}}},
      {"rank 1: one element shared", {7}, 3, {{{3}, Shape{4}}, {{2}, Shape{0}}, {{3}, Shape{1}}},
       Outcome::FinishFails, 0, overlap(1, 2)},
      {"rank 1: one element missing", {7}, 2, {{{3}, Shape{4}}, {{3}, Shape{0}}}, Outcome::FinishFails, 0, gap},
      {"rank 1: duplicate member", {3}, 4, {{{1}, Shape{0}}, {{1}, Shape{1}}, {{1}, Shape{1}}, {{1}, Shape{2}}},
       Outcome::FinishFails, 0, overlap(1, 2)},
      // The first pair is the lowest i that overlaps anything, not the
      // pair leftmost in the head.
      {"rank 1: lowest index first, wherever it lies", {12}, 4,
       {{{2}, Shape{10}}, {{2}, Shape{0}}, {{2}, Shape{1}}, {{1}, Shape{11}}}, Outcome::FinishFails, 0,
       overlap(0, 3)},
      // rank 2
      {"rank 2: staggered bricks touch without overlapping", {2, 4}, 5,
       {{{1, 2}, Shape{0, 0}}, {{1, 2}, Shape{0, 2}}, {{1, 1}, Shape{1, 0}}, {{1, 2}, Shape{1, 1}},
        {{1, 1}, Shape{1, 3}}}},
      {"rank 2: bricks, one a column too long", {2, 4}, 5,
       {{{1, 2}, Shape{0, 0}}, {{1, 2}, Shape{0, 2}}, {{1, 2}, Shape{1, 0}}, {{1, 2}, Shape{1, 1}},
        {{1, 1}, Shape{1, 3}}},
       Outcome::FinishFails, 0, overlap(2, 3)},
      // Neither box holds a corner of the other.
      {"rank 2: a cross", {3, 3}, 2, {{{1, 3}, Shape{1, 0}}, {{3, 1}, Shape{0, 1}}}, Outcome::FinishFails, 0,
       overlap(0, 1)},
      {"rank 2: corners touching diagonally leave gaps", {2, 2}, 2, {{{1, 1}, Shape{0, 0}}, {{1, 1}, Shape{1, 1}}},
       Outcome::FinishFails, 0, gap},
      // rank 3
      {"rank 3: a slab and four columns", {2, 2, 3}, 5,
       {{{2, 2, 1}, Shape{0, 0, 2}}, {{1, 1, 2}, Shape{1, 1, 0}}, {{1, 1, 2}, Shape{0, 0, 0}},
        {{1, 1, 2}, Shape{1, 0, 0}}, {{1, 1, 2}, Shape{0, 1, 0}}}},
      {"rank 3: columns reaching into the slab", {2, 2, 3}, 5,
       {{{2, 2, 1}, Shape{0, 0, 2}}, {{1, 1, 2}, Shape{1, 1, 0}}, {{1, 1, 2}, Shape{0, 0, 0}},
        {{1, 1, 3}, Shape{1, 0, 0}}, {{1, 1, 2}, Shape{0, 1, 0}}},
       Outcome::FinishFails, 0, overlap(0, 3)},
      {"rank 3: one column missing", {2, 2, 3}, 4,
       {{{2, 2, 1}, Shape{0, 0, 2}}, {{1, 1, 2}, Shape{1, 1, 0}}, {{1, 1, 2}, Shape{0, 0, 0}},
        {{1, 1, 2}, Shape{1, 0, 0}}},
       Outcome::FinishFails, 0, gap},
      // Empty members: an empty extent overlaps a box that holds its origin
      // strictly inside, and nothing else.
      {"empty member at a box's origin", {4}, 2, {{{4}, Shape{0}}, {{0}, Shape{0}}}},
      {"empty member at the head's end", {4}, 2, {{{4}, Shape{0}}, {{0}, Shape{4}}}},
      {"empty members at the same place", {4}, 3, {{{0}, Shape{2}}, {{4}, Shape{0}}, {{0}, Shape{2}}},
       Outcome::FinishFails, 0, overlap(0, 1)},
      {"empty member inside a box", {4, 4}, 2, {{{4, 4}, Shape{0, 0}}, {{0, 2}, Shape{1, 0}}},
       Outcome::FinishFails, 0, overlap(0, 1)},
      {"empty member on a box's edge", {4, 4}, 2, {{{4, 4}, Shape{0, 0}}, {{0, 2}, Shape{0, 1}}}},
      {"empty members crossing each other", {4, 4}, 2, {{{0, 4}, Shape{2, 0}}, {{4, 0}, Shape{0, 2}}},
       Outcome::FinishFails, 0, overlap(0, 1)},
      {"only empty members in an empty head", {0, 3}, 2, {{{0, 3}, Shape{0, 0}}, {{0, 1}, Shape{0, 2}}}},
  };
  for (const Case& c : cases) run_case(CompositionRule::partition(), c);
}

using partition_arrangements::Arrangement;
using partition_arrangements::peeled;

// Up to 256 leaves: each dimension can be halved one time more than its
// share of the eight levels, so a split always finds a dimension, and the
// head's volume stays below 2^64.
Arrangement halved(size_t rank, size_t n, std::mt19937_64& rng) {
  const uint64_t m = uint64_t{1} << ((8 + rank - 1) / rank + 1);
  return partition_arrangements::halved(rank, m, std::min<size_t>(n, 256), rng);
}

// A member's place as the reference checks below see it.
struct Box {
  Shape origin, extent;
};

uint64_t below(std::mt19937_64& rng, uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); }

// Splits `whole` along random dimensions until pieces are small or the cut
// stops at random.
std::vector<Box> cut(const Box& whole, size_t pieces_wanted, std::mt19937_64& rng) {
  std::vector<Box> done, open{whole};
  while (!open.empty()) {
    Box b = open.back();
    open.pop_back();
    std::vector<size_t> splittable;
    for (size_t k = 0; k < b.extent.size(); ++k)
      if (b.extent[k] > 1) splittable.push_back(k);
    if (splittable.empty() || done.size() + open.size() + 1 >= pieces_wanted || below(rng, 8) == 0) {
      done.push_back(b);
      continue;
    }
    const size_t k = splittable[below(rng, splittable.size())];
    const uint64_t at = 1 + below(rng, b.extent[k] - 1);
    Box high = b;
    b.extent[k] = at;
    high.origin[k] += at;
    high.extent[k] -= at;
    open.push_back(b);
    open.push_back(high);
  }
  return done;
}

// The first overlapping pair with every pair compared in the error's order.
std::optional<std::pair<size_t, size_t>> first_pair_compared(const std::vector<Box>& boxes) {
  for (size_t i = 0; i < boxes.size(); ++i)
    for (size_t j = i + 1; j < boxes.size(); ++j) {
      bool meet = true;
      for (size_t k = 0; k < boxes[i].extent.size(); ++k)
        meet = meet && boxes[i].origin[k] < boxes[j].origin[k] + boxes[j].extent[k] &&
               boxes[j].origin[k] < boxes[i].origin[k] + boxes[i].extent[k];
      if (meet) return std::pair{i, j};
    }
  return std::nullopt;
}

// What the check of these members of `head` must report, found the slow
// way (volumes within 64 bits): the first overlap, else a gap, else
// nothing.
std::optional<CoreError> expected_outcome(const Shape& head, const std::vector<Box>& boxes) {
  if (const auto pair = first_pair_compared(boxes)) return CoreError::CompositePartitionOverlap(pair->first, pair->second);
  uint64_t covered = 0, whole = 1;
  for (uint64_t e : head) whole *= e;
  for (const Box& b : boxes) {
    uint64_t v = 1;
    for (uint64_t e : b.extent) v *= e;
    covered += v;
  }
  if (covered != whole) return CoreError::CompositePartitionGap();
  return std::nullopt;
}

// Composite::create over partition members placed as given.
Status check_boxes(const Shape& head, const std::vector<Box>& boxes, const StopPoll& poll = {}) {
  std::vector<TensorDescriptor> members;
  for (const Box& b : boxes) members.push_back(make_member({b.extent, b.origin}, head));
  auto built = Composite::create(make_head(CompositionRule::partition(), static_cast<uint32_t>(boxes.size()), head),
                                 std::move(members), poll);
  if (!built.ok()) return built.error();
  return {};
}

// The check reports what expected_outcome finds the slow way.
void expect_outcome_found_slowly(const Shape& head, const std::vector<Box>& boxes) {
  const std::optional<CoreError> expected = expected_outcome(head, boxes);
  const Status checked = check_boxes(head, boxes);
  if (expected) {
    ASSERT_FALSE(checked.ok());
    ASSERT_EQ(checked.error(), *expected) << checked.error().debug_string();
  } else {
    ASSERT_TRUE(checked.ok()) << checked.error().debug_string();
  }
}

// The overlap test against the pairwise definition, on partitions cut at
// random and on boxes scattered at random, then disturbed: a member moved,
// repeated, dropped, shrunk, or an empty member added. Large enough sets to
// pass through every level of the search in ranks up to 4.
TEST(CompositePartition, AgreesWithEveryPairCompared) {
  std::mt19937_64 rng(20261214);
  const auto below = [&rng](uint64_t n) { return quilix::below(rng, n); };

  // Rounds from 3000 on are the arrangements above, at small sizes.
  for (int round = 0; round < 3600; ++round) {
    const size_t rank = round < 3000 ? below(5) : 2 + below(15);
    Shape head(rank);
    std::vector<Box> boxes;
    if (round >= 3000) {
      const size_t n = 2 + below(160);
      size_t turn = 0;
      const Arrangement a = round % 3 == 0   ? halved(rank, n, rng)
                            : round % 3 == 1 ? peeled(rank, n, [&] { return below(rank); })
                                             : peeled(rank, n, [&] { return turn++ % rank; });
      head = a.head;
      for (const auto& [origin, extent] : a.boxes) boxes.push_back({origin, extent});
    } else if (round % 5 == 4) {
      // Scattered boxes of every shape, a few of them overlapping.
      for (uint64_t& e : head) e = 1 + below(rank <= 2 ? 400 : 40);
      boxes.resize(1 + below(300));
      for (Box& b : boxes)
        for (size_t k = 0; k < rank; ++k) {
          b.origin.push_back(below(head[k] + 1));
          b.extent.push_back(below(std::min<uint64_t>(head[k] - b.origin[k], below(2) ? 3 : head[k]) + 1));
        }
    } else {
      for (uint64_t& e : head) e = 1 + below(rank <= 2 ? 24 : 7);
      boxes = cut(Box{Shape(rank, 0), head}, 1 + below(round % 4 == 0 ? 400 : 40), rng);
    }
    // The arrangements keep their order, which is what makes them hard.
    if (round < 3000) std::shuffle(boxes.begin(), boxes.end(), rng);

    const size_t victim = below(boxes.size());
    switch (below(6)) {
      case 0:
        break;
      case 1:  // moved by one within the head
        for (size_t k = 0; k < rank; ++k) {
          Box& b = boxes[victim];
          if (b.origin[k] + b.extent[k] < head[k] && below(2) == 0) ++b.origin[k];
          else if (b.origin[k] > 0 && below(2) == 0) --b.origin[k];
        }
        break;
      case 2:
        boxes.insert(boxes.begin() + static_cast<std::ptrdiff_t>(below(boxes.size() + 1)), boxes[victim]);
        break;
      case 3:
        boxes.erase(boxes.begin() + static_cast<std::ptrdiff_t>(victim));
        break;
      case 4:
        for (size_t k = 0; k < rank; ++k)
          if (boxes[victim].extent[k] > 0 && below(2) == 0) --boxes[victim].extent[k];
        break;
      case 5: {
        Box empty{Shape(rank), Shape(rank)};
        for (size_t k = 0; k < rank; ++k) {
          empty.origin[k] = below(head[k] + 1);
          empty.extent[k] = below(3) == 0 ? 0 : below(head[k] - std::min(empty.origin[k], head[k]) + 1);
        }
        if (rank > 0) {
          const size_t k = below(rank);
          empty.extent[k] = 0;
        }
        boxes.insert(boxes.begin() + static_cast<std::ptrdiff_t>(below(boxes.size() + 1)), empty);
        break;
      }
    }

    const std::optional<std::pair<size_t, size_t>> first_pair = first_pair_compared(boxes);
    SCOPED_TRACE("round " + std::to_string(round) + ", rank " + std::to_string(rank) + ", " +
                 std::to_string(boxes.size()) + " members");

    // The search itself, run to the end with every set split down to single
    // boxes and with the usual sets, then as the check runs it (the first
    // rows pairwise, the search within a limit) and pairwise alone.
    std::vector<CompositeHead::Box> placed;
    for (const Box& b : boxes) placed.push_back({b.origin, b.extent});
    struct Limits {
      std::optional<size_t> direct;
      std::optional<uint64_t> work;
    };
    const Limits limits[] = {{0, kU64Max}, {2, kU64Max}, {std::nullopt, kU64Max}, {}, {std::nullopt, 0}, {2, 50}};
    for (const Limits& l : limits)
      ASSERT_EQ(composite_internal::first_overlap(placed, l.direct, l.work), first_pair)
          << "direct limit " << l.direct.value_or(SIZE_MAX) << ", work limit " << l.work.value_or(SIZE_MAX);

    // Only the pairs with a member that has an empty extent, as the check
    // searches them once the other members are known to tile the head.
    std::vector<size_t> hollow;
    for (size_t i = 0; i < boxes.size(); ++i)
      if (std::find(boxes[i].extent.begin(), boxes[i].extent.end(), 0) != boxes[i].extent.end()) hollow.push_back(i);
    if (!hollow.empty()) {
      std::optional<std::pair<size_t, size_t>> first_hollow_pair;
      const auto listed = [&](size_t i) { return std::binary_search(hollow.begin(), hollow.end(), i); };
      for (size_t i = 0; i < boxes.size() && !first_hollow_pair; ++i)
        for (size_t j = i + 1; j < boxes.size() && !first_hollow_pair; ++j)
          if ((listed(i) || listed(j)) && composite_internal::first_overlap({placed[i], placed[j]}, std::nullopt, 0))
            first_hollow_pair.emplace(i, j);
      for (const Limits& l : limits)
        ASSERT_EQ(composite_internal::first_overlap_among(placed, hollow, l.direct, l.work), first_hollow_pair)
            << "among, direct limit " << l.direct.value_or(SIZE_MAX) << ", work limit " << l.work.value_or(SIZE_MAX);
    }

    ASSERT_NO_FATAL_FAILURE(expect_outcome_found_slowly(head, boxes));
  }
}

// Members with an empty extent beside quadrants of [4, 4]: on a tile's
// face (from its origin or to its end, whole or in part), a tile's corner,
// on the head's boundary, along a wall across two tiles, strictly inside a
// tile, and crossing each other. A member that a face settles still meets
// one that none does.
TEST(CompositePartition, EmptyMembersOnAndOffTheWalls) {
  const Shape kHead{4, 4};
  const std::vector<Member> quadrants{{{2, 2}, Shape{0, 0}}, {{2, 2}, Shape{0, 2}}, {{2, 2}, Shape{2, 0}},
                                      {{2, 2}, Shape{2, 2}}};
  const auto around = [&](std::vector<Member> before, std::vector<Member> after) {
    before.insert(before.end(), quadrants.begin(), quadrants.end());
    before.insert(before.end(), after.begin(), after.end());
    return before;
  };
  const auto overlap = [](uint64_t i, uint64_t j) { return CoreError::CompositePartitionOverlap(i, j); };
  const Member low_face{{0, 2}, Shape{2, 0}};     // x0 = 2 below the tile at (2, 0)
  const Member part_of_high{{0, 1}, Shape{2, 1}};  // x0 = 2, the upper half of tile (0, 0)'s high face
  const Member corner{{0, 0}, Shape{2, 2}};
  const Member boundary{{0, 3}, Shape{4, 1}};
  const Member wall_across{{0, 4}, Shape{2, 0}};       // x0 = 2, the whole height
  const Member wall_past_its_tile{{0, 3}, Shape{2, 0}};  // from tile (2, 0)'s origin, past its end
  const Member other_wall{{4, 0}, Shape{0, 2}};        // x1 = 2, the whole width
  const Member inside{{0, 2}, Shape{1, 0}};            // x0 = 1, inside tile (0, 0)
  const Member face_of_last{{0, 2}, Shape{2, 2}};      // x0 = 2 below the tile at (2, 2)
  const Member through_it{{2, 0}, Shape{1, 3}};        // x1 = 3 for x0 in [1, 3)
  const Case cases[] = {
      {"on a tile's low face", kHead, 5, around({}, {low_face})},
      {"on part of a tile's high face", kHead, 5, around({part_of_high}, {})},
      {"on a tile's corner", kHead, 5, around({}, {corner})},
      {"on the head's boundary", kHead, 5, around({boundary}, {})},
      {"along a wall across two tiles", kHead, 5, around({}, {wall_across})},
      {"from a tile's origin past its end, along a wall", kHead, 5, around({}, {wall_past_its_tile})},
      {"every kind at once", kHead, 10,
       around({low_face, corner, wall_across}, {part_of_high, boundary, wall_past_its_tile})},
      {"inside a tile, listed first", kHead, 5, around({inside}, {}), Outcome::FinishFails, 0, overlap(0, 1)},
      {"inside a tile, listed last", kHead, 5, around({}, {inside}), Outcome::FinishFails, 0, overlap(0, 4)},
      {"two walls crossing", kHead, 6, around({}, {wall_across, other_wall}), Outcome::FinishFails, 0,
       overlap(4, 5)},
      {"crossing one that a face settles", kHead, 6, around({face_of_last, through_it}, {}),
       Outcome::FinishFails, 0, overlap(0, 1)},
      // [6, 6] in halves: a member in the middle of the wall between them
      // touches no corner of either.
      {"in the middle of a face", {6, 6}, 3, {{{3, 6}, Shape{0, 0}}, {{0, 2}, Shape{3, 2}}, {{3, 6}, Shape{3, 0}}}},
      {"in the middle of a tile", {6, 6}, 3, {{{3, 6}, Shape{0, 0}}, {{0, 2}, Shape{2, 2}}, {{3, 6}, Shape{3, 0}}},
       Outcome::FinishFails, 0, overlap(0, 1)},
      {"three tiles and a face", kHead, 4,
       {quadrants[0], quadrants[1], quadrants[2], low_face}, Outcome::FinishFails, 0,
       CoreError::CompositePartitionGap()},
  };
  for (const Case& c : cases) run_case(CompositionRule::partition(), c);
}

// Partitions cut at random with many members of an empty extent added, of
// every kind: on a face of a tile or part of one, on the head's boundary,
// along a wall of a tile for any length, and anywhere; sometimes with a
// tile moved or repeated. The check must say what comparing every pair
// says.
TEST(CompositePartition, EmptyMembersAgreeWithEveryPairCompared) {
  std::mt19937_64 rng(20261215);
  const auto below = [&rng](uint64_t n) { return quilix::below(rng, n); };
  for (int round = 0; round < 2000; ++round) {
    const size_t rank = 1 + below(4);
    Shape head(rank);
    for (uint64_t& e : head) e = 1 + below(rank <= 2 ? 12 : 5);
    const std::vector<Box> tiles = cut(Box{Shape(rank, 0), head}, 1 + below(40), rng);
    std::vector<Box> boxes = tiles;
    const size_t extra = below(3 * tiles.size() + 2);
    for (size_t n = 0; n < extra; ++n) {
      const Box& tile = tiles[below(tiles.size())];
      Box e{Shape(rank), Shape(rank)};
      const size_t kind = below(4);
      for (size_t k = 0; k < rank; ++k) {
        if (kind == 0) {  // within the tile's bounds: part of a face once a dimension is emptied
          e.origin[k] = tile.origin[k] + below(tile.extent[k]);
          e.extent[k] = 1 + below(tile.origin[k] + tile.extent[k] - e.origin[k]);
        } else {  // anywhere in the head
          e.origin[k] = below(head[k] + 1);
          e.extent[k] = below(head[k] - e.origin[k] + 1);
        }
      }
      const size_t k = below(rank);
      e.extent[k] = 0;
      if (kind == 0 || kind == 2) e.origin[k] = below(2) ? tile.origin[k] : tile.origin[k] + tile.extent[k];
      if (kind == 1) e.origin[k] = below(2) ? 0 : head[k];
      if (kind == 0 && below(3) == 0) {  // a corner or an edge: more dimensions on the tile's bounds
        const size_t m = below(rank);
        e.extent[m] = 0;
        e.origin[m] = below(2) ? tile.origin[m] : tile.origin[m] + tile.extent[m];
      }
      boxes.insert(boxes.begin() + static_cast<std::ptrdiff_t>(below(boxes.size() + 1)), e);
    }
    if (below(4) == 0) {
      const size_t victim = below(boxes.size());
      Box moved = boxes[victim];
      for (size_t k = 0; k < rank; ++k)
        if (moved.origin[k] + moved.extent[k] < head[k] && below(2) == 0) ++moved.origin[k];
      boxes.insert(boxes.begin() + static_cast<std::ptrdiff_t>(below(boxes.size() + 1)), moved);
    }
    SCOPED_TRACE("round " + std::to_string(round) + ", rank " + std::to_string(rank) + ", " +
                 std::to_string(tiles.size()) + " tiles, " + std::to_string(boxes.size()) + " members");
    ASSERT_NO_FATAL_FAILURE(expect_outcome_found_slowly(head, boxes));
  }
}

// The check asks its poll every so many units of work, so the number of
// times it asks measures the work it did, whatever the machine.
size_t polls_of_check(const Shape& head, const std::vector<Box>& boxes, std::optional<CoreError> expected) {
  size_t polls = 0;
  const Status checked = check_boxes(head, boxes, [&] { return ++polls, false; });
  EXPECT_EQ(checked.ok(), !expected);
  if (expected && !checked.ok()) {
    EXPECT_EQ(checked.error(), *expected) << checked.error().debug_string();
  }
  return polls;
}

std::vector<Box> boxes_of(const Arrangement& a) {
  std::vector<Box> boxes;
  for (const auto& [origin, extent] : a.boxes) boxes.push_back({origin, extent});
  return boxes;
}

// Rank 64, where comparing all pairs takes thousands of times the work of
// a valid check: an overlap among the first members of a large partition
// is named after about a valid check's work, and members with an empty
// extent on their own tiles' faces (low or high, in random dimensions)
// add about what as many tiles would. Either once took work quadratic in
// the member count.
TEST(CompositePartition, EarlyOverlapsAndEmptyFacesCostAboutAValidCheck) {
  constexpr size_t kRank = 64;
  std::mt19937_64 rng(0);
  const Arrangement halves = partition_arrangements::halved(kRank, uint64_t{1} << 14, 16000, rng);
  std::vector<Box> early = boxes_of(halves);
  early[3] = early[2];
  const size_t valid_polls = polls_of_check(halves.head, boxes_of(halves), std::nullopt);
  EXPECT_LE(polls_of_check(halves.head, early, CoreError::CompositePartitionOverlap(2, 3)), valid_polls + 16);

  const Arrangement shells = peeled(kRank, 4000, [&] { return below(rng, kRank); });
  std::vector<Box> faced;
  for (const Box& tile : boxes_of(shells)) {
    Box face = tile;
    const size_t k = below(rng, kRank);
    if (below(rng, 2) == 0) face.origin[k] += face.extent[k];
    face.extent[k] = 0;
    faced.push_back(tile);
    faced.push_back(face);
  }
  EXPECT_LE(polls_of_check(shells.head, faced, std::nullopt),
            3 * polls_of_check(shells.head, boxes_of(shells), std::nullopt) + 8);
}

// A poll that says stop ends the check with CompositeCheckInterrupted,
// wherever the check is (adding up volumes, comparing fingerprints,
// searching for the first overlap), and is not asked again.
TEST(CompositePartition, APollThatSaysStopEndsTheCheck) {
  constexpr size_t kRank = 64;
  std::mt19937_64 rng(11);
  const Arrangement shells = peeled(kRank, 1500, [&] { return below(rng, kRank); });
  std::vector<Box> valid = boxes_of(shells), last_overlaps = valid, across = valid;
  last_overlaps.back() = last_overlaps[last_overlaps.size() - 2];
  // Empty members along walls that no one tile settles: searched.
  for (size_t n = 0; n < 200; ++n) {
    Box wall = valid[below(rng, valid.size() - 1)];
    const size_t k = below(rng, kRank);
    wall.extent[k] = 0;
    wall.origin = Shape(kRank, 0);
    wall.origin[k] = valid[below(rng, valid.size() - 1)].origin[k];
    across.push_back(wall);
  }
  for (const auto* boxes : {&valid, &last_overlaps, &across}) {
    size_t polls = 0;
    static_cast<void>(check_boxes(shells.head, *boxes, [&] { return ++polls, false; }));
    ASSERT_GT(polls, 4u);
    for (size_t stop_at : {size_t{1}, polls / 4, polls / 2, polls - polls / 4, polls}) {
      SCOPED_TRACE("stop at poll " + std::to_string(stop_at) + " of " + std::to_string(polls));
      size_t asked = 0;
      const Status checked = check_boxes(shells.head, *boxes, [&] { return ++asked >= stop_at; });
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error(), CoreError::CompositeCheckInterrupted());
      EXPECT_EQ(asked, stop_at);
    }
  }
}

// The search as the check runs it, the comparisons in the error's order
// taking turns with the tree search, against the cheaper of the two run
// alone, in polls: the two pay in one currency, so the turns bound the
// time, and the search costs at most 3 times the comparisons alone and
// about 1.6 times the search alone (twice where ordering its bounds is most
// of it). The first case is members that all meet in 56 of their 64
// dimensions, the last a copy of member 200, whose check once took 10 times
// as long as the comparisons alone, a pair costing its 57 dimensions to
// compare but one unit of the search's work; it is checked whole, adding up
// its volumes included. The others are the arrangements that once made the
// search compare nearly every pair.
TEST(CompositePartition, ARefusalCostsAFewTimesTheCheaperWayAlone) {
  enum class Alone { Pairwise, Search };
  struct CostCase {
    const char* name;
    Arrangement arrangement;
    std::optional<size_t> repeated;  // the last member becomes a copy of this one; none drops it
    Alone cheaper;
    std::optional<std::pair<size_t, size_t>> pair;
  };
  std::mt19937_64 rng(34);
  size_t turn = 0;
  const auto in_turn = [&turn] { return turn++ % 20; };
  const CostCase cases[] = {
      {"members meeting in 56 dimensions, the last a copy of member 200",
       partition_arrangements::straddled_shells(56, 8, 20000, rng), 200, Alone::Pairwise, std::pair{200, 19999}},
      {"rank-32 halves, the last two overlapping", partition_arrangements::halved(32, uint64_t{1} << 12, 4000, rng),
       3998, Alone::Search, std::pair{3998, 3999}},
      {"rank-64 shells with a gap", peeled(64, 3000, [&] { return below(rng, 64); }), std::nullopt, Alone::Search,
       std::nullopt},
      {"rank-20 shells peeled in turn, the last two overlapping", peeled(20, 4000, in_turn), 3998, Alone::Search,
       std::pair{3998, 3999}},
  };
  for (const CostCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Box> boxes = boxes_of(c.arrangement);
    if (c.repeated)
      boxes.back() = boxes[*c.repeated];
    else
      boxes.pop_back();
    std::vector<CompositeHead::Box> placed;
    for (const Box& b : boxes) placed.push_back({b.origin, b.extent});

    size_t alone = 0, together = 0;
    const std::optional<uint64_t> limit = c.cheaper == Alone::Pairwise ? 0 : kU64Max;
    EXPECT_EQ(composite_internal::first_overlap(placed, std::nullopt, limit, [&] { ++alone; }), c.pair);
    if (&c == &cases[0]) {
      const Status checked = check_boxes(c.arrangement.head, boxes, [&] { return ++together, false; });
      EXPECT_EQ(checked.error(), CoreError::CompositePartitionOverlap(200, 19999));
    } else {
      EXPECT_EQ(composite_internal::first_overlap(placed, std::nullopt, std::nullopt, [&] { ++together; }), c.pair);
    }
    ASSERT_GT(alone, 20u);
    EXPECT_LE(together, (c.cheaper == Alone::Pairwise ? 3 : 2) * alone + 2) << "alone " << alone;
  }
}

// Every phase that grows with the member count asks the poll as it goes:
// pushing the members, adding up their volumes and fingerprints, sorting
// the corners that settle members of an empty extent, and the search's
// sorts and passes. Once a second or more each at millions of members,
// during which Ctrl-C went unheard. A poll that says stop at any of them
// ends the check there.
TEST(CompositePartition, EveryPhaseAsksThePollAsItGoes) {
  constexpr uint64_t kRow = uint64_t{1} << 16;
  const auto row = [](uint64_t n) {
    std::vector<Box> boxes;
    for (uint64_t i = 0; i < n; ++i) boxes.push_back({{i}, {1}});
    return boxes;
  };
  std::vector<Box> faced = row(kRow);
  for (uint64_t i = 1; i < kRow; ++i) faced.push_back({{i}, {0}});  // between two tiles
  std::vector<Box> gap = row(kRow);
  gap.pop_back();
  std::vector<Box> square;
  for (uint64_t i = 0; i < 256; ++i)
    for (uint64_t j = 0; j < 256; ++j) square.push_back({{i, j}, {1, 1}});
  square.back() = square[square.size() - 2];
  struct PhaseCase {
    const char* name;
    CompositionRule rule;
    Shape head;
    std::vector<Box> boxes;
    size_t finish_polls_at_least;
  };
  const PhaseCase cases[] = {
      {"pushing members (a group checks nothing more)", CompositionRule::group(), {kRow}, row(kRow), 0},
      {"volumes and fingerprints of a valid row", CompositionRule::partition(), {kRow}, row(kRow), 8},
      {"corners settling members of an empty extent", CompositionRule::partition(), {kRow}, faced, 16},
      {"a row with a gap, searched", CompositionRule::partition(), {kRow}, gap, 16},
      {"a square with its last two overlapping, searched", CompositionRule::partition(), {256, 256}, square, 16},
  };
  for (const PhaseCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TensorDescriptor> members;
    for (const Box& b : c.boxes) members.push_back(make_member({b.extent, b.origin}, c.head));
    const TensorDescriptor head = make_head(c.rule, static_cast<uint32_t>(members.size()), c.head);
    const auto run = [&](const StopPoll& poll) { return Composite::create(head, members, poll); };
    size_t polls = 0;
    static_cast<void>(run([&] { return ++polls, false; }));
    // Asked before every kMembersPerPoll-th member, then by finish.
    const size_t push_polls = members.size() / CompositeHead::kMembersPerPoll;
    ASSERT_GE(polls, push_polls + c.finish_polls_at_least);
    if (c.finish_polls_at_least == 0) {
      EXPECT_EQ(polls, push_polls);
    }
    for (size_t stop_at : {size_t{1}, push_polls, push_polls + 1, push_polls + (polls - push_polls) / 2, polls}) {
      if (stop_at > polls) continue;
      SCOPED_TRACE("stop at poll " + std::to_string(stop_at) + " of " + std::to_string(polls));
      size_t asked = 0;
      const auto stopped = run([&] { return ++asked >= stop_at; });
      ASSERT_FALSE(stopped.ok());
      EXPECT_EQ(stopped.error(), CoreError::CompositeCheckInterrupted());
      EXPECT_EQ(asked, stop_at);
    }
  }
}

// Volumes that do not fit in 64 bits: the gap test must still be made, and
// exactly (a 64-bit sum that wraps could equal the head volume by accident).
TEST(CompositePartition, GapIsFoundBeyondSixtyFourBits) {
  const Shape full64(64, kU64Max - 1);  // largest static extents, 64 dimensions
  Shape first_slab = full64, rest = full64, short_rest = full64, rest_offset(64, 0);
  first_slab[0] = 1;
  rest[0] = kU64Max - 2;
  short_rest[0] = kU64Max - 3;
  rest_offset[0] = 1;

  const Case cases[] = {
      // 2^64 and 2^65 agree modulo 2^64.
      {"half of a 2^65 head", {4, kTwo63}, 1, {{{2, kTwo63}, Shape{0, 0}}}, Outcome::FinishFails, 0,
       CoreError::CompositePartitionGap()},
      {"both halves of a 2^65 head", {4, kTwo63}, 2,
       {{{2, kTwo63}, Shape{0, 0}}, {{2, kTwo63}, Shape{2, 0}}}},
      {"head volume exactly 2^64", {kTwo32, kTwo32}, 1, {{{kTwo32, kTwo32 - 1}, Shape{0, 0}}},
       Outcome::FinishFails, 0, CoreError::CompositePartitionGap()},
      {"64 maximal extents, covered", full64, 2, {{first_slab, Shape(64, 0)}, {rest, rest_offset}}},
      {"64 maximal extents, one slab missing", full64, 2,
       {{first_slab, Shape(64, 0)}, {short_rest, rest_offset}}, Outcome::FinishFails, 0,
       CoreError::CompositePartitionGap()},
  };
  for (const Case& c : cases) run_case(CompositionRule::partition(), c);
}

// The fingerprint sees how boxes cover space, not how the cover is cut.
TEST(CompositePartition, FingerprintDependsOnlyOnTheCover) {
  using composite_internal::box_fingerprint;
  using composite_internal::cover_fingerprint;
  using composite_internal::CoverKeys;
  const auto boxes = [](std::vector<std::pair<Shape, Shape>> list) {
    std::vector<CompositeHead::Box> out;
    for (auto& [origin, extent] : list) out.push_back({origin, extent});
    return out;
  };
  // [4, 6] cut into rows and into a column beside a block; the same number
  // of cells moved over by one.
  const auto rows = boxes({{{0, 0}, {1, 6}}, {{1, 0}, {3, 6}}});
  const auto blocks = boxes({{{0, 0}, {4, 2}}, {{0, 2}, {2, 4}}, {{2, 2}, {2, 4}}});
  const auto shifted = boxes({{{0, 0}, {4, 2}}, {{0, 2}, {2, 4}}, {{1, 2}, {2, 4}}});
  // The line [0, 2^64) cut at 1 and at 2^64 - 1: its end is the 65-bit 2^64,
  // which must not be taken for 0.
  const auto cut_low = boxes({{{0}, {1}}, {{1}, {kU64Max}}});
  const auto cut_high = boxes({{{0}, {kU64Max}}, {{kU64Max}, {1}}});
  for (const CoverKeys keys : {CoverKeys{0, 0}, CoverKeys{0x0123456789ABCDEFULL, 0xFEDCBA9876543210ULL}}) {
    const uint64_t head = box_fingerprint(Shape{0, 0}, Shape{4, 6}, keys);
    EXPECT_EQ(cover_fingerprint(rows, keys), head);
    EXPECT_EQ(cover_fingerprint(blocks, keys), head);
    EXPECT_NE(cover_fingerprint(shifted, keys), head);
    EXPECT_EQ(cover_fingerprint(cut_low, keys), cover_fingerprint(cut_high, keys));
    EXPECT_NE(cover_fingerprint(cut_high, keys), 0u);
    EXPECT_EQ(box_fingerprint(Shape{1, 2}, Shape{3, 0}, keys), 0u);
  }
}

// Python's random.Random(0): MT19937 seeded by init_by_array({0}), and
// randrange(n) drawing bit_length(n) top bits until one is below n.
class PythonRandom {
 public:
  PythonRandom() {
    mt_[0] = 19650218u;
    for (uint32_t i = 1; i < kN; ++i) mt_[i] = 1812433253u * (mt_[i - 1] ^ (mt_[i - 1] >> 30)) + i;
    // The key is the one word 0, so neither it nor its index (always 0)
    // adds anything here.
    uint32_t i = 1;
    for (uint32_t k = kN; k > 0; --k) {
      mt_[i] = mt_[i] ^ ((mt_[i - 1] ^ (mt_[i - 1] >> 30)) * 1664525u);
      if (++i >= kN) {
        mt_[0] = mt_[kN - 1];
        i = 1;
      }
    }
    for (uint32_t k = kN - 1; k > 0; --k) {
      mt_[i] = (mt_[i] ^ ((mt_[i - 1] ^ (mt_[i - 1] >> 30)) * 1566083941u)) - i;
      if (++i >= kN) {
        mt_[0] = mt_[kN - 1];
        i = 1;
      }
    }
    mt_[0] = 0x80000000u;
  }

  size_t randrange(size_t n) {
    const int bits = std::bit_width(n);
    for (;;) {
      const size_t r = next() >> (32 - bits);
      if (r < n) return r;
    }
  }

 private:
  static constexpr uint32_t kN = 624;

  uint32_t next() {
    if (index_ >= kN) {
      for (uint32_t k = 0; k < kN; ++k) {
        const uint32_t y = (mt_[k] & 0x80000000u) | (mt_[(k + 1) % kN] & 0x7FFFFFFFu);
        mt_[k] = mt_[(k + 397) % kN] ^ (y >> 1) ^ ((y & 1u) != 0 ? 0x9908B0DFu : 0u);
      }
      index_ = 0;
    }
    uint32_t y = mt_[index_++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9D2C5680u;
    y ^= (y << 15) & 0xEFC60000u;
    return y ^ (y >> 18);
  }

  uint32_t mt_[kN];
  uint32_t index_ = kN;
};

// Slabs peeled off the high side of a rank-64 head in random dimensions:
// with 10000 members the check once ran for more than ten minutes (9950
// or 10001 took seconds). These are the valid partitions the Python
// generator makes from random.Random(0); each must be accepted, and soon.
TEST(CompositePartition, PeeledShellsOfRankSixtyFourAreAccepted) {
  constexpr size_t kRank = 64;
  for (size_t n : {9950, 9999, 10000, 10001, 10100}) {
    SCOPED_TRACE(n);
    PythonRandom rng;
    const Arrangement a = peeled(kRank, n, [&] { return rng.randrange(kRank); });
    if (n == 10000) {
      // The same boxes as the Python generator: a digest of every origin
      // and extent, as it computes it.
      uint64_t digest = 0;
      for (const auto& [origin, extent] : a.boxes)
        for (size_t k = 0; k < kRank; ++k)
          digest = static_cast<uint64_t>((static_cast<unsigned __int128>(digest) * 31 + origin[k] * 7 + extent[k]) %
                                         ((uint64_t{1} << 61) - 1));
      ASSERT_EQ(digest, 1840544806515604807ULL);
    }
    std::vector<TensorDescriptor> members;
    for (const auto& [origin, extent] : a.boxes) members.push_back(make_member({extent, origin}, a.head));
    auto built = Composite::create(make_head(CompositionRule::partition(), static_cast<uint32_t>(n), a.head),
                                   std::move(members));
    EXPECT_TRUE(built.ok()) << built.error().debug_string();
  }
}

// ------------------------------------------------------------------ overlay

TEST(CompositeOverlay, MemberSequences) {
  const Shape kHead{4, 4};
  const Member base{{4, 4}, Shape{0, 0}, kMemberRoleBase};
  const Member correction{{2, 2}, Shape{1, 1}, kMemberRoleCorrection};
  const Case cases[] = {
      {"base then corrections", kHead, 3, {base, correction, correction}},
      {"base alone", kHead, 1, {base}},
      {"correction first", kHead, 2, {correction, base}, Outcome::PushFails, 0,
       CoreError::CompositeOverlayBaseNotFirst()},
      {"base shifted", kHead, 1, {{{4, 3}, Shape{0, 1}, kMemberRoleBase}}, Outcome::PushFails, 0,
       CoreError::CompositeOverlayBaseNotSpanning()},
      {"base too small", kHead, 1, {{{4, 3}, Shape{0, 0}, kMemberRoleBase}}, Outcome::PushFails, 0,
       CoreError::CompositeOverlayBaseNotSpanning()},
      {"second base", kHead, 3, {base, correction, base}, Outcome::PushFails, 2,
       CoreError::CompositeOverlayBaseNotFirst()},
      {"member without a role", kHead, 2, {base, {{2, 2}, Shape{0, 0}}}, Outcome::PushFails, 1,
       CoreError::CompositeMemberFlagMismatch(0x02, false)},
      {"missing shard", kHead, 2, {base, {{2, 2}, std::nullopt, kMemberRoleCorrection}},
       Outcome::PushFails, 1, CoreError::CompositeMemberMissingShard(1)},
      {"parent differs", kHead, 1, {{{4, 4}, Shape{0, 0}, kMemberRoleBase, ElementKind::Float32, false, Shape{4, 8}}},
       Outcome::PushFails, 0, CoreError::CompositeMemberParentShapeMismatch(0)},
      {"correction out of bounds", kHead, 2, {base, {{2, 2}, Shape{3, 0}, kMemberRoleCorrection}},
       Outcome::PushFails, 1, CoreError::ShardOutOfBounds(0, 3, 2, 4)},
      {"unquantized type mismatch", kHead, 2, {base, {{2, 2}, Shape{0, 0}, kMemberRoleCorrection, ElementKind::Float16}},
       Outcome::PushFails, 1, CoreError::CompositeMemberTypeMismatch(1, kFloat16Tag, kFloat32Tag)},
      {"quantized correction of another type", kHead, 2,
       {base, {{2, 2}, Shape{0, 0}, kMemberRoleCorrection, ElementKind::Int8, true}}},
      {"no members", kHead, 0, {}, Outcome::FinishFails, 0, CoreError::CompositeOverlayEmpty()},
      {"more members than declared", kHead, 1, {base, correction}, Outcome::FinishFails, 0,
       CoreError::CompositeMemberCountMismatch(1, 2)},
      {"fewer members than declared", kHead, 3, {base}, Outcome::FinishFails, 0,
       CoreError::CompositeMemberCountMismatch(3, 1)},
      // A nested head never carries a role, so it cannot be an overlay member.
      {"nested composite head", kHead, 1,
       {{{4, 4}, Shape{0, 0}, std::nullopt, ElementKind::Float32, false, std::nullopt, true}},
       Outcome::PushFails, 0, CoreError::CompositeMemberFlagMismatch(0x02, false)},
  };
  for (const Case& c : cases) {
    run_case(CompositionRule::overlay(CombineOp::Add), c);
    run_case(CompositionRule::overlay(CombineOp::Replace), c);
  }
}

// -------------------------------------------------------------------- group

TEST(CompositeGroup, MemberSequences) {
  const Shape kHead{DYNAMIC, 3};
  const Case cases[] = {
      {"free shapes, types and shards", kHead, 3,
       {{{7}}, {{2, 2}, Shape{5, 5}, std::nullopt, ElementKind::Int8, false, Shape{1, 1}},
        {{DYNAMIC}, std::nullopt, std::nullopt, ElementType::extension(0xF0)}}},
      {"nested composite heads", kHead, 2,
       {{{4}, std::nullopt, std::nullopt, ElementKind::Float32, false, std::nullopt, true}, {{1}}}},
      {"empty group", kHead, 0, {}},
      {"member with a base role", kHead, 2, {{{1}}, {{1}, std::nullopt, kMemberRoleBase}},
       Outcome::PushFails, 1, CoreError::CompositeMemberFlagMismatch(0x03, true)},
      {"member with a correction role", kHead, 1,
       {{{1}, Shape{0}, kMemberRoleCorrection, ElementKind::Float32, false, Shape{1}}},
       Outcome::PushFails, 0, CoreError::CompositeMemberFlagMismatch(0x03, true)},
      {"three pushes for two declared", kHead, 2, {{{1}}, {{2}}, {{3}}}, Outcome::FinishFails, 0,
       CoreError::CompositeMemberCountMismatch(2, 3)},
  };
  for (const Case& c : cases) run_case(CompositionRule::group(), c);
}

// ---------------------------------------------------------------- the count

// 2^32 + k pushes are out of reach of a unit test, so the comparison finish
// makes is checked on its own: only an equal 64-bit count passes.
TEST(CompositeMemberCount, ComparedInSixtyFourBits) {
  struct CountCase {
    uint32_t declared;
    uint64_t accepted;
    std::optional<uint32_t> reported;  // absent: the count passes
  };
  const CountCase cases[] = {
      {5, 5, std::nullopt},
      {0, 0, std::nullopt},
      {0xFFFFFFFF, 0xFFFFFFFF, std::nullopt},
      {3, 2, 2},
      {2, kTwo32 + 2, 0xFFFFFFFF},
      {0, kTwo32, 0xFFFFFFFF},
      {0xFFFFFFFF, kTwo32, 0xFFFFFFFF},
      {7, kU64Max, 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accepted);
    Status s = composite_internal::check_member_count(c.declared, c.accepted);
    if (!c.reported) {
      EXPECT_TRUE(s.ok()) << s.error().debug_string();
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error(), CoreError::CompositeMemberCountMismatch(c.declared, *c.reported));
    }
  }
}

// ------------------------------------------------------------------ encoder

// The encoder's own refusals. Assembly refuses the first and the last of
// these records, so only the unchecked factory can hand them over, and the
// encoder must still return the error rather than write bytes that misread;
// an unknown layout is assembled and refused here only.
TEST(DescriptorEncode, RefusesRecordsTheWireCannotCarry) {
  BufferHandle buffer;
  buffer.byte_size = 64;
  struct EncodeCase {
    const char* name;
    TensorDescriptor record;
    CoreError error;
  };
  const EncodeCase cases[] = {
      {"member role on a composite head",
       make_record(ElementKind::Float32, {4}, CompositeLayout{CompositionRule::group(), 1}, {},
                   std::nullopt, std::nullopt, kMemberRoleBase),
       CoreError::InvalidLayout(
           "composite head MUST NOT carry a Composite Member section (HAS_COMPOSITE_MEMBER)")},
      {"unknown layout",
       make_record(ElementKind::Float32, {4}, UnknownLayout::create(0x20, {1, 2}).value(),
                   {buffer}, std::nullopt, std::nullopt, std::nullopt),
       CoreError::UnknownLayoutTag(0x20)},
      {"256 buffers",
       make_record(ElementKind::Float32, {4}, RowMajorLayout{},
                   std::vector<BufferHandle>(256, buffer), std::nullopt, std::nullopt,
                   std::nullopt),
       CoreError::InvalidLayout("buffer_count 256 exceeds the maximum of 255 (uint8 ceiling)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.record.encode();
    ASSERT_FALSE(r.ok()) << "encoded " << r.value().size() << " bytes";
    EXPECT_EQ(r.error(), c.error) << r.error().debug_string();
  }
  EXPECT_EQ(cases[0].error.message(),
            "invalid layout descriptor: composite head MUST NOT carry a Composite Member section "
            "(HAS_COMPOSITE_MEMBER)");
}

}  // namespace
}  // namespace quilix
