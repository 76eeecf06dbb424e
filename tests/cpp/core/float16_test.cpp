#include "core/float16.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace quilix {
namespace {

using Narrow = uint16_t (*)(double);

// The value of a finite float16 pattern, built from its fields.
double f16_value(uint16_t h) {
  const int e = (h >> 10) & 0x1F;
  const int m = h & 0x3FF;
  const double magnitude = e == 0 ? std::ldexp(m, -24) : std::ldexp(1024 + m, e - 25);
  return (h & 0x8000) ? -magnitude : magnitude;
}

double bf16_value(uint16_t h) {
  return static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(h) << 16));
}

// Every finite pattern comes back from its own value, and between each pair
// of neighbours the midpoint goes to the even one while the doubles just
// beside it (differing only in the lowest bit of the significand) go to the
// nearer one. `top` is the largest finite positive pattern; half a step
// above it is where infinity begins.
void check_rounding(Narrow narrow, double (*value)(uint16_t), uint16_t top, uint16_t inf) {
  for (uint32_t sign : {0u, 0x8000u}) {
    for (uint32_t h = 0; h < top; ++h) {
      const auto lo = static_cast<uint16_t>(sign | h);
      const auto hi = static_cast<uint16_t>(sign | (h + 1));
      const double a = value(lo);
      const double b = value(hi);
      ASSERT_EQ(narrow(a), lo) << a;
      const double mid = a / 2 + b / 2;
      ASSERT_EQ(narrow(mid), (h & 1) ? hi : lo) << mid;
      ASSERT_EQ(narrow(std::nextafter(mid, b)), hi) << mid;
      ASSERT_EQ(narrow(std::nextafter(mid, a)), lo) << mid;
    }
    const auto last = static_cast<uint16_t>(sign | top);
    const auto infinity = static_cast<uint16_t>(sign | inf);
    const double a = value(last);
    const double edge = a + (a - value(static_cast<uint16_t>(last - 1))) / 2;
    EXPECT_EQ(narrow(a), last);
    EXPECT_EQ(narrow(edge), infinity);  // a tie, and the top pattern is odd
    EXPECT_EQ(narrow(std::nextafter(edge, 0.0)), last);
    EXPECT_EQ(narrow(std::nextafter(edge, 2 * edge)), infinity);
  }
  const double big = std::numeric_limits<double>::max();
  EXPECT_EQ(narrow(big), inf);
  EXPECT_EQ(narrow(-big), inf | 0x8000);
  EXPECT_EQ(narrow(HUGE_VAL), inf);
  EXPECT_EQ(narrow(-HUGE_VAL), inf | 0x8000);
  EXPECT_EQ(narrow(-0.0), 0x8000);
  EXPECT_EQ(narrow(std::numeric_limits<double>::denorm_min()), 0x0000);
  EXPECT_EQ(narrow(-std::numeric_limits<double>::denorm_min()), 0x8000);
}

TEST(Float16, SoftwareRoundsToNearestEvenOnEveryBit) {
  check_rounding(&f64_to_f16_bits, &f16_value, 0x7BFF, 0x7C00);
}

TEST(Float16, F16cPathMatchesEveryBitOfTheSoftwarePath) {
  if (!has_f16c()) GTEST_SKIP() << "no F16C on this processor";
  check_rounding(&f64_to_f16_bits_f16c, &f16_value, 0x7BFF, 0x7C00);
  std::mt19937_64 random(13);
  for (int i = 0; i < 1000000; ++i) {
    // Random patterns around the float16 range, where all the work is.
    uint64_t bits = random();
    const uint64_t exponent = 1023 - 30 + (bits >> 58);  // 2^-30 .. 2^33
    bits = (bits & 0x800FFFFFFFFFFFFFull) | (exponent << 52);
    const double x = std::bit_cast<double>(bits);
    ASSERT_EQ(f64_to_f16_bits_f16c(x), f64_to_f16_bits(x)) << x;
  }
  EXPECT_EQ(f32_to_f16_bits_f16c(1.0f), 0x3C00);
}

TEST(BFloat16, RoundsToNearestEvenOnEveryBit) {
  check_rounding(&f64_to_bf16_bits, &bf16_value, 0x7F7F, 0x7F80);
}

struct NanCase {
  uint64_t bits;
  uint16_t f16;
  uint16_t bf16;
};

TEST(Float16, NaNStaysAQuietNaNWithSignAndUpperPayload) {
  const NanCase cases[] = {
      {0x7FF8000000000000ull, 0x7E00, 0x7FC0},  // the default quiet NaN
      {0xFFF8000000000000ull, 0xFE00, 0xFFC0},  // negative
      {0x7FF0000000000001ull, 0x7E00, 0x7FC0},  // signalling, payload only in the low bits
      {0x7FF4000000000000ull, 0x7F00, 0x7FE0},  // signalling, payload in the top bits
      {0x7FFFFFFFFFFFFFFFull, 0x7FFF, 0x7FFF},
  };
  for (const auto& c : cases) {
    const double x = std::bit_cast<double>(c.bits);
    EXPECT_EQ(f64_to_f16_bits(x), c.f16) << std::hex << c.bits;
    EXPECT_EQ(f64_to_bf16_bits(x), c.bf16) << std::hex << c.bits;
    if (has_f16c()) {
      // The processor keeps the same upper payload bits on its way
      // through float32.
      EXPECT_EQ(f64_to_f16_bits_f16c(x), c.f16) << std::hex << c.bits;
    }
  }
}

}  // namespace
}  // namespace quilix
