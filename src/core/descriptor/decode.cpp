// The descriptor decoder: the door through which every untrusted descriptor
// byte enters (files, streams, capsules, the C interface). Every count is
// bounded by the bytes present before anything is reserved for it, and the
// record is finished by the assembling constructor, so whatever decodes also
// encodes.
#include <algorithm>
#include <array>
#include <utility>

#include "core/descriptor/composite.h"
#include "core/descriptor/cursor.h"
#include "core/descriptor/descriptor.h"
#include "core/descriptor/descriptor_internal.h"

namespace quilix {
namespace {

constexpr size_t kPrefixSize = 10;  // magic, version, descriptor_length
constexpr size_t kBufferHandleSize = 16;

// Writes the row it reads straight into the table, rather than handing it
// back through a Result to be copied in. On failure the table holds a
// half-made last row, but the caller then drops the whole table.
Status decode_buffer_handle(Cursor& in, std::vector<BufferHandle>& rows) {
  // All six fields are read before any is judged. A row cut short is read
  // field by field, so truncation is reported at the field it stops in.
  if (in.remaining() < kBufferHandleSize) {
    QLX_TRY(in.read_u64());
    QLX_TRY(in.read_u32());
    for (int i = 0; i < 4; ++i) QLX_TRY(in.read_u8());
  }
  QLX_ASSIGN_OR_RETURN(const auto row, in.read_bytes(kBufferHandleSize));
  // byte_size, alignment, device, sync mode, memory class, reserved.
  if (row[15] != 0) return CoreError::ReservedBytesNonZero("buffer_handle._reserved");
  return BufferHandle::from_wire_into(load_le<uint64_t>(row, 0), load_le<uint32_t>(row, 8),
                                      row[12], row[13], row[14], rows.emplace_back());
}

}  // namespace

// Hot: past its long chain of checks the compiler would otherwise judge the
// common path rarely reached and compile it for size (string instructions to
// clear each local record part, which cost more than the rest of the read).
[[gnu::hot]] Result<TensorDescriptor> TensorDescriptor::decode(std::span<const uint8_t> bytes) {
  if (bytes.size() < kPrefixSize) return CoreError::DescriptorTruncated(0, kPrefixSize, bytes.size());
  if (load_le<uint32_t>(bytes, 0) != kDescriptorMagic)
    return CoreError::InvalidMagic({bytes[0], bytes[1], bytes[2], bytes[3]});
  const uint8_t version_major = bytes[4];
  const uint8_t version_minor = bytes[5];
  if (version_major > 1) return CoreError::UnsupportedDescriptorVersion(version_major, version_minor);
  const uint32_t declared_length = load_le<uint32_t>(bytes, 6);
  if (declared_length < kDescriptorHeaderSize) return CoreError::DescriptorTooShort(declared_length);

  // Nothing past descriptor_length is read, even when the input is longer.
  Cursor in(bytes, std::min<size_t>(bytes.size(), declared_length), kPrefixSize);
  QLX_ASSIGN_OR_RETURN(const uint32_t flags, in.read_u32());
  if (flags & kReservedDescriptorFlags)
    return CoreError::ReservedDescriptorFlagBitsSet(flags, kReservedDescriptorFlags);
  QLX_ASSIGN_OR_RETURN(const uint8_t type_tag, in.read_u8());
  QLX_ASSIGN_OR_RETURN(const ElementType element_type, ElementType::from_tag(type_tag));
  QLX_ASSIGN_OR_RETURN(const uint8_t layout_tag, in.read_u8());
  QLX_ASSIGN_OR_RETURN(const uint32_t rank, in.read_u32());
  if (rank > kMaxRank) return CoreError::RankExceedsMaximum(rank, kMaxRank);

  // One bounds check for all the extents. When they are cut short, reading
  // them one by one names the extent the input stops in.
  if (in.remaining() / sizeof(uint64_t) < rank)
    for (uint32_t i = 0; i < rank; ++i) QLX_TRY(in.read_u64());
  QLX_ASSIGN_OR_RETURN(const auto extents, in.read_bytes(size_t{rank} * sizeof(uint64_t)));
  // Reserved, not sized: zeroing it first compiles to a string instruction
  // that costs more than reading the extents.
  std::vector<uint64_t> shape;
  shape.reserve(rank);
  for (uint32_t i = 0; i < rank; ++i)
    shape.push_back(load_le<uint64_t>(extents, size_t{i} * sizeof(uint64_t)));
  QLX_ASSIGN_OR_RETURN(const uint64_t byte_offset, in.read_u64());

  QLX_ASSIGN_OR_RETURN(TensorLayout layout, TensorLayout::decode_payload(layout_tag, rank, in, 0));

  const bool has_extension_type = (flags & HAS_EXTENSION_TYPE) != 0;
  if (has_extension_type != element_type.is_extension())
    return CoreError::ExtensionTypeFlagMismatch(
        type_tag, has_extension_type,
        element_type.is_extension() ? descriptor_internal::kInPrivateRange
                                    : descriptor_internal::kNotInPrivateRange);

  QLX_ASSIGN_OR_RETURN(const uint8_t buffer_count, in.read_u8());
  if (buffer_count == 0 && layout.kind() != LayoutKind::Composite)
    return CoreError::EmptyBufferTable();
  std::vector<BufferHandle> buffers;
  buffers.reserve(std::min<size_t>(buffer_count, in.remaining() / kBufferHandleSize));
  for (uint32_t i = 0; i < buffer_count; ++i) QLX_TRY(decode_buffer_handle(in, buffers));

  std::optional<std::vector<uint8_t>> quantization;
  if (flags & HAS_QUANTIZATION) {
    QLX_ASSIGN_OR_RETURN(const uint32_t length, in.read_u32());
    // read_bytes checks the length against the bytes present before the copy.
    QLX_ASSIGN_OR_RETURN(const auto section, in.read_bytes(length));
    quantization.emplace(section.begin(), section.end());
  }
  std::optional<Shard> shard;
  if (flags & HAS_SHARD) {
    QLX_ASSIGN_OR_RETURN(Shard s, Shard::decode(in, rank));
    QLX_TRY(s.check_bounds(shape));
    shard = std::move(s);
  }
  std::optional<Statistics> statistics;
  if (flags & HAS_STATISTICS) {
    QLX_ASSIGN_OR_RETURN(statistics, Statistics::decode(in));
  }
  std::optional<ExtensionType> extension_type;
  if (has_extension_type) {
    QLX_ASSIGN_OR_RETURN(extension_type, ExtensionType::decode(in));
  }
  std::optional<uint8_t> member_role;
  if (flags & HAS_COMPOSITE_MEMBER) {
    QLX_ASSIGN_OR_RETURN(member_role, decode_composite_member(in));
  }

  if (version_minor == 0) {
    if (in.position() != declared_length)
      return CoreError::DescriptorLengthMismatch(declared_length, in.position());
  } else if (bytes.size() < declared_length) {
    // Later minor versions may append fields we skip, but the caller finds
    // the buffers from descriptor_length: an input that stops short of it is
    // cut off, not complete.
    return CoreError::DescriptorTruncated(in.position(), declared_length - in.position(),
                                          in.remaining());
  }

  // assemble()'s rules, then the record built in place with its member role.
  QLX_TRY(descriptor_internal::check_assembly(version_major, version_minor, element_type, shape,
                                              byte_offset, layout, buffers, quantization, shard,
                                              statistics, extension_type));
  if (member_role && layout.kind() == LayoutKind::Composite)
    return CoreError::InvalidLayout(descriptor_internal::kMemberSectionOnHead);
  return Result<TensorDescriptor>(std::in_place, version_major, version_minor, element_type,
                                  std::move(shape), byte_offset, std::move(layout),
                                  std::move(buffers), std::move(quantization), std::move(shard),
                                  statistics, extension_type, member_role);
}

}  // namespace quilix
