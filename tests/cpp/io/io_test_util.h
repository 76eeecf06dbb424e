// What the I/O tests share.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "../core/result_test_util.h"
#include "io/write_sink.h"

namespace quilix::io::test_support {

using quilix::test_support::must;

// Memory that fills up once, as a disk does: the write that reaches `cut`
// bytes takes what fits before it and fails with ENOSPC; room freed, later
// writes are taken again. A writer that went on after the failure would
// leave the cut-off bytes followed by more.
class CutSink final : public WriteSink {
 public:
  explicit CutSink(size_t cut) : cut_(cut) {}

  Result<void, IoError> write_all(std::span<const ConstBytes> parts) override {
    for (const ConstBytes part : parts) {
      const size_t n = cut_taken_ ? part.size() : std::min(part.size(), cut_ - bytes_.size());
      bytes_.insert(bytes_.end(), part.begin(), part.begin() + static_cast<std::ptrdiff_t>(n));
      if (n < part.size()) {
        cut_taken_ = true;
        return IoError::from_errno(ENOSPC, "write", "cut.qlx");
      }
    }
    return {};
  }
  Result<void, IoError> flush() override { return {}; }
  Result<void, IoError> close() override { return {}; }

  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  size_t cut_;
  bool cut_taken_ = false;
  std::vector<uint8_t> bytes_;
};

// How many of this process's descriptors are open on files in `dir`,
// removed ones included.
inline size_t descriptors_open_in(const std::string& dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string at = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && at.rfind(dir + "/", 0) == 0) ++n;
  }
  return n;
}

}  // namespace quilix::io::test_support
