/*
 * Builds, checks, decodes and encodes the per-block affine scheme, whose scale type may be
 * float16, bfloat16 or float32. The factories symmetric and asymmetric both pass through make,
 * which applies the block-size and scale-type rules that decode_body also applies to bytes read
 * from a section. encode writes the same 24-byte layout that decode_body reads, so a value read
 * back compares equal to the one written.
 */
#include "core/quantization/per_block_affine.h"

#include <string>

#include "core/hex.h"
#include "core/quantization/quantization_internal.h"
#include "core/quantization/scheme.h"

namespace quilix {

namespace {

// Accepts exactly the three float kinds that encode can turn into the tags 0x01 to 0x03, which
// decode_body accepts.
bool is_scale_type(ElementType t) {
  return t == ElementType(ElementKind::Float16) || t == ElementType(ElementKind::BFloat16) ||
         t == ElementType(ElementKind::Float32);
}

}  // namespace

// Sentinel indices are allowed here: the decoder keeps any scale index, and
// with the flag clear any zero-point index, so every value made here reads
// back unchanged; the buffer check refuses them before a tensor holds them.
Result<PerBlockAffine> PerBlockAffine::make(uint32_t axis, uint32_t block_size, uint32_t scale,
                                            std::optional<uint32_t> zero_point,
                                            ElementType scale_type) {
  // Power of two, at least kMinBlockSize (2), with no upper bound. For example, 6 fails as not a
  // power of two and 16 passes.
  QLX_TRY(quant_internal::check_block_size(kTag, block_size, kMinBlockSize, 0xFFFFFFFF));
  if (!is_scale_type(scale_type))
    return CoreError::InvalidQuantization(
        "per-block affine scale_type must be Float16, BFloat16, or Float32, got " +
        scale_type.debug_string());
  return PerBlockAffine(axis, block_size, scale, zero_point, scale_type);
}

Result<PerBlockAffine> PerBlockAffine::symmetric(uint32_t axis, uint32_t block_size,
                                                 uint32_t scale_buffer_index,
                                                 ElementType scale_type) {
  return make(axis, block_size, scale_buffer_index, std::nullopt, scale_type);
}

Result<PerBlockAffine> PerBlockAffine::asymmetric(uint32_t axis, uint32_t block_size,
                                                  uint32_t scale_buffer_index,
                                                  uint32_t zero_point_buffer_index,
                                                  ElementType scale_type) {
  return make(axis, block_size, scale_buffer_index, zero_point_buffer_index, scale_type);
}

// Every field is read before any rule is checked. check_length has already ensured the section
// covers all 24 bytes, and the first failing rule in the order below is the error reported.
Result<PerBlockAffine> PerBlockAffine::decode_body(Cursor& in, uint16_t flags, size_t length) {
  QLX_TRY(quant_internal::check_length(length, kEncodedSize));
  QLX_ASSIGN_OR_RETURN(const uint32_t axis, in.read_u32());
  QLX_ASSIGN_OR_RETURN(const uint32_t block_size, in.read_u32());
  QLX_ASSIGN_OR_RETURN(const uint32_t scale_index, in.read_u32());
  QLX_ASSIGN_OR_RETURN(const uint32_t zero_point_index, in.read_u32());
  QLX_ASSIGN_OR_RETURN(const uint8_t scale_type_tag, in.read_u8());
  QLX_ASSIGN_OR_RETURN(const auto reserved, in.read_bytes(3));

  // Only the SYMMETRIC bit may be set; any other flag bit is refused.
  QLX_TRY(quant_internal::check_flags(flags, kQuantizationSymmetricFlag));
  QLX_TRY(quant_internal::check_block_size(kTag, block_size, kMinBlockSize, 0xFFFFFFFF));
  // Tag 0 and tags above 3 are refused here with this scheme's own message, before the tag reaches
  // ElementType::from_tag.
  if (scale_type_tag == 0 || scale_type_tag > 3)
    return CoreError::InvalidQuantization(
        "per-block affine scale_type_tag must be 0x01, 0x02, or 0x03, got " +
        hex_byte(scale_type_tag));
  if (!quant_internal::all_zero(reserved))
    return CoreError::InvalidQuantization("per-block affine reserved bytes [21..24] must be 0x00");
  // With SYMMETRIC set, the field must hold the sentinel and the zero point is absent. With it
  // clear, the field is kept as read, even if it is the sentinel.
  QLX_ASSIGN_OR_RETURN(const auto zero_point,
                       quant_internal::zero_point_from_flags(flags, zero_point_index));
  // Tags 0x01-0x03 are the element-type tags of the three scale types.
  QLX_ASSIGN_OR_RETURN(const ElementType scale_type, ElementType::from_tag(scale_type_tag));
  return PerBlockAffine(axis, block_size, scale_index, zero_point, scale_type);
}

// Layout: header at 0 to 3, axis at 4, block size at 8, scale index at 12, zero-point index at 16
// (the sentinel when symmetric), scale tag at 20, and zeros at 21 to 23. That makes 24 bytes,
// which is kEncodedSize.
void PerBlockAffine::encode(std::span<uint8_t> out) const {
  quant_internal::store_header(out, kTag, is_symmetric() ? kQuantizationSymmetricFlag : 0);
  quant_internal::store_u32(out, 4, axis_);
  quant_internal::store_u32(out, 8, block_size_);
  quant_internal::store_u32(out, 12, scale_buffer_index_);
  quant_internal::store_u32(out, 16, zero_point_buffer_index_.value_or(kNoBufferIndex));
  out[20] = scale_type_.to_tag();
  out[21] = out[22] = out[23] = 0;
}

}  // namespace quilix
