/*
 * Shares the checks and byte writers used by the five scheme codecs, and implements
 * QuantizationScheme on top of them. decode reads the common header, maps the tag to a kind, and
 * hands the cursor and the full section length to that scheme's decode_body. Encoding and size
 * queries dispatch over the variant to each scheme's encode and kEncodedSize. validate_buffers
 * then checks the scheme's buffer indices against a buffer table, which is where sentinel indices
 * kept by some decoders are finally refused.
 */
#include "core/quantization/scheme.h"

#include <limits>
#include <type_traits>

#include "core/quantization/quantization_internal.h"

namespace quilix {

namespace quant_internal {

// The flags are stored little-endian at bytes 2 and 3, as store_u16 writes the low byte first.
void store_header(std::span<uint8_t> out, uint8_t tag, uint16_t flags) {
  out[0] = tag;
  out[1] = kQuantizationVersion;
  store_u16(out, 2, flags);
}

// is_power_of_two refuses 0, so a zero block size fails whatever min is.
Status check_block_size(uint8_t scheme_tag, uint32_t block_size, uint32_t min, uint32_t max) {
  if (!is_power_of_two(block_size) || block_size < min || block_size > max)
    return CoreError::InvalidBlockSize(scheme_tag, block_size, min, max);
  return {};
}

bool all_zero(std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes)
    if (b != 0) return false;
  return true;
}

Status check_length(size_t length, size_t encoded_size) {
  if (length < encoded_size) return CoreError::QuantizationDescriptorTooShort(length, encoded_size);
  return {};
}

Status check_flags(uint16_t flags, uint16_t allowed) {
  // Every bit outside allowed is reserved. With allowed = 0x0001, flags 0x0003 fail on bit 1.
  const auto reserved = static_cast<uint16_t>(~allowed);
  if (flags & reserved) return CoreError::ReservedQuantizationFlagsBits(flags, reserved);
  return {};
}

Status check_buffer_index(uint32_t index, std::string_view field, std::string_view note) {
  if (index == kNoBufferIndex)
    return CoreError::InvalidQuantization(std::string(field) + " must not be 0xFFFFFFFF" +
                                          std::string(note));
  return {};
}

Result<std::optional<uint32_t>> zero_point_from_flags(uint16_t flags, uint32_t zero_point_index) {
  // Flag clear: the index is kept as given, sentinel included. Callers that need more check it
  // themselves.
  if ((flags & kQuantizationSymmetricFlag) == 0) return std::optional<uint32_t>(zero_point_index);
  if (zero_point_index != kNoBufferIndex)
    return CoreError::InvalidQuantization(
        "SYMMETRIC flag is set but zero_point_buffer_index is not 0xFFFFFFFF");
  return std::optional<uint32_t>();
}

Status check_block_scaled(const BlockScaledRules& rules, uint32_t block_size,
                          uint32_t scale_buffer_index) {
  // Constructor checks add kSentinelNote to the message, while decode_block_scaled does not. The
  // two paths refuse the same values with differing texts.
  QLX_TRY(check_block_size(rules.tag, block_size, rules.min_block_size, rules.max_block_size));
  return check_buffer_index(scale_buffer_index, rules.scale_field, kSentinelNote);
}

Result<BlockScaledBody> decode_block_scaled(const BlockScaledRules& rules, Cursor& in,
                                            uint16_t flags, size_t length) {
  // length is the whole section, header included, as are the encoded sizes it is compared with.
  QLX_TRY(check_length(length, rules.encoded_size));
  BlockScaledBody body;
  QLX_ASSIGN_OR_RETURN(body.axis, in.read_u32());
  QLX_ASSIGN_OR_RETURN(body.block_size, in.read_u32());
  QLX_ASSIGN_OR_RETURN(body.scale_buffer_index, in.read_u32());
  QLX_TRY(check_flags(flags, 0));
  QLX_TRY(check_block_size(rules.tag, body.block_size, rules.min_block_size,
                           rules.max_block_size));
  QLX_TRY(check_buffer_index(body.scale_buffer_index, rules.scale_field));
  return body;
}

void encode_block_scaled(std::span<uint8_t> out, uint8_t tag, const BlockScaledBody& body) {
  store_header(out, tag, 0);
  store_u32(out, 4, body.axis);
  store_u32(out, 8, body.block_size);
  store_u32(out, 12, body.scale_buffer_index);
}

}  // namespace quant_internal

// Classes: 0x00 and 0xFF are invalid, 0x01 up to MXFP's tag are named schemes, the rest up to 0x5F
// are unknown, 0x60 to 0xEF are reserved, and 0xF0 to 0xFE are private.
Result<QuantizationKind> quantization_kind_from_tag(uint8_t tag) {
  if (tag == 0x00 || tag == 0xFF) return CoreError::InvalidQuantizationSchemeTag(tag);
  // The kind is the tag minus one, matching the variant order. For example, 0x03 gives kind 2,
  // PerBlockAffine.
  if (tag <= MXFP::kTag) return static_cast<QuantizationKind>(tag - 1);
  if (tag <= 0x5F) return CoreError::UnknownQuantizationSchemeTag(tag);
  if (tag <= 0xEF) return CoreError::ReservedQuantizationSchemeTag(tag);
  return CoreError::PrivateQuantizationSchemeTag(tag);
}

namespace {

template <class Scheme>
Result<QuantizationScheme> decode_as(Cursor& in, uint16_t flags, size_t length) {
  QLX_ASSIGN_OR_RETURN(Scheme s, Scheme::decode_body(in, flags, length));
  return QuantizationScheme(s);
}

}  // namespace

Result<QuantizationScheme> QuantizationScheme::decode(std::span<const uint8_t> section) {
  // An empty section is reported as too short, since there is no tag to classify.
  if (section.empty()) return CoreError::QuantizationDescriptorTooShort(0, kQuantizationHeaderSize);
  Cursor in(section);
  QLX_ASSIGN_OR_RETURN(const uint8_t tag, in.read_u8());
  // The tag is classified before the header length is checked. A 1-to-3-byte section with a bad
  // tag reports the tag error, not the too-short one.
  QLX_ASSIGN_OR_RETURN(const QuantizationKind kind, quantization_kind_from_tag(tag));
  if (section.size() < kQuantizationHeaderSize)
    return CoreError::QuantizationDescriptorTooShort(section.size(), kQuantizationHeaderSize);
  QLX_ASSIGN_OR_RETURN(const uint8_t version, in.read_u8());
  QLX_ASSIGN_OR_RETURN(const uint16_t flags, in.read_u16());
  // Only versions above kQuantizationVersion are refused.
  if (version > kQuantizationVersion)
    return CoreError::UnsupportedSchemeVersion(tag, version, kQuantizationVersion);

  // The full section size is passed on, so each body checks its own kEncodedSize against it. Extra
  // trailing bytes are left unread.
  const size_t length = section.size();
  switch (kind) {
    case QuantizationKind::PerTensorAffine: return decode_as<PerTensorAffine>(in, flags, length);
    case QuantizationKind::PerChannelAffine: return decode_as<PerChannelAffine>(in, flags, length);
    case QuantizationKind::PerBlockAffine: return decode_as<PerBlockAffine>(in, flags, length);
    case QuantizationKind::NF4: return decode_as<NF4>(in, flags, length);
    case QuantizationKind::MXFP: return decode_as<MXFP>(in, flags, length);
  }
  return CoreError::InvalidQuantizationSchemeTag(tag);  // not reached: every kind is handled
}

size_t QuantizationScheme::encoded_size() const {
  // Each alternative's compile-time size, chosen by the held type.
  return std::visit([](const auto& s) { return std::decay_t<decltype(s)>::kEncodedSize; }, v_);
}

Status QuantizationScheme::encode_into(std::span<uint8_t> out) const {
  const size_t need = encoded_size();
  // A short buffer is refused before anything is written, so out is left untouched on failure.
  if (out.size() < need)
    return CoreError::InvalidQuantization("output buffer too short: need " + std::to_string(need) +
                                          " bytes, have " + std::to_string(out.size()));
  // Each encode sees exactly need bytes. Bytes of out past need are not written.
  std::visit([&](const auto& s) { s.encode(out.first(need)); }, v_);
  return {};
}

std::vector<uint8_t> QuantizationScheme::encode() const {
  std::vector<uint8_t> out(encoded_size());
  std::visit([&](const auto& s) { s.encode(out); }, v_);
  return out;
}

Status QuantizationScheme::validate_buffers(std::span<const BufferHandle> buffers,
                                            uint32_t data_index) const {
  // Clamps the count to 32 bits. Any index of 0xFFFFFFFF, the sentinel included, is then out of
  // range even for the largest table.
  const uint32_t count = buffers.size() > std::numeric_limits<uint32_t>::max()
                             ? std::numeric_limits<uint32_t>::max()
                             : static_cast<uint32_t>(buffers.size());
  if (data_index >= count) return CoreError::QuantizationBufferIndexOutOfRange(data_index, count);

  const DeviceKind data_device = buffers[data_index].device;
  // For example, with 3 buffers and data_index 0: index 2 passes if it is on the same device,
  // index 0 aliases the data, and index 3 is out of range.
  auto check = [&](uint32_t index) -> Status {
    if (index >= count) return CoreError::QuantizationBufferIndexOutOfRange(index, count);
    if (index == data_index) return CoreError::QuantizationBufferAliasesData(data_index);
    const DeviceKind device = buffers[index].device;
    if (!(device == data_device))
      return CoreError::DeviceTagMismatch(data_device.to_tag(), device.to_tag());
    return {};
  };

  return std::visit(
      [&](const auto& s) -> Status {
        using S = std::decay_t<decltype(s)>;
        // The per-tensor scheme holds its parameters inline and names no buffers.
        if constexpr (std::is_same_v<S, PerTensorAffine>) {
          return {};
        } else {
          QLX_TRY(check(s.scale_buffer_index()));
          // Only the affine schemes have a zero point, and it is checked only when present.
          if constexpr (std::is_same_v<S, PerChannelAffine> || std::is_same_v<S, PerBlockAffine>) {
            if (auto zp = s.zero_point_buffer_index()) QLX_TRY(check(*zp));
          }
          return {};
        }
      },
      v_);
}

}  // namespace quilix
