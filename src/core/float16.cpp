#include "core/float16.h"

#include <bit>
#include <cmath>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define QUILIX_X86 1
#endif

namespace quilix {
namespace {

// Narrows x to a 16-bit float of `exp_bits` exponent bits and `man_bits`
// fraction bits, rounding on the whole float64 significand.
uint16_t narrow(double x, int exp_bits, int man_bits) {
  const auto bits = std::bit_cast<uint64_t>(x);
  const auto sign = static_cast<uint16_t>((bits >> 48) & 0x8000);
  const int e = static_cast<int>((bits >> 52) & 0x7FF);
  const uint64_t frac = bits & ((uint64_t{1} << 52) - 1);
  const uint32_t max_e = (uint32_t{1} << exp_bits) - 1;
  const int drop = 52 - man_bits;  // fraction bits a normal result loses

  if (e == 0x7FF) {
    uint32_t r = (max_e << man_bits) | static_cast<uint32_t>(frac >> drop);
    if (frac != 0) r |= uint32_t{1} << (man_bits - 1);  // NaN stays a quiet NaN
    return static_cast<uint16_t>(sign | r);
  }
  if (e == 0) return sign;  // zero, or a float64 subnormal far below either format

  const int target_e = e - 1023 + (1 << (exp_bits - 1)) - 1;
  if (target_e >= static_cast<int>(max_e)) return static_cast<uint16_t>(sign | (max_e << man_bits));

  uint64_t significand = frac;
  int shift = drop;
  uint32_t base = 0;
  if (target_e >= 1) {
    base = static_cast<uint32_t>(target_e) << man_bits;
  } else {
    // Subnormal result: the implicit bit is kept and everything moves down.
    significand |= uint64_t{1} << 52;
    shift = drop + 1 - target_e;
    if (shift > 63) return sign;  // below half the smallest subnormal
  }
  const uint64_t kept = significand >> shift;
  const uint64_t rest = significand & ((uint64_t{1} << shift) - 1);
  const uint64_t half = uint64_t{1} << (shift - 1);
  // A carry out of the fraction moves into the exponent, up to infinity.
  uint32_t r = base + static_cast<uint32_t>(kept);
  if (rest > half || (rest == half && (kept & 1))) ++r;
  return static_cast<uint16_t>(sign | r);
}

#ifdef QUILIX_X86
bool detect_f16c() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  constexpr unsigned kOsXsave = 1u << 27, kAvx = 1u << 28, kF16c = 1u << 29;
  if ((c & (kOsXsave | kAvx | kF16c)) != (kOsXsave | kAvx | kF16c)) return false;
  // The instructions are VEX-encoded: the operating system must save the
  // vector state they touch, or they fault.
  unsigned lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (lo & 6u) == 6u;
}

__attribute__((target("f16c"))) uint16_t convert_f16c(float x) {
  return static_cast<uint16_t>(_cvtss_sh(x, _MM_FROUND_TO_NEAREST_INT));
}
#endif

}  // namespace

uint16_t f64_to_f16_bits(double x) { return narrow(x, 5, 10); }
uint16_t f64_to_bf16_bits(double x) { return narrow(x, 8, 7); }

bool has_f16c() {
#ifdef QUILIX_X86
  static const bool present = detect_f16c();
  return present;
#else
  return false;
#endif
}

uint16_t f32_to_f16_bits_f16c(float x) {
#ifdef QUILIX_X86
  return convert_f16c(x);
#else
  return f64_to_f16_bits(x);
#endif
}

uint16_t f64_to_f16_bits_f16c(double x) {
  float f = static_cast<float>(x);
  if (static_cast<double>(f) != x && !std::isnan(x)) {
    // Round to odd: truncate toward zero, then set the lowest bit, which
    // remembers that something was cut off.
    auto b = std::bit_cast<uint32_t>(f);
    if (std::fabs(static_cast<double>(f)) > std::fabs(x)) --b;
    f = std::bit_cast<float>(b | 1u);
  }
  return f32_to_f16_bits_f16c(f);
}

}  // namespace quilix
