/*
 * Builds, checks, decodes and encodes the per-channel affine scheme, whose scale type is fixed at
 * float32. Its constructors refuse the "no buffer" sentinel for every index they take. decode_body
 * refuses the same indices with messages that lack the sentinel note, and encode writes the
 * 20-byte layout that decode_body reads.
 */
#include "core/quantization/per_channel_affine.h"

#include <string>

#include "core/hex.h"
#include "core/quantization/quantization_internal.h"
#include "core/quantization/scheme.h"

namespace quilix {

namespace {

// The only scale-type tag this scheme accepts on decode, and the one encode always writes.
constexpr uint8_t kFloat32Tag = 0x03;

}  // namespace

// Symmetric means no zero point; only the scale index needs checking.
Result<PerChannelAffine> PerChannelAffine::symmetric(uint32_t axis, uint32_t scale_buffer_index) {
  QLX_TRY(quant_internal::check_buffer_index(scale_buffer_index, "scale_buffer_index",
                                             quant_internal::kSentinelNote));
  return PerChannelAffine(axis, scale_buffer_index, std::nullopt);
}

Result<PerChannelAffine> PerChannelAffine::asymmetric(uint32_t axis, uint32_t scale_buffer_index,
                                                      uint32_t zero_point_buffer_index) {
  QLX_TRY(quant_internal::check_buffer_index(scale_buffer_index, "scale_buffer_index",
                                             quant_internal::kSentinelNote));
  QLX_TRY(quant_internal::check_buffer_index(zero_point_buffer_index, "zero_point_buffer_index",
                                             quant_internal::kSentinelNote));
  return PerChannelAffine(axis, scale_buffer_index, zero_point_buffer_index);
}

Result<PerChannelAffine> PerChannelAffine::decode_body(Cursor& in, uint16_t flags, size_t length) {
  QLX_TRY(quant_internal::check_length(length, kEncodedSize));
  QLX_ASSIGN_OR_RETURN(const uint32_t axis, in.read_u32());
  QLX_ASSIGN_OR_RETURN(const uint32_t scale_index, in.read_u32());
  QLX_ASSIGN_OR_RETURN(const uint32_t zero_point_index, in.read_u32());
  QLX_ASSIGN_OR_RETURN(const uint8_t scale_type_tag, in.read_u8());
  QLX_ASSIGN_OR_RETURN(const auto reserved, in.read_bytes(3));

  QLX_TRY(quant_internal::check_flags(flags, kQuantizationSymmetricFlag));
  // Same rule as the constructors, but without kSentinelNote, so the decode error text differs
  // from the constructor's.
  QLX_TRY(quant_internal::check_buffer_index(scale_index, "scale_buffer_index"));
  if (scale_type_tag != kFloat32Tag)
    return CoreError::InvalidQuantization(
        "per-channel affine scale_type_tag must be 0x03 (float32) in v1, got " +
        hex_byte(scale_type_tag));
  if (!quant_internal::all_zero(reserved))
    return CoreError::InvalidQuantization("per-channel affine reserved bytes [17..20] must be 0x00");
  QLX_ASSIGN_OR_RETURN(const auto zero_point,
                       quant_internal::zero_point_from_flags(flags, zero_point_index));
  // True only when a zero point is present and equals the sentinel. A clear flag with the sentinel
  // in the field would otherwise read as asymmetric with an absent buffer.
  if (zero_point == kNoBufferIndex)
    return CoreError::InvalidQuantization(
        "SYMMETRIC flag is not set but zero_point_buffer_index is 0xFFFFFFFF");
  return PerChannelAffine(axis, scale_index, zero_point);
}

// Layout: header at 0 to 3, axis at 4, scale index at 8, zero-point index at 12 (the sentinel when
// symmetric), the float32 tag at 16, and zeros at 17 to 19.
void PerChannelAffine::encode(std::span<uint8_t> out) const {
  quant_internal::store_header(out, kTag, is_symmetric() ? kQuantizationSymmetricFlag : 0);
  quant_internal::store_u32(out, 4, axis_);
  quant_internal::store_u32(out, 8, scale_buffer_index_);
  quant_internal::store_u32(out, 12, zero_point_buffer_index_.value_or(kNoBufferIndex));
  out[16] = kFloat32Tag;
  out[17] = out[18] = out[19] = 0;
}

}  // namespace quilix
