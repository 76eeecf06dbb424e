/*
 * Builds, checks, copies, compares and serializes TiledLayout chains, and every construction path
 * ends in check, which walks the whole chain. A level's payload is its tile_shape as uint64
 * values, then the outer and inner tag bytes and two zero bytes. After that come the outer strides
 * when the outer tag is 0x03, then either the inner strides (inner 0x03) or the next level (inner
 * 0x04). For rank 2 with a strided outer side and inner tag 0x01, that is 16 + 2 + 2 + 16 = 36
 * bytes. Nesting depth is bounded by kMaxTiledNesting in check, in the decoder and in the encoder.
 */
#include "core/descriptor/tiled.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/descriptor/layout_internal.h"

namespace quilix {
namespace {


// Only tags 0x01, 0x03 and 0x04 are named here; the range checks below also accept 0x02, which
// carries no stride list or nested level.
constexpr uint8_t kRowMajorTag = 0x01;
constexpr uint8_t kStridedTag = 0x03;
constexpr uint8_t kTiledTag = 0x04;

// The decoder reads every list of every level with the descriptor's rank, so
// lists of differing lengths could be encoded but would misparse on decode.
std::string length_mismatch(const char* what, size_t len, size_t tile_rank) {
  return std::string(what) + ".len() (" + std::to_string(len) + ") != tile_shape.len() (" +
         std::to_string(tile_rank) + ")";
}

// Strides of one side of a level ("outer" or "inner"): present exactly when
// that side's ordering is strided, and one per tile dimension.
Status check_strides(const char* side, uint8_t ordering,
                     const std::optional<std::vector<int64_t>>& strides, size_t tile_rank) {
  const std::string layout = std::string(side) + "_layout";
  const std::string field = std::string(side) + "_strides";
  if (ordering == kStridedTag && !strides)
    return CoreError::InvalidLayout(field + " must be present when " + layout +
                                    " is 0x03 (strided)");
  if (ordering != kStridedTag && strides)
    return CoreError::InvalidLayout(field + " present but " + layout + " is " +
                                    hex_byte(ordering) + " (not strided)");
  if (strides && strides->size() != tile_rank)
    return CoreError::InvalidLayout(length_mismatch(field.c_str(), strides->size(), tile_rank));
  return {};
}

}  // namespace

// This is a deep copy: the nested chain is cloned level by level through this same constructor, so
// the copy owns its own levels and shares none with `other`.
TiledLayout::TiledLayout(const TiledLayout& other)
    : tile_shape_(other.tile_shape_),
      outer_layout_(other.outer_layout_),
      inner_layout_(other.inner_layout_),
      outer_strides_(other.outer_strides_),
      inner_strides_(other.inner_strides_),
      inner_tiled_(other.inner_tiled_ ? std::make_unique<TiledLayout>(*other.inner_tiled_)
                                      : nullptr) {}

TiledLayout& TiledLayout::operator=(const TiledLayout& other) {
  // Copies into a temporary and then move-assigns it, so if copying any part throws, *this is left
  // as it was.
  if (this != &other) *this = TiledLayout(other);
  return *this;
}

bool operator==(const TiledLayout& a, const TiledLayout& b) {
  if (a.tile_shape_ != b.tile_shape_ || a.outer_layout_ != b.outer_layout_ ||
      a.inner_layout_ != b.inner_layout_ || a.outer_strides_ != b.outer_strides_ ||
      a.inner_strides_ != b.inner_strides_)
    return false;
  // When either side lacks a nested level, the two match only if both lack it; otherwise the
  // comparison recurses down both chains together.
  if (!a.inner_tiled_ || !b.inner_tiled_) return !a.inner_tiled_ && !b.inner_tiled_;
  return *a.inner_tiled_ == *b.inner_tiled_;
}

Status TiledLayout::check(const TiledLayout& level, uint32_t depth) {
  // Depths 0 through 7 pass, so a chain holds at most 8 levels. The test comes first, so a level
  // past the limit is refused before its parts are looked at.
  if (depth >= kMaxTiledNesting)
    return CoreError::InvalidLayout("tiled layout recursion depth " + std::to_string(depth) +
                                    " exceeds maximum of " + std::to_string(kMaxTiledNesting));
  const auto& shape = level.tile_shape_;
  // Every extent must be positive: a tile_shape of {4, 0} is refused, naming tile_shape[1].
  if (shape.empty()) return CoreError::InvalidLayout("tile_shape must not be empty");
  for (size_t i = 0; i < shape.size(); ++i)
    if (shape[i] == 0)
      return CoreError::InvalidLayout("tile_shape[" + std::to_string(i) + "] must be > 0, got 0");

  const uint8_t outer = level.outer_layout_;
  const uint8_t inner = level.inner_layout_;
  // Outer orderings stop at 0x03, so only the inner side may be tiled.
  if (outer < kRowMajorTag || outer > kStridedTag)
    return CoreError::InvalidLayout("outer_layout " + hex_byte(outer) +
                                    " is invalid: must be 0x01, 0x02, or 0x03");
  if (inner < kRowMajorTag || inner > kTiledTag)
    return CoreError::InvalidLayout("inner_layout " + hex_byte(inner) +
                                    " is invalid: must be 0x01, 0x02, 0x03, or 0x04");

  QLX_TRY(check_strides("outer", outer, level.outer_strides_, shape.size()));
  QLX_TRY(check_strides("inner", inner, level.inner_strides_, shape.size()));

  if (inner == kTiledTag) {
    if (!level.inner_tiled_)
      return CoreError::InvalidLayout(
          "inner_tiled must be present when inner_layout is 0x04 (tiled)");
    // This is checked before recursing, so the nested level's stride lists are then held to this
    // same rank by its own check_strides calls.
    if (level.inner_tiled_->tile_shape_.size() != shape.size())
      return CoreError::InvalidLayout(length_mismatch(
          "inner_tiled.tile_shape", level.inner_tiled_->tile_shape_.size(), shape.size()));
    // depth + 1 makes each nested level count towards the limit, whatever depth the chain was
    // started from.
    QLX_TRY(check(*level.inner_tiled_, depth + 1));
  } else if (level.inner_tiled_) {
    return CoreError::InvalidLayout("inner_tiled present but inner_layout is " + hex_byte(inner) +
                                    " (not tiled)");
  }
  return {};
}

Result<TiledLayout> TiledLayout::create(std::vector<uint64_t> tile_shape, uint8_t outer_layout,
                                        uint8_t inner_layout,
                                        std::optional<std::vector<int64_t>> outer_strides,
                                        std::optional<std::vector<int64_t>> inner_strides,
                                        std::unique_ptr<TiledLayout> inner_tiled) {
  return create_nested(std::move(tile_shape), outer_layout, inner_layout,
                       std::move(outer_strides), std::move(inner_strides), std::move(inner_tiled),
                       0);
}

Result<TiledLayout> TiledLayout::create_nested(std::vector<uint64_t> tile_shape,
                                               uint8_t outer_layout, uint8_t inner_layout,
                                               std::optional<std::vector<int64_t>> outer_strides,
                                               std::optional<std::vector<int64_t>> inner_strides,
                                               std::unique_ptr<TiledLayout> inner_tiled,
                                               uint32_t depth) {
  // Assemble first and check the assembled record: a refused record, with
  // every part it was given, is released when it goes out of scope.
  TiledLayout level;
  level.tile_shape_ = std::move(tile_shape);
  level.outer_layout_ = outer_layout;
  level.inner_layout_ = inner_layout;
  level.outer_strides_ = std::move(outer_strides);
  level.inner_strides_ = std::move(inner_strides);
  level.inner_tiled_ = std::move(inner_tiled);
  QLX_TRY(check(level, depth));
  return level;
}

Result<TiledLayout> TiledLayout::decode_payload(Cursor& cursor, uint32_t rank, uint32_t depth) {
  using layout_internal::read_list;
  // This is checked before anything is read, so with the caller starting at depth 0, a payload
  // nested past the limit stops at its ninth level without reading it.
  if (depth >= kMaxTiledNesting) return CoreError::SubpavingNestingTooDeep();
  // Every list at every level is read with the descriptor's rank, because the payload carries no
  // lengths of its own.
  QLX_ASSIGN_OR_RETURN(auto tile_shape, read_list<uint64_t>(cursor, rank));
  QLX_ASSIGN_OR_RETURN(uint8_t outer, cursor.read_u8());
  QLX_ASSIGN_OR_RETURN(uint8_t inner, cursor.read_u8());
  QLX_TRY(layout_internal::read_reserved(cursor, 2, "tiled._reserved"));

  std::optional<std::vector<int64_t>> outer_strides;
  std::optional<std::vector<int64_t>> inner_strides;
  std::unique_ptr<TiledLayout> inner_tiled;
  // Strides are read only when the tag says strided, matching what encode_payload writes. A nested
  // level takes the inner strides' place only for tag 0x04.
  if (outer == kStridedTag) {
    QLX_ASSIGN_OR_RETURN(outer_strides, read_list<int64_t>(cursor, rank));
  }
  if (inner == kStridedTag) {
    QLX_ASSIGN_OR_RETURN(inner_strides, read_list<int64_t>(cursor, rank));
  } else if (inner == kTiledTag) {
    QLX_ASSIGN_OR_RETURN(auto nested, decode_payload(cursor, rank, depth + 1));
    inner_tiled = std::make_unique<TiledLayout>(std::move(nested));
  }
  // The decoded level is checked as the head of its own chain at depth 0; the entry test above has
  // already bounded how deep the decoder recursed.
  return create_nested(std::move(tile_shape), outer, inner, std::move(outer_strides),
                       std::move(inner_strides), std::move(inner_tiled), 0);
}

Status TiledLayout::encode_payload(const TiledLayout& layout, ByteWriter& out, uint32_t depth) {
  // Kept so that the failure path can cut the buffer back to its length on entry.
  const size_t start = out.size();
  const TiledLayout* level = &layout;
  // Levels are written iteratively so that a failure deep in the chain can
  // drop everything this call appended.
  for (uint32_t d = depth;; ++d) {
    // With depth 6 and a three-level chain, d reaches 8 on the third level, so the two levels
    // already written are dropped and the error is returned.
    if (d >= kMaxTiledNesting) {
      out.buffer().resize(start);
      return CoreError::SubpavingNestingTooDeep();
    }
    for (uint64_t extent : level->tile_shape_) out.u64(extent);
    out.u8(level->outer_layout_);
    out.u8(level->inner_layout_);
    out.zeros(2);
    // Strides are written only when the tag and the list agree, and check makes the two agree for
    // every built layout.
    if (level->outer_layout_ == kStridedTag && level->outer_strides_)
      for (int64_t s : *level->outer_strides_) out.u64(static_cast<uint64_t>(s));
    if (level->inner_layout_ == kStridedTag && level->inner_strides_) {
      for (int64_t s : *level->inner_strides_) out.u64(static_cast<uint64_t>(s));
    } else if (level->inner_layout_ == kTiledTag && level->inner_tiled_) {
      // The loop descends instead of recursing, and the nested level's bytes follow directly after
      // this level's.
      level = level->inner_tiled_.get();
      continue;
    }
    return {};
  }
}

}  // namespace quilix
