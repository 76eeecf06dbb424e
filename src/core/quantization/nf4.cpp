/*
 * NF4's create, decode and encode hand their work to the shared block-scaled helpers through one
 * rules table, the same path MXFP takes.
 */
#include "core/quantization/nf4.h"

#include "core/quantization/quantization_internal.h"

namespace quilix {

namespace {

// The maximum-block-size entry is the largest uint32_t value, so only kMinBlockSize limits
// block_size.
constexpr quant_internal::BlockScaledRules kRules = {
    NF4::kTag, NF4::kEncodedSize, NF4::kMinBlockSize, 0xFFFFFFFF, "NF4 scale_buffer_index"};

}  // namespace

Result<NF4> NF4::create(uint32_t axis, uint32_t block_size, uint32_t scale_buffer_index) {
  QLX_TRY(quant_internal::check_block_scaled(kRules, block_size, scale_buffer_index));
  return NF4(axis, block_size, scale_buffer_index);
}

Result<NF4> NF4::decode_body(Cursor& in, uint16_t flags, size_t length) {
  QLX_ASSIGN_OR_RETURN(const auto body,
                       quant_internal::decode_block_scaled(kRules, in, flags, length));
  // Reached only when decoding succeeded; a failure has already returned through the macro above.
  return NF4(body.axis, body.block_size, body.scale_buffer_index);
}

void NF4::encode(std::span<uint8_t> out) const {
  quant_internal::encode_block_scaled(out, kTag, {axis_, block_size_, scale_buffer_index_});
}

}  // namespace quilix
