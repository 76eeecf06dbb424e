// Tiled layouts: an outer ordering of fixed-shape tiles and an inner ordering
// of the elements within a tile, where the inner ordering may itself be tiled.
// Every TiledLayout that exists has passed the constructor's checks, so a
// value always encodes to a payload that decodes back to an equal value.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/descriptor/cursor.h"
#include "core/result.h"

namespace quilix {

// Levels a tiled chain may have, outermost at depth 0. One limit for the
// constructor, the payload decoder and the payload encoder.
inline constexpr uint32_t kMaxTiledNesting = 8;

class TiledLayout {
 public:
  // Checks the parts and builds the record; create_nested at depth 0.
  static Result<TiledLayout> create(std::vector<uint64_t> tile_shape, uint8_t outer_layout,
                                    uint8_t inner_layout,
                                    std::optional<std::vector<int64_t>> outer_strides,
                                    std::optional<std::vector<int64_t>> inner_strides,
                                    std::unique_ptr<TiledLayout> inner_tiled);
  // The same as create, for a level that sits at `depth` in a chain. The
  // whole inner chain is checked again from depth + 1, so an already built
  // inner layout still counts towards the limit.
  static Result<TiledLayout> create_nested(std::vector<uint64_t> tile_shape, uint8_t outer_layout,
                                           uint8_t inner_layout,
                                           std::optional<std::vector<int64_t>> outer_strides,
                                           std::optional<std::vector<int64_t>> inner_strides,
                                           std::unique_ptr<TiledLayout> inner_tiled,
                                           uint32_t depth);

  // Reads one level (and the levels inside it) of `rank` entries per list.
  static Result<TiledLayout> decode_payload(Cursor& cursor, uint32_t rank, uint32_t depth);
  // Appends the payload of `layout` at `depth`; on failure `out` is left as
  // it was.
  static Status encode_payload(const TiledLayout& layout, ByteWriter& out, uint32_t depth);

  TiledLayout(const TiledLayout& other);
  TiledLayout& operator=(const TiledLayout& other);
  TiledLayout(TiledLayout&&) noexcept = default;
  TiledLayout& operator=(TiledLayout&&) noexcept = default;
  ~TiledLayout() = default;

  const std::vector<uint64_t>& tile_shape() const { return tile_shape_; }
  uint8_t outer_layout() const { return outer_layout_; }
  uint8_t inner_layout() const { return inner_layout_; }
  const std::optional<std::vector<int64_t>>& outer_strides() const { return outer_strides_; }
  const std::optional<std::vector<int64_t>>& inner_strides() const { return inner_strides_; }
  // The nested level, or nullptr when inner_layout is not tiled.
  const TiledLayout* inner_tiled() const { return inner_tiled_.get(); }

  friend bool operator==(const TiledLayout& a, const TiledLayout& b);

 private:
  TiledLayout() = default;
  static Status check(const TiledLayout& level, uint32_t depth);

  std::vector<uint64_t> tile_shape_;
  uint8_t outer_layout_ = 0;
  uint8_t inner_layout_ = 0;
  std::optional<std::vector<int64_t>> outer_strides_;
  std::optional<std::vector<int64_t>> inner_strides_;
  std::unique_ptr<TiledLayout> inner_tiled_;
};

}  // namespace quilix
