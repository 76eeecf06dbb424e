#include "core/quantization/per_channel_affine.h"

#include <string>

#include "core/quantization/quantization_internal.h"
#include "core/quantization/scheme.h"

namespace quilix {

namespace {

constexpr uint8_t kFloat32Tag = 0x03;

Status check_scale_index(uint32_t scale_buffer_index) {
  if (scale_buffer_index == kNoBufferIndex)
    return CoreError::InvalidQuantization(
        "scale_buffer_index must not be 0xFFFFFFFF (reserved sentinel)");
  return {};
}

}  // namespace

Result<PerChannelAffine> PerChannelAffine::symmetric(uint32_t axis, uint32_t scale_buffer_index) {
  QLX_TRY(check_scale_index(scale_buffer_index));
  return PerChannelAffine(axis, scale_buffer_index, std::nullopt);
}

Result<PerChannelAffine> PerChannelAffine::asymmetric(uint32_t axis, uint32_t scale_buffer_index,
                                                      uint32_t zero_point_buffer_index) {
  QLX_TRY(check_scale_index(scale_buffer_index));
  if (zero_point_buffer_index == kNoBufferIndex)
    return CoreError::InvalidQuantization(
        "zero_point_buffer_index must not be 0xFFFFFFFF (reserved sentinel)");
  return PerChannelAffine(axis, scale_buffer_index, zero_point_buffer_index);
}

Result<PerChannelAffine> PerChannelAffine::decode_body(Cursor& in, uint16_t flags, size_t length) {
  if (length < kEncodedSize) return CoreError::QuantizationDescriptorTooShort(length, kEncodedSize);
  QLX_ASSIGN_OR_RETURN(const uint32_t axis, in.read_u32());
  QLX_ASSIGN_OR_RETURN(const uint32_t scale_index, in.read_u32());
  QLX_ASSIGN_OR_RETURN(const uint32_t zero_point_index, in.read_u32());
  QLX_ASSIGN_OR_RETURN(const uint8_t scale_type_tag, in.read_u8());
  QLX_ASSIGN_OR_RETURN(const auto reserved, in.read_bytes(3));

  if (flags > kQuantizationSymmetricFlag)
    return CoreError::ReservedQuantizationFlagsBits(flags, 0xFFFE);
  if (scale_index == kNoBufferIndex)
    return CoreError::InvalidQuantization("scale_buffer_index must not be 0xFFFFFFFF");
  if (scale_type_tag != kFloat32Tag)
    return CoreError::InvalidQuantization(
        "per-channel affine scale_type_tag must be 0x03 (float32) in v1, got 0x" +
        quant_internal::hex_byte(scale_type_tag));
  if (!quant_internal::all_zero(reserved))
    return CoreError::InvalidQuantization("per-channel affine reserved bytes [17..20] must be 0x00");
  const bool symmetric = (flags & kQuantizationSymmetricFlag) != 0;
  if (symmetric && zero_point_index != kNoBufferIndex)
    return CoreError::InvalidQuantization(
        "SYMMETRIC flag is set but zero_point_buffer_index is not 0xFFFFFFFF");
  if (!symmetric && zero_point_index == kNoBufferIndex)
    return CoreError::InvalidQuantization(
        "SYMMETRIC flag is not set but zero_point_buffer_index is 0xFFFFFFFF");
  return PerChannelAffine(axis, scale_index,
                          symmetric ? std::nullopt : std::optional<uint32_t>(zero_point_index));
}

void PerChannelAffine::encode(std::span<uint8_t> out) const {
  quant_internal::store_header(out, kTag, is_symmetric() ? kQuantizationSymmetricFlag : 0);
  quant_internal::store_u32(out, 4, axis_);
  quant_internal::store_u32(out, 8, scale_buffer_index_);
  quant_internal::store_u32(out, 12, zero_point_buffer_index_.value_or(kNoBufferIndex));
  out[16] = kFloat32Tag;
  out[17] = out[18] = out[19] = 0;
}

}  // namespace quilix
