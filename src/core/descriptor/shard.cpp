#include "core/descriptor/shard.h"

#include <algorithm>
#include <string>

#include "core/descriptor/shape_math.h"

namespace quilix {

namespace {

// Reads `count` u64 values. Capacity grows only with the bytes actually
// present, so a forged rank cannot make us allocate; truncation is reported
// at the entry that does not fit.
Result<std::vector<uint64_t>> read_u64_list(Cursor& in, size_t count) {
  std::vector<uint64_t> out;
  out.reserve(std::min(count, in.remaining() / sizeof(uint64_t)));
  for (size_t i = 0; i < count; ++i) {
    QLX_ASSIGN_OR_RETURN(const uint64_t v, in.read_u64());
    out.push_back(v);
  }
  return out;
}

}  // namespace

Result<Shard> Shard::create(std::vector<uint64_t> parent_shape,
                            std::vector<uint64_t> shard_offset) {
  if (parent_shape.size() != shard_offset.size())
    return CoreError::InvalidShape("shard: parent_shape.len() (" +
                                   std::to_string(parent_shape.size()) +
                                   ") != shard_offset.len() (" +
                                   std::to_string(shard_offset.size()) + ")");
  return Shard(std::move(parent_shape), std::move(shard_offset));
}

Result<Shard> Shard::decode(Cursor& in, size_t rank) {
  QLX_ASSIGN_OR_RETURN(std::vector<uint64_t> parent, read_u64_list(in, rank));
  QLX_ASSIGN_OR_RETURN(std::vector<uint64_t> offset, read_u64_list(in, rank));
  return Shard(std::move(parent), std::move(offset));
}

void Shard::encode(ByteWriter& out) const {
  for (uint64_t v : parent_shape_) out.u64(v);
  for (uint64_t v : shard_offset_) out.u64(v);
}

Status Shard::check_bounds(std::span<const uint64_t> shape) const {
  // Callers compare the rank first; refuse a mismatch rather than read past
  // either list.
  if (shape.size() != rank())
    return CoreError::InvalidShape("shard.parent_shape.len() (" + std::to_string(rank()) +
                                   ") != shape.rank() (" + std::to_string(shape.size()) + ")");
  for (size_t d = 0; d < shape.size(); ++d) {
    if (saturating_add(shard_offset_[d], shape[d]) > parent_shape_[d])
      return CoreError::ShardOutOfBounds(d, shard_offset_[d], shape[d], parent_shape_[d]);
  }
  return {};
}

}  // namespace quilix
