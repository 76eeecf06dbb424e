/*
 * MXFP's create, decode and encode all go through the shared block-scaled helpers, set up by one
 * rules table carrying MXFP's tag, encoded size and block-size bounds.
 */
#include "core/quantization/mxfp.h"

#include "core/quantization/quantization_internal.h"

namespace quilix {

namespace {

// The same table goes to create and to decode_body, so a built value and a decoded one meet the
// same limits.
constexpr quant_internal::BlockScaledRules kRules = {
    MXFP::kTag, MXFP::kEncodedSize, MXFP::kMinBlockSize, MXFP::kMaxBlockSize,
    "MXFP scale_buffer_index"};

}  // namespace

Result<MXFP> MXFP::create(uint32_t axis, uint32_t block_size, uint32_t scale_buffer_index) {
  QLX_TRY(quant_internal::check_block_scaled(kRules, block_size, scale_buffer_index));
  return MXFP(axis, block_size, scale_buffer_index);
}

Result<MXFP> MXFP::decode_body(Cursor& in, uint16_t flags, size_t length) {
  QLX_ASSIGN_OR_RETURN(const auto body,
                       quant_internal::decode_block_scaled(kRules, in, flags, length));
  // Reached only when decoding succeeded; a failure has already returned through the macro above.
  return MXFP(body.axis, body.block_size, body.scale_buffer_index);
}

void MXFP::encode(std::span<uint8_t> out) const {
  quant_internal::encode_block_scaled(out, kTag, {axis_, block_size_, scale_buffer_index_});
}

}  // namespace quilix
