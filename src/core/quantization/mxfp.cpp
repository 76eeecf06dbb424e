#include "core/quantization/mxfp.h"

#include "core/quantization/quantization_internal.h"
#include "core/quantization/scheme.h"

namespace quilix {

Result<MXFP> MXFP::create(uint32_t axis, uint32_t block_size, uint32_t scale_buffer_index) {
  QLX_TRY(quant_internal::check_block_size(kTag, block_size, kMinBlockSize, kMaxBlockSize));
  if (scale_buffer_index == kNoBufferIndex)
    return CoreError::InvalidQuantization(
        "MXFP scale_buffer_index must not be 0xFFFFFFFF (reserved sentinel)");
  return MXFP(axis, block_size, scale_buffer_index);
}

Result<MXFP> MXFP::decode_body(Cursor& in, uint16_t flags, size_t length) {
  if (length < kEncodedSize) return CoreError::QuantizationDescriptorTooShort(length, kEncodedSize);
  QLX_ASSIGN_OR_RETURN(const uint32_t axis, in.read_u32());
  QLX_ASSIGN_OR_RETURN(const uint32_t block_size, in.read_u32());
  QLX_ASSIGN_OR_RETURN(const uint32_t scale_index, in.read_u32());
  if (flags != 0) return CoreError::ReservedQuantizationFlagsBits(flags, 0xFFFF);
  QLX_TRY(quant_internal::check_block_size(kTag, block_size, kMinBlockSize, kMaxBlockSize));
  if (scale_index == kNoBufferIndex)
    return CoreError::InvalidQuantization("MXFP scale_buffer_index must not be 0xFFFFFFFF");
  return MXFP(axis, block_size, scale_index);
}

void MXFP::encode(std::span<uint8_t> out) const {
  quant_internal::store_header(out, kTag, 0);
  quant_internal::store_u32(out, 4, axis_);
  quant_internal::store_u32(out, 8, block_size_);
  quant_internal::store_u32(out, 12, scale_buffer_index_);
}

}  // namespace quilix
