// Narrowing a float64 to the 16-bit float formats, rounded to nearest with
// ties to even: float16 (IEEE binary16) and bfloat16 (the upper half of a
// float32). Both paths for float16, the processor's F16C conversion and the
// portable one, give the same bits for every input.
#pragma once

#include <cstdint>

namespace quilix {

// Portable conversions. Every bit of the float64 takes part in rounding, so
// a value just above a halfway point rounds away from it. NaN stays a quiet
// NaN with its sign and the upper bits of its payload; values beyond the
// largest finite value become infinity.
uint16_t f64_to_f16_bits(double x);
uint16_t f64_to_bf16_bits(double x);

// Whether the processor and the operating system let us use the F16C
// conversion instructions; asked once per process and then cached.
bool has_f16c();

// float32 -> float16 bits with the processor's conversion instruction, round
// to nearest even. Call only when has_f16c() is true.
uint16_t f32_to_f16_bits_f16c(float x);

// float64 -> float16 bits through the F16C instruction. The float64 is first
// narrowed to float32 rounding to odd, which keeps enough of the discarded
// bits for the second rounding to land where one rounding from float64
// would, so the result equals f64_to_f16_bits(x). Call only when has_f16c()
// is true.
uint16_t f64_to_f16_bits_f16c(double x);

}  // namespace quilix
