// Helpers shared by the stream tests: frames built by hand from descriptor
// wire bytes, an in-memory writer, sources that deliver their bytes in small
// pieces, and a reader loop that records how a stream ended.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <utility>
#include <vector>

#include "../io_test_util.h"
#include "../../core/descriptor_test_util.h"
#include "io/stream/reader.h"
#include "io/sink.h"
#include "io/stream/source.h"
#include "io/stream/writer.h"
#include "stream_reading.h"

namespace quilix::io {
// Failures print as their messages.
inline void PrintTo(const ContainerError& e, std::ostream* os) { *os << e.message(); }
}  // namespace quilix::io

namespace quilix::io::stream_test {

using testing::Bytes;
using testing::put_le;
using testing::row;
using testing::Wire;

using test_support::must;

inline Bytes pattern(size_t n, uint8_t seed = 1) {
  Bytes v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 131u) >> 3) ^ seed;
  return v;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A composite head on the wire: float32 of `shape`, the composite layout
// with `rule` (0x03 group) and `members`, no buffers.
inline Bytes head_wire(uint32_t members, uint8_t rule = 0x03, std::vector<uint64_t> shape = {4}) {
  Wire w;
  w.layout_tag = 0x0B;
  w.shape = std::move(shape);
  w.payload = {rule, 0x00, 0x00, 0x00};
  put_le(w.payload, members, 4);
  w.rows = {};
  return w.build();
}

inline TensorDescriptor decoded(const Bytes& wire) {
  return must(TensorDescriptor::decode(wire));
}

// Writes with a FrameWriter into memory and returns the stream.
template <class F>
Bytes write_stream(F&& write, bool cross_machine = false) {
  auto buffer = std::make_shared<SharedStreamBuffer>();
  FrameWriter writer(std::make_unique<MemorySink>(buffer), cross_machine);
  write(writer);
  must(std::move(writer).finish());
  return must(buffer->contents());
}

inline std::vector<std::span<const uint8_t>> spans(const std::vector<Bytes>& buffers) {
  return {buffers.begin(), buffers.end()};
}

inline std::unique_ptr<ByteSource> whole(const Bytes& bytes) {
  return std::make_unique<BytesSource>(BytesSource::owning(bytes));
}
inline std::unique_ptr<ByteSource> trickle(const Bytes& bytes, size_t step = 1) {
  return std::make_unique<TrickleSource>(bytes, step);
}

inline Bytes block_bytes(const AlignedBlock& block) {
  return Bytes(block.data(), block.data() + block.size());
}

}  // namespace quilix::io::stream_test
