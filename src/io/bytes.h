// Bytes and byte ranges as the I/O layer passes them around, apart from any
// file: the interfaces and the memory sources and sinks use them without
// taking in the system's headers.
#pragma once

#include <cstdint>
#include <span>

namespace quilix::io {

using ConstBytes = std::span<const uint8_t>;

// Whether the `length` bytes at `offset` lie within the first `size`; no
// sum is formed, so hostile offsets and lengths cannot wrap it.
constexpr bool range_within(uint64_t offset, uint64_t length, uint64_t size) {
  return offset <= size && length <= size - offset;
}

}  // namespace quilix::io
