// The descriptor encoder: one pass into one growing buffer, the length
// patched in at the end. It relies on the record having been assembled, so
// the only failures left are those the record's parts can still report.
#include <string>

#include "core/descriptor/cursor.h"
#include "core/descriptor/descriptor.h"
#include "core/descriptor/descriptor_internal.h"

namespace quilix {
namespace {

constexpr size_t kInitialCapacity = 128;  // a small dense tensor fits without regrowth
constexpr size_t kLengthOffset = 6;
constexpr size_t kMemberReservedSize = 15;

uint32_t section_flags(const TensorDescriptor& d) {
  uint32_t flags = 0;
  if (d.quantization()) flags |= HAS_QUANTIZATION;
  if (d.shard()) flags |= HAS_SHARD;
  if (d.extension_type()) flags |= HAS_EXTENSION_TYPE;
  if (d.statistics()) flags |= HAS_STATISTICS;
  if (d.member_role()) flags |= HAS_COMPOSITE_MEMBER;
  return flags;
}

}  // namespace

Result<std::vector<uint8_t>> TensorDescriptor::encode() const {
  ByteWriter out(kInitialCapacity);
  out.u32(kDescriptorMagic);
  out.u8(version_major_);
  out.u8(version_minor_);
  out.u32(0);  // descriptor_length, patched below
  out.u32(section_flags(*this));
  out.u8(element_type_.to_tag());
  out.u8(layout_.tag());
  out.u32(rank());

  for (uint64_t extent : shape_) out.u64(extent);
  out.u64(byte_offset_);
  QLX_TRY(TensorLayout::encode_payload(layout_, rank(), out));

  if (buffers_.size() > descriptor_internal::kMaxBuffers)
    return CoreError::InvalidLayout("buffer_count " + std::to_string(buffers_.size()) +
                                    " exceeds the maximum of 255 (uint8 ceiling)");
  out.u8(static_cast<uint8_t>(buffers_.size()));
  for (const BufferHandle& row : buffers_) {
    out.u64(row.byte_size);
    out.u32(row.alignment);
    out.u8(row.device.to_tag());
    out.u8(static_cast<uint8_t>(row.sync_mode));
    out.u8(row.memory_class.to_tag());
    out.u8(0);
  }

  if (quantization_) {
    // Assembly bounds the whole descriptor to a 32-bit length, so this fits.
    out.u32(static_cast<uint32_t>(quantization_->size()));
    out.bytes(*quantization_);
  }
  if (shard_) shard_->encode(out);
  if (statistics_) statistics_->encode(out);
  if (extension_type_) extension_type_->encode(out);
  if (member_role_) {
    if (is_composite_head())
      return CoreError::InvalidLayout(descriptor_internal::kMemberSectionOnHead);
    out.u8(*member_role_);
    out.zeros(kMemberReservedSize);
  }

  if (out.size() > descriptor_internal::kMaxDescriptorLength)
    return CoreError::DescriptorLengthMismatch(0xFFFFFFFFu, out.size());
  out.patch_u32(kLengthOffset, static_cast<uint32_t>(out.size()));
  return out.take();
}

}  // namespace quilix
