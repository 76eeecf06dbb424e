// The shard section: where this tensor sits inside a larger parent tensor.
// The tensor's own shape is the shard's extent; the section carries no rank
// of its own (the descriptor header has it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/descriptor/cursor.h"
#include "core/result.h"

namespace quilix {

class Shard {
 public:
  // The two lists must have equal length; nothing else is checked here.
  static Result<Shard> create(std::vector<uint64_t> parent_shape,
                              std::vector<uint64_t> shard_offset);

  // Reads parent_shape then shard_offset, `rank` entries each.
  static Result<Shard> decode(Cursor& in, size_t rank);
  // Appends parent_shape then shard_offset.
  void encode(ByteWriter& out) const;

  // Every dimension must satisfy offset + extent <= parent extent, the sum
  // saturating at 2^64 - 1 (so a dynamic extent only fits a dynamic parent).
  Status check_bounds(std::span<const uint64_t> shape) const;

  const std::vector<uint64_t>& parent_shape() const { return parent_shape_; }
  const std::vector<uint64_t>& shard_offset() const { return shard_offset_; }
  size_t rank() const { return parent_shape_.size(); }
  size_t encoded_size() const { return 16 * rank(); }

  friend bool operator==(const Shard&, const Shard&) = default;

 private:
  Shard(std::vector<uint64_t> parent, std::vector<uint64_t> offset)
      : parent_shape_(std::move(parent)), shard_offset_(std::move(offset)) {}

  std::vector<uint64_t> parent_shape_;
  std::vector<uint64_t> shard_offset_;
};

}  // namespace quilix
