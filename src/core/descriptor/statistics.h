// The statistics section: precomputed facts about a tensor's values. Fields
// whose computed_mask bit is clear are carried through unchanged but mean
// nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/descriptor/cursor.h"
#include "core/result.h"

namespace quilix {

struct Statistics {
  static constexpr size_t kEncodedSize = 72;

  // computed_mask bits.
  static constexpr uint32_t kNnz = 0x01;
  static constexpr uint32_t kSparsityRatio = 0x02;
  static constexpr uint32_t kRange = 0x04;     // value_min, value_max, value_abs_max
  static constexpr uint32_t kMoments = 0x08;   // value_mean, value_stddev
  static constexpr uint32_t kNmPattern = 0x10; // nm_n, nm_m
  static constexpr uint32_t kNonFinite = 0x20; // has_nan, has_inf
  static constexpr uint32_t kKnownMask = 0x3F;

  uint32_t computed_mask = 0;
  uint64_t nnz = 0;
  double sparsity_ratio = 0.0;
  double value_min = 0.0;
  double value_max = 0.0;
  double value_abs_max = 0.0;
  double value_mean = 0.0;
  double value_stddev = 0.0;
  uint8_t nm_n = 0;
  uint8_t nm_m = 0;
  bool has_nan = false;
  bool has_inf = false;

  // Reads all 72 bytes, then checks the mask and both reserved words.
  static Result<Statistics> decode(Cursor& in);
  // Appends the 72 bytes: reserved words zero, flags as 0 or 1.
  void encode(ByteWriter& out) const;

  // Floats compare by bit pattern, so a record holding NaN (or -0.0) equals
  // its own decoded copy.
  friend bool operator==(const Statistics& a, const Statistics& b);
};

}  // namespace quilix
