/*
 * Checks, builds, reads and writes the 20-byte extension-type section, and sizes buffers of
 * extension elements. Both create() and decode() run check_packing, which compares the given
 * packing factor with packing_factor_for(bit_width). create() then applies the float and integer
 * field rules. decode() applies only the packing and reserved-byte rules. encode() writes the
 * fields in the same order decode() reads them.
 */
#include "core/descriptor/ext_type.h"

namespace quilix {

// A width of 0, 3, 5, 6 or 7 falls to the default and gets 0, which check_packing refuses; 12 gets
// 1.
uint8_t ExtensionType::packing_factor_for(uint32_t bit_width) {
  switch (bit_width) {
    case 1: return 8;
    case 2: return 4;
    case 4: return 2;
    default: return bit_width >= 8 ? 1 : 0;
  }
}

Status ExtensionType::check_packing(uint32_t bit_width, uint8_t packing_factor) {
  const uint8_t required = packing_factor_for(bit_width);
  // For example, bit_width 4 with packing_factor 1 fails because 2 is required, and bit_width 6
  // fails whatever the factor.
  if (required == 0 || packing_factor != required)
    return CoreError::ExtensionTypePackingInvalid(packing_factor, bit_width);
  return {};
}

Result<ExtensionType> ExtensionType::create(uint32_t bit_width, uint8_t packing_factor,
                                            bool is_float, bool is_signed, uint8_t sign_bits,
                                            uint8_t exponent_bits, uint8_t mantissa_bits,
                                            uint32_t exponent_bias, bool has_nan, bool has_inf) {
  QLX_TRY(check_packing(bit_width, packing_factor));
  if (sign_bits >= 2) return CoreError::ExtensionTypeFieldInvalid("sign_bits must be 0 or 1");
  if (is_float && is_signed)
    return CoreError::ExtensionTypeFieldInvalid(
        "is_signed must be false for float types; a float's sign is carried by sign_bits");
  // An integer type must leave every float-layout field at zero.
  if (!is_float && (sign_bits != 0 || exponent_bits != 0 || mantissa_bits != 0 || exponent_bias != 0))
    return CoreError::ExtensionTypeFieldInvalid(
        "sign_bits, exponent_bits, mantissa_bits and exponent_bias must be 0 for integer types");
  ExtensionType t;
  t.bit_width_ = bit_width;
  t.packing_factor_ = packing_factor;
  t.is_float_ = is_float;
  t.is_signed_ = is_signed;
  t.sign_bits_ = sign_bits;
  t.exponent_bits_ = exponent_bits;
  t.mantissa_bits_ = mantissa_bits;
  t.exponent_bias_ = exponent_bias;
  t.has_nan_ = has_nan;
  t.has_inf_ = has_inf;
  return t;
}

Result<ExtensionType> ExtensionType::decode(Cursor& in) {
  // Fields are read into the record directly; the booleans are kept as raw bytes until the checks
  // pass.
  ExtensionType t;
  QLX_ASSIGN_OR_RETURN(t.bit_width_, in.read_u32());
  QLX_ASSIGN_OR_RETURN(t.packing_factor_, in.read_u8());
  QLX_ASSIGN_OR_RETURN(const uint8_t is_float, in.read_u8());
  QLX_ASSIGN_OR_RETURN(const uint8_t is_signed, in.read_u8());
  QLX_ASSIGN_OR_RETURN(t.sign_bits_, in.read_u8());
  QLX_ASSIGN_OR_RETURN(t.exponent_bits_, in.read_u8());
  QLX_ASSIGN_OR_RETURN(t.mantissa_bits_, in.read_u8());
  QLX_ASSIGN_OR_RETURN(const uint16_t reserved, in.read_u16());
  QLX_ASSIGN_OR_RETURN(t.exponent_bias_, in.read_u32());
  QLX_ASSIGN_OR_RETURN(const uint8_t has_nan, in.read_u8());
  QLX_ASSIGN_OR_RETURN(const uint8_t has_inf, in.read_u8());
  QLX_ASSIGN_OR_RETURN(const uint16_t reserved2, in.read_u16());

  // The checks run only after all 20 bytes are read.
  QLX_TRY(check_packing(t.bit_width_, t.packing_factor_));
  if (reserved != 0) return CoreError::ReservedBytesNonZero("ext_type._reserved");
  if (reserved2 != 0) return CoreError::ReservedBytesNonZero("ext_type._reserved2");
  // Any nonzero byte reads as true, so encoding this again writes 1 where the input may have held
  // another nonzero value.
  t.is_float_ = is_float != 0;
  t.is_signed_ = is_signed != 0;
  t.has_nan_ = has_nan != 0;
  t.has_inf_ = has_inf != 0;
  return t;
}

void ExtensionType::encode(ByteWriter& out) const {
  out.u32(bit_width_);
  out.u8(packing_factor_);
  out.u8(is_float_ ? 1 : 0);
  out.u8(is_signed_ ? 1 : 0);
  out.u8(sign_bits_);
  out.u8(exponent_bits_);
  out.u8(mantissa_bits_);
  out.u16(0);
  out.u32(exponent_bias_);
  out.u8(has_nan_ ? 1 : 0);
  out.u8(has_inf_ ? 1 : 0);
  out.u16(0);
}

// For example, 13 elements of 12 bits give q = 1 and r = 5, so whole = 12 and (60 + 7) / 8 = 8,
// for a total of 20 bytes (156 bits rounded up).
std::optional<uint64_t> extension_buffer_size(const ExtensionType& type, uint64_t element_count) {
  // ceil(n * w / 8) without a 128-bit product: with n = 8q + r,
  // n * w / 8 = q * w + r * w / 8, and r * w < 8 * 2^32 cannot overflow.
  const uint64_t w = type.bit_width();
  const uint64_t q = element_count / 8;
  const uint64_t r = element_count % 8;
  uint64_t whole = 0;
  uint64_t total = 0;
  if (__builtin_mul_overflow(q, w, &whole)) return std::nullopt;
  // r * w is at most 7 * (2^32 - 1), so only the addition needs a check.
  if (__builtin_add_overflow(whole, (r * w + 7) / 8, &total)) return std::nullopt;
  return total;
}

}  // namespace quilix
