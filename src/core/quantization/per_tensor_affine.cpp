/*
 * Builds, checks, decodes and encodes the per-tensor affine scheme, which holds its scale and zero
 * point inline rather than in buffers. create and decode_body share check_scale, so both refuse
 * the same scales with the same message. encode writes the 32-bit patterns of the float and the
 * signed zero point, and decode_body reinterprets those patterns back.
 */
#include "core/quantization/per_tensor_affine.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <string>

#include "core/quantization/quantization_internal.h"
#include "core/quantization/scheme.h"

namespace quilix {

namespace {

// Shortest text that reads back as the same float ("0.02", "inf", "-0",
// "1e-45"), so the message names the exact rejected value.
std::string float_text(float v) {
  char buf[64];
  // 64 bytes is far more than any float's shortest form needs. A failure still yields "?" rather
  // than a partial text.
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  if (ec != std::errc()) return "?";
  return std::string(buf, end);
}

}  // namespace

Status PerTensorAffine::check_scale(float scale) {
  // Both +0 and -0 compare equal to 0.0f, and NaN and the infinities fail isfinite, so all of
  // these are refused.
  if (scale == 0.0f || !std::isfinite(scale))
    return CoreError::InvalidQuantization(
        "per-tensor affine scale must be finite and non-zero, got " + float_text(scale));
  return {};
}

Result<PerTensorAffine> PerTensorAffine::create(float scale, int32_t zero_point) {
  QLX_TRY(check_scale(scale));
  return PerTensorAffine(scale, zero_point);
}

Result<PerTensorAffine> PerTensorAffine::decode_body(Cursor& in, uint16_t flags, size_t length) {
  QLX_TRY(quant_internal::check_length(length, kEncodedSize));
  QLX_ASSIGN_OR_RETURN(const uint32_t scale_bits, in.read_u32());
  QLX_ASSIGN_OR_RETURN(const uint32_t zero_point_bits, in.read_u32());
  QLX_ASSIGN_OR_RETURN(const auto reserved, in.read_bytes(4));
  // This scheme defines no flag bits, so any set bit is refused.
  QLX_TRY(quant_internal::check_flags(flags, 0));
  if (!quant_internal::all_zero(reserved))
    return CoreError::InvalidQuantization("per-tensor affine reserved bytes [12..16] must be 0x00");
  // Reinterprets the stored bit pattern; it is not a numeric conversion. NaN patterns therefore
  // reach check_scale and are refused there.
  const float scale = std::bit_cast<float>(scale_bits);
  QLX_TRY(check_scale(scale));
  // Two's-complement reinterpretation. For example, 0xFFFFFFFF reads as -1, and encode writes -1
  // back as 0xFFFFFFFF.
  return PerTensorAffine(scale, static_cast<int32_t>(zero_point_bits));
}

void PerTensorAffine::encode(std::span<uint8_t> out) const {
  quant_internal::store_header(out, kTag, 0);
  quant_internal::store_u32(out, 4, std::bit_cast<uint32_t>(scale_));
  quant_internal::store_u32(out, 8, static_cast<uint32_t>(zero_point_));
  // Reserved bytes 12 to 15, which decode_body requires to be zero.
  quant_internal::store_u32(out, 12, 0);
}

}  // namespace quilix
