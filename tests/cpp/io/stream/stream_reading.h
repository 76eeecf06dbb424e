// Reading a whole stream and recording how it ended, and a source that
// delivers its bytes a few at a time: shared by the stream tests and the
// stream fuzz target, so it needs nothing but the library.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "io/stream/reader.h"

namespace quilix::io::stream_test {

// Delivers at most `step` bytes per read and never says how much is left,
// as a pipe or a socket would.
class TrickleSource final : public ByteSource {
 public:
  TrickleSource(std::vector<uint8_t> bytes, size_t step) : bytes_(std::move(bytes)), step_(step) {}
  Result<size_t, IoError> read(std::span<uint8_t> dest) override {
    const size_t n = std::min({dest.size(), step_, bytes_.size() - position_});
    if (n > 0) std::memcpy(dest.data(), bytes_.data() + position_, n);
    position_ += n;
    return n;
  }
  size_t position() const { return position_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t step_;
  size_t position_ = 0;
};

// How reading a whole stream went: the items, and the error that stopped it
// (none for the clean end).
struct Outcome {
  std::vector<ContainerItem> items;
  std::optional<ContainerError> error;
};

inline Outcome read_all(std::unique_ptr<ByteSource> source, FrameReaderLimits limits = {}) {
  FrameReader reader(std::move(source), limits);
  Outcome out;
  for (;;) {
    auto next = reader.next_item();
    if (!next.ok()) {
      out.error = std::move(next).error();
      return out;
    }
    if (!next->has_value()) return out;
    out.items.push_back(std::move(**next));
  }
}

}  // namespace quilix::io::stream_test
