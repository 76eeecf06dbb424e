#include "core/descriptor/descriptor.h"

#include <string>
#include <utility>

#include "core/descriptor/composite.h"
#include "core/descriptor/descriptor_internal.h"

namespace quilix {
namespace {

using descriptor_internal::kInPrivateRange;
using descriptor_internal::kMaxBuffers;
using descriptor_internal::kNotInPrivateRange;

bool is_private_byte(uint8_t b) { return b >= 0xF0 && b <= 0xFE; }

std::string count_mismatch(const char* what, size_t count, size_t rank) {
  return std::string(what) + " (" + std::to_string(count) + ") != shape.rank() (" +
         std::to_string(rank) + ")";
}

// The decoder reads every rank-counted list of a payload with the header's
// rank, and refuses the values its own checks refuse. A layout that breaks
// either would be written as bytes that misparse or fail to load, so it is
// refused here instead.
Status check_layout_decodable(const TensorLayout& layout, size_t rank) {
  switch (layout.kind()) {
    case LayoutKind::Strided: {
      const auto& strides = layout.get_if<StridedLayout>()->strides;
      if (strides.size() != rank)
        return CoreError::InvalidLayout(
            count_mismatch("strided layout: strides.len()", strides.size(), rank));
      return {};
    }
    case LayoutKind::Tiled: {
      // Inner levels and stride lists already match the outermost
      // tile_shape (the tiled constructor's rule).
      const auto& tile_shape = layout.get_if<TiledLayout>()->tile_shape();
      if (tile_shape.size() != rank)
        return CoreError::InvalidLayout(
            count_mismatch("tiled layout: tile_shape.len()", tile_shape.size(), rank));
      return {};
    }
    case LayoutKind::Morton: {
      const auto& bits = layout.get_if<MortonLayout>()->morton_bits();
      if (bits.size() != rank)
        return CoreError::InvalidLayout(
            count_mismatch("Morton layout: morton_bits.len()", bits.size(), rank));
      return {};
    }
    case LayoutKind::Csf: {
      const auto& order = layout.get_if<CsfLayout>()->mode_order;
      if (order.size() != rank)
        return CoreError::InvalidLayout(
            count_mismatch("CSF layout: mode_order.len()", order.size(), rank));
      uint64_t seen = 0;  // rank <= 64 has been checked
      for (size_t i = 0; i < order.size(); ++i) {
        const uint32_t v = order[i];
        if (v >= rank)
          return CoreError::InvalidLayout("CSF layout: mode_order[" + std::to_string(i) +
                                          "]=" + std::to_string(v) + " out of range [0, " +
                                          std::to_string(rank) + ")");
        const uint64_t bit = uint64_t{1} << v;
        if (seen & bit)
          return CoreError::InvalidLayout("CSF layout: mode_order contains duplicate value " +
                                          std::to_string(v));
        seen |= bit;
      }
      return {};
    }
    case LayoutKind::Composite:
      if (layout.get_if<CompositeLayout>()->member_count == 0xFFFFFFFF)
        return CoreError::OpenCompositeReserved();
      return {};
    case LayoutKind::Unknown:
      // The one exception to "assembled means encodable": a layout a newer
      // producer defined travels on (capsules, the C interface) and can be
      // inspected here, though only its producer can write its payload. The
      // encoder refuses it with UnknownLayoutTag; no decoder produces it.
      return {};
    default:
      // The other kinds are built only through constructors that apply the
      // decoder's own checks, or have no rule at all.
      return {};
  }
}

// The decoder's per-row checks, in its order, for rows built in memory: the
// wire bytes written for a row must classify back to the same row.
Status check_buffer_row(const BufferHandle& row) {
  const uint8_t device_byte = row.device.to_tag();
  QLX_ASSIGN_OR_RETURN(DeviceKind device, DeviceKind::from_tag(device_byte));
  // A private device holding a byte outside the private range would read
  // back as another device.
  if (!(device == row.device)) return CoreError::InvalidDeviceTag(device_byte);
  QLX_TRY(sync_mode_from_byte(static_cast<uint8_t>(row.sync_mode)));
  const uint8_t class_byte = row.memory_class.to_tag();
  QLX_ASSIGN_OR_RETURN(MemoryClass memory_class, MemoryClass::from_tag(class_byte));
  if (!(memory_class == row.memory_class)) return CoreError::InvalidMemoryClass(class_byte);
  QLX_TRY(BufferHandle::check_alignment(row.byte_size, row.alignment));
  if (row.device.is_cpu() && row.sync_mode != SyncMode::ProducerSynced)
    return CoreError::InvalidSyncMode(static_cast<uint8_t>(row.sync_mode));
  return {};
}

// Every buffer of one descriptor lives on one device, in one memory class.
Status check_buffers_share_placement(const std::vector<BufferHandle>& buffers) {
  if (buffers.empty()) return {};
  const BufferHandle& first = buffers.front();
  for (size_t i = 1; i < buffers.size(); ++i) {
    if (!(buffers[i].device == first.device))
      return CoreError::DeviceTagMismatch(first.device.to_tag(), buffers[i].device.to_tag());
    if (!(buffers[i].memory_class == first.memory_class))
      return CoreError::MemoryClassMismatch(first.memory_class.to_tag(),
                                            buffers[i].memory_class.to_tag());
  }
  return {};
}

Status check_element_type(const ElementType& type, bool has_section) {
  if (type.is_extension()) {
    const uint8_t tag = type.raw_tag();
    const bool in_range = is_private_byte(tag);
    if (has_section != in_range)
      return CoreError::ExtensionTypeFlagMismatch(tag, has_section,
                                                  in_range ? kInPrivateRange : kNotInPrivateRange);
    if (!in_range) {
      // An extension value holding a byte outside the private range would be
      // written as that byte and read back as another type, or refused.
      QLX_TRY(ElementType::from_tag(tag));
      return CoreError::ExtensionTypeFlagMismatch(tag, false, kNotInPrivateRange);
    }
    return {};
  }
  if (has_section) return CoreError::ExtensionTypeFlagMismatch(type.to_tag(), true, kNotInPrivateRange);
  return {};
}

Status check_block_paged_quantization(const BlockPagedLayout& layout,
                                      const std::vector<uint8_t>& section,
                                      const std::vector<BufferHandle>& buffers) {
  QLX_ASSIGN_OR_RETURN(QuantizationScheme scheme, QuantizationScheme::decode(section));
  QLX_TRY(layout.validate_quantization_compatibility(scheme));
  // Buffer 0 holds the data; a decoded scheme must not name a buffer the
  // table does not have.
  return scheme.validate_buffers(buffers, 0);
}

}  // namespace

namespace descriptor_internal {

Status check_assembly(uint8_t version_major, uint8_t version_minor,
                      const ElementType& element_type, const std::vector<uint64_t>& shape,
                      uint64_t byte_offset, const TensorLayout& layout,
                      const std::vector<BufferHandle>& buffers,
                      const std::optional<std::vector<uint8_t>>& quantization,
                      const std::optional<Shard>& shard,
                      const std::optional<Statistics>& statistics,
                      const std::optional<ExtensionType>& extension_type) {
  // What the decoder refuses in the header is refused here too, so every
  // record can be written and read back.
  if (version_major > 1) return CoreError::UnsupportedDescriptorVersion(version_major, version_minor);
  if (shape.size() > kMaxRank) {
    const uint32_t rank = shape.size() > 0xFFFFFFFFu ? 0xFFFFFFFFu
                                                     : static_cast<uint32_t>(shape.size());
    return CoreError::RankExceedsMaximum(rank, kMaxRank);
  }
  QLX_TRY(check_layout_decodable(layout, shape.size()));

  if (layout.kind() == LayoutKind::Composite) {
    if (!buffers.empty())
      return CoreError::CompositeHeadHasBuffers(buffers.size() > kMaxBuffers ? kMaxBuffers
                                                                             : buffers.size());
    if (byte_offset != 0) return CoreError::CompositeHeadHasByteOffset(byte_offset);
    if (quantization) return CoreError::CompositeHeadHasQuantization();
  } else {
    if (buffers.empty()) return CoreError::EmptyBufferTable();
    if (buffers.size() > kMaxBuffers)
      return CoreError::InvalidLayout("buffer_count " + std::to_string(buffers.size()) +
                                      " exceeds the maximum of 255 (uint8 ceiling)");
    for (const BufferHandle& row : buffers) QLX_TRY(check_buffer_row(row));
    QLX_TRY(check_buffers_share_placement(buffers));
  }

  QLX_TRY(check_element_type(element_type, extension_type.has_value()));

  if (shard) {
    if (shard->rank() != shape.size())
      return CoreError::InvalidShape("shard.parent_shape.len() (" +
                                     std::to_string(shard->rank()) + ") != shape.rank() (" +
                                     std::to_string(shape.size()) + ")");
    // The decoder refuses a shard that leaves its parent; refusing it here
    // keeps such a shard from being saved and then failing to load.
    QLX_TRY(shard->check_bounds(shape));
    if (layout.kind() == LayoutKind::Csf)
      return CoreError::InvalidLayout(
          "CSF layout MUST NOT carry a shard descriptor (docs/format.md \u00a7 Sharding)");
    if (layout.kind() == LayoutKind::BlockPaged)
      return CoreError::InvalidLayout(
          "block-paged layout MUST NOT carry a shard descriptor (docs/format.md \u00a7 Sharding)");
  }

  if (statistics && statistics->computed_mask > Statistics::kKnownMask)
    return CoreError::StatisticsReservedMaskBitsSet(statistics->computed_mask);

  if (quantization) {
    if (const auto* paged = layout.get_if<BlockPagedLayout>())
      QLX_TRY(check_block_paged_quantization(*paged, *quantization, buffers));
  }

  const uint64_t size =
      encoded_size(shape.size(), layout, buffers.size(), quantization, shard.has_value(),
                   statistics.has_value(), extension_type.has_value(), false);
  if (size > kMaxDescriptorLength) return CoreError::DescriptorLengthMismatch(0xFFFFFFFFu, size);
  return {};
}

}  // namespace descriptor_internal

TensorDescriptor::TensorDescriptor(uint8_t version_major, uint8_t version_minor,
                                   ElementType element_type, std::vector<uint64_t>&& shape,
                                   uint64_t byte_offset, TensorLayout&& layout,
                                   std::vector<BufferHandle>&& buffers,
                                   std::optional<std::vector<uint8_t>>&& quantization,
                                   std::optional<Shard>&& shard,
                                   const std::optional<Statistics>& statistics,
                                   const std::optional<ExtensionType>& extension_type,
                                   std::optional<uint8_t> member_role)
    : version_major_(version_major),
      version_minor_(version_minor),
      element_type_(element_type),
      shape_(std::move(shape)),
      byte_offset_(byte_offset),
      layout_(std::move(layout)),
      buffers_(std::move(buffers)),
      quantization_(std::move(quantization)),
      shard_(std::move(shard)),
      statistics_(statistics),
      extension_type_(extension_type),
      member_role_(member_role) {}

Result<TensorDescriptor> TensorDescriptor::assemble(
    uint8_t version_major, uint8_t version_minor, ElementType element_type,
    std::vector<uint64_t> shape, uint64_t byte_offset, TensorLayout layout,
    std::vector<BufferHandle> buffers, std::optional<std::vector<uint8_t>> quantization,
    std::optional<Shard> shard, std::optional<Statistics> statistics,
    std::optional<ExtensionType> extension_type) {
  QLX_TRY(descriptor_internal::check_assembly(version_major, version_minor, element_type, shape,
                                              byte_offset, layout, buffers, quantization, shard,
                                              statistics, extension_type));
  // Built where the caller receives it: the record is large, and every move
  // of it would walk its layout and sections.
  return Result<TensorDescriptor>(std::in_place, version_major, version_minor, element_type,
                                  std::move(shape), byte_offset, std::move(layout),
                                  std::move(buffers), std::move(quantization), std::move(shard),
                                  statistics, extension_type, std::nullopt);
}

Result<std::optional<QuantizationScheme>> TensorDescriptor::decode_quantization() const {
  if (!quantization_) return std::optional<QuantizationScheme>();
  QLX_ASSIGN_OR_RETURN(QuantizationScheme scheme, QuantizationScheme::decode(*quantization_));
  QLX_TRY(scheme.validate_buffers(buffers_, 0));
  return std::optional<QuantizationScheme>(std::move(scheme));
}

Result<TensorDescriptor> TensorDescriptor::with_member_role(uint8_t role) const {
  if (role > kMemberRoleBase) return CoreError::InvalidMemberRole(role);
  if (is_composite_head())
    return CoreError::InvalidLayout(descriptor_internal::kMemberSectionOnHead);
  TensorDescriptor copy = *this;
  copy.member_role_ = role;
  return copy;
}

namespace descriptor_internal {

uint64_t layout_payload_size(const TensorLayout& layout, uint32_t rank) {
  switch (layout.kind()) {
    case LayoutKind::RowMajor:
    case LayoutKind::ColMajor:
      return 0;
    case LayoutKind::Strided:
      return 8 * uint64_t{layout.get_if<StridedLayout>()->strides.size()};
    case LayoutKind::Tiled: {
      uint64_t size = 0;
      for (const TiledLayout* level = layout.get_if<TiledLayout>(); level != nullptr;
           level = level->inner_tiled()) {
        size += 8 * uint64_t{level->tile_shape().size()} + 4;
        if (level->outer_strides()) size += 8 * uint64_t{level->outer_strides()->size()};
        if (level->inner_strides()) size += 8 * uint64_t{level->inner_strides()->size()};
      }
      return size;
    }
    case LayoutKind::Morton:
      return 4 * uint64_t{layout.get_if<MortonLayout>()->morton_bits().size()};
    case LayoutKind::Coo:
    case LayoutKind::Csr:
    case LayoutKind::Csc:
      return 16;
    case LayoutKind::Csf:
      return 16 + 4 * uint64_t{rank};
    case LayoutKind::BlockPaged:
      return 32;
    case LayoutKind::Composite:
    case LayoutKind::Hilbert:
      return 8;
    case LayoutKind::PrivateExtension:
      return 12 + uint64_t{layout.get_if<PrivateExtensionLayout>()->extension_data().size()};
    case LayoutKind::Unknown:
      return 0;
  }
  return 0;
}

uint64_t encoded_size(uint64_t rank, const TensorLayout& layout, uint64_t buffer_count,
                      const std::optional<std::vector<uint8_t>>& quantization, bool has_shard,
                      bool has_statistics, bool has_extension_type, bool has_member_role) {
  uint64_t size = kDescriptorHeaderSize + 8 * rank + 8 +
                  layout_payload_size(layout, static_cast<uint32_t>(rank)) + 1 +
                  16 * buffer_count;
  if (quantization) size += 4 + uint64_t{quantization->size()};
  if (has_shard) size += 16 * rank;
  if (has_statistics) size += Statistics::kEncodedSize;
  if (has_extension_type) size += ExtensionType::kEncodedSize;
  if (has_member_role) size += 16;
  return size;
}

uint64_t encoded_size(const TensorDescriptor& d) {
  return encoded_size(d.shape().size(), d.layout(), d.buffers().size(), d.quantization(),
                      d.shard().has_value(), d.statistics().has_value(),
                      d.extension_type().has_value(), d.member_role().has_value());
}

}  // namespace descriptor_internal
}  // namespace quilix
