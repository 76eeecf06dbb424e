// CoreError: the single error value of the format core. A kind's number is its
// position in QLX_CORE_ERRORS and is part of the external contract (C status
// codes, container error numbering), so rows are never reordered or removed;
// a new kind is one row at the end. Row format: core/error_table.h. Field
// types: u8, u16, u32, u64 and i32, i64 (numbers), flag, text, bytes (four
// input bytes), count255 (a count saturated at 255 when the error is
// built) and layout (a LayoutKind number, shown by the layout's name). A
// lone field named `value` is unnamed: debug text shows it in parentheses
// after the kind name.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "core/error_table.h"

// clang-format off
#define QLX_CORE_ERRORS(X) \
  X(UnsupportedElementType, "unsupported element type: {0}", (text, value)) \
  X(InvalidShape, "invalid shape or stride: {0}", (text, value)) \
  X(AlignmentError, "buffer alignment error: expected {0}-byte alignment, got {1}", (u64, expected), (u64, actual)) \
  X(AlignmentNotPowerOfTwo, "alignment {0} is not a power of two", (u32, alignment)) \
  X(AlignmentBelowMinimum, "alignment {0} is below the minimum of {1} bytes required for non-empty buffers", (u32, alignment), (u32, minimum)) \
  X(InvalidDeviceTag, "invalid device tag: 0x{0:02X} is permanently reserved", (u8, value)) \
  X(ReservedDeviceTag, "reserved device tag: 0x{0:02X} is reserved for future specification versions", (u8, value)) \
  X(DeviceTagMismatch, "device tag mismatch: expected 0x{0:02X}, found 0x{1:02X}", (u8, expected), (u8, found)) \
  X(EmptyBufferList, "buffer list is empty") \
  X(InvalidMemoryClass, "invalid memory class: 0x{0:02X} is permanently reserved", (u8, value)) \
  X(ReservedMemoryClass, "reserved memory class: 0x{0:02X} is reserved for future specification versions", (u8, value)) \
  X(MemoryClassMismatch, "memory class mismatch: expected 0x{0:02X}, found 0x{1:02X}", (u8, expected), (u8, found)) \
  X(InvalidQuantization, "invalid quantization descriptor: {0}", (text, value)) \
  X(QuantizationDescriptorTooShort, "quantization descriptor too short: have {0} bytes, need {1}", (u64, found), (u64, needed)) \
  X(InvalidQuantizationSchemeTag, "invalid quantization scheme tag: 0x{0:02X} is permanently reserved", (u8, value)) \
  X(ReservedQuantizationSchemeTag, "reserved quantization scheme tag: 0x{0:02X} is reserved for future specification versions", (u8, value)) \
  X(PrivateQuantizationSchemeTag, "private quantization scheme tag: 0x{0:02X} is implementation-private and not interpretable by this implementation", (u8, value)) \
  X(UnknownQuantizationSchemeTag, "unknown quantization scheme tag: 0x{0:02X}", (u8, value)) \
  X(UnsupportedSchemeVersion, "unsupported scheme version: scheme tag 0x{0:02X} version {1} is not supported (highest supported: {2})", (u8, tag), (u8, version), (u8, supported)) \
  X(ReservedQuantizationFlagsBits, "reserved quantization flags bits set: 0x{0:04X} (reserved mask: 0x{1:04X})", (u16, flags), (u16, mask)) \
  X(InvalidBlockSize, "invalid block_size {1} for scheme 0x{0:02X}: must be a power of two in [{2}, {3}]", (u8, scheme_tag), (u32, block_size), (u32, min), (u32, max)) \
  X(InvalidStorageTypeForScheme, "element type 0x{1:02X} is not a valid storage type for scheme 0x{0:02X}", (u8, scheme_tag), (u8, type_tag)) \
  X(QuantizationAxisOutOfBounds, "quantization axis {0} out of bounds: rank is {1}", (u32, axis), (u32, rank)) \
  X(QuantizationShapeMismatch, "quantization shape mismatch on axis {0}: shape[axis] = {1}, block_size = {2}: {3}", (u32, axis), (u64, shape_axis), (u32, block_size), (text, reason)) \
  X(ZeroPointOutOfRange, "zero_point {0} is outside the range of storage type 0x{1:02X}: [{2}, {3}]", (i32, zero_point), (u8, type_tag), (i64, min), (i64, max)) \
  X(QuantizationBufferAliasesData, "quantization parameter buffer index {0} aliases the tensor data buffer index", (u32, index)) \
  X(QuantizationBufferIndexOutOfRange, "quantization parameter buffer index {0} is out of range (buffer_count = {1})", (u32, index), (u32, buffer_count)) \
  X(InvalidTypeTag, "invalid type tag: 0x{0:02X} is permanently reserved and must never appear in a descriptor", (u8, value)) \
  X(ReservedTypeTag, "reserved type tag: 0x{0:02X} is reserved for future specification versions", (u8, value)) \
  X(UnknownTypeTag, "unknown type tag: 0x{0:02X} is not recognized by this implementation", (u8, value)) \
  X(RankExceedsMaximum, "rank {0} exceeds the maximum permitted rank of {1}", (u32, rank), (u32, max)) \
  X(InvalidLayoutTag, "invalid layout tag: 0x{0:02X} is permanently reserved", (u8, value)) \
  X(ReservedLayoutTag, "reserved layout tag: 0x{0:02X} is reserved for future specification versions", (u8, value)) \
  X(NamedLayoutTag, "layout tag 0x{0:02X} has a named descriptor and must not be wrapped as unknown", (u8, value)) \
  X(PrivateLayoutTag, "private layout tag: 0x{0:02X} is in the private-extension range (0xF0–0xFE)", (u8, value)) \
  X(UnknownLayoutTag, "unknown layout tag: 0x{0:02X} is not recognized by this implementation", (u8, value)) \
  X(InvalidLayout, "invalid layout descriptor: {0}", (text, value)) \
  X(IndexRankMismatch, "index rank {0} does not match shape rank {1}", (u64, index_rank), (u64, shape_rank)) \
  X(IndexOutOfRange, "index[{0}] = {1} is out of range [0, {2})", (u32, dim), (u64, index), (u64, size)) \
  X(AddressOverflow, "address arithmetic overflow") \
  X(ByteAddressOverflow, "byte address falls outside buffer bounds [0, {0})", (u64, buffer_size)) \
  X(LayoutRequiresMultiBuffer, "layout tag 0x{0:02X} requires multi-buffer access; use the layout-specific method", (u8, layout_tag)) \
  X(SubpavingNestingTooDeep, "layout nesting depth exceeds the implementation limit of 8 levels") \
  X(DynamicDimInIndexing, "dimension {0} is DYNAMIC and cannot be used for element addressing", (u32, dim)) \
  X(IndexArithmeticOverflow, "index arithmetic overflow in space-filling curve computation") \
  X(InvalidSyncMode, "invalid sync mode byte: 0x{0:02X} (reserved or invalid)", (u8, value)) \
  X(InvalidMagic, "invalid magic: expected 51 4C 49 58, got {0}", (bytes, got)) \
  X(UnsupportedDescriptorVersion, "unsupported descriptor version {0}.{1}", (u8, major), (u8, minor)) \
  X(DescriptorTooShort, "descriptor_length {0} is below the minimum of 20 bytes", (u32, length)) \
  X(DescriptorTruncated, "descriptor truncated: need {1} bytes at offset {0}, have {2}", (u64, offset), (u64, needed), (u64, available)) \
  X(ReservedDescriptorFlagBitsSet, "reserved flag bits set: 0x{0:08X} (reserved mask: 0x{1:08X})", (u32, flags), (u32, mask)) \
  X(ReservedBytesNonZero, "reserved field '{0}' must be 0x00", (text, field)) \
  X(EmptyBufferTable, "buffer_count is 0; at least one buffer handle is required") \
  X(ExtensionTypeFlagMismatch, "HAS_EXTENSION_TYPE flag is {1} but type_tag 0x{0:02X} is {2}", (u8, type_tag), (flag, flag_set), (text, type_tag_in_range)) \
  X(ExtensionTypePackingInvalid, "extension type packing invalid: bit_width={1}, packing_factor={0}", (u8, packing_factor), (u32, bit_width)) \
  X(ExtensionTypeFieldInvalid, "extension type field invalid: {0}", (text, reason)) \
  X(ShardOutOfBounds, "shard out of bounds on dim {0}: offset {1} + size {2} > parent {3}", (u64, dim), (u64, offset), (u64, size), (u64, parent)) \
  X(StatisticsReservedMaskBitsSet, "statistics computed_mask 0x{0:08X} has reserved bits set", (u32, mask)) \
  X(DescriptorLengthMismatch, "descriptor_length mismatch: declared {0}, actual {1}", (u32, declared), (u64, actual)) \
  X(CompositeHeadHasBuffers, "composite head has {0} buffer(s); a composite head (layout_tag 0x0B) MUST have buffer_count = 0", (count255, count)) \
  X(CompositeHeadHasByteOffset, "composite head has byte_offset {0}; a composite head MUST have byte_offset = 0", (u64, byte_offset)) \
  X(CompositeHeadHasQuantization, "composite head MUST NOT set HAS_QUANTIZATION (a virtual head owns no stored data)") \
  X(InvalidCompositionRule, "invalid composition rule: 0x{0:02X} is permanently reserved", (u8, value)) \
  X(ReservedCompositionRule, "reserved composition rule: 0x{0:02X} is reserved for future specification versions", (u8, value)) \
  X(PrivateCompositionRule, "private composition rule: 0x{0:02X} is implementation-private and not interpretable by this implementation", (u8, value)) \
  X(InvalidCombineOp, "invalid combine_op 0x{1:02X} for composition rule 0x{0:02X}", (u8, rule), (u8, combine_op)) \
  X(OpenCompositeReserved, "member_count = 0xFFFFFFFF (open composite) is reserved and not usable in v1.0") \
  X(InvalidMemberRole, "invalid composite member_role: 0x{0:02X} (MUST be 0x00 correction or 0x01 base)", (u8, value)) \
  X(CompositeMemberFlagMismatch, "composite member HAS_COMPOSITE_MEMBER presence ({1}) disagrees with composition rule 0x{0:02X}", (u8, rule), (flag, has_flag)) \
  X(CompositeMemberCountMismatch, "composite member_count mismatch: head declared {0}, but {1} member(s) were supplied", (u32, declared), (u32, actual)) \
  X(CompositeMemberMissingShard, "composite member {0} is missing a shard section (partition/overlay members MUST carry HAS_SHARD)", (u64, index)) \
  X(CompositeMemberParentShapeMismatch, "composite member {0}: shard parent_shape does not equal the head's shape", (u64, index)) \
  X(CompositeMemberTypeMismatch, "composite member {0}: decoded type 0x{1:02X} does not equal head type_tag 0x{2:02X}", (u64, index), (u8, member), (u8, head)) \
  X(CompositeOverlayBaseNotFirst, "overlay composite: the base member (member_role = 0x01) MUST be first, and only the first member may be the base") \
  X(CompositeOverlayBaseNotSpanning, "overlay composite: the base member MUST span the whole index space (zero shard_offset, shape == head shape)") \
  X(CompositeOverlayEmpty, "overlay composite MUST have at least one member (the base); member_count = 0 is rejected") \
  X(CompositePartitionGap, "partition composite: member boxes do not exactly cover the head's index space (gap detected)") \
  X(CompositePartitionOverlap, "partition composite: member {0} and member {1} boxes overlap", (u64, a), (u64, b)) \
  X(LayoutIsVirtual, "layout tag 0x{0:02X} is virtual (owns no data) and does not support element addressing", (u8, layout_tag)) \
  X(LayoutShapeMismatch, "layout does not match this tensor's shape: {0}", (text, reason)) \
  X(TooFewLayoutBuffers, "a {0} layout needs {1} buffer(s), but {2} were supplied", (layout, layout), (u64, needed), (u64, supplied)) \
  X(BufferTooSmall, "buffer too small: {0}", (text, detail)) \
  X(LayoutBufferTooSmall, "buffer {0} ({1}) is {2} bytes, but this {3} layout implies at least {4}", (u64, index), (text, role), (u64, size), (layout, layout), (u64, minimum)) \
  X(QuantizationBuffersInvalid, "invalid quantization: {0}", (text, reason)) \
  X(QuantizationBufferInsideLayout, "quantization buffer index {0} is inside the {1} layout's own buffers (indices 0..{2}); quantization parameters must come after them", (u32, index), (layout, layout), (u64, last_own)) \
  X(SparseExtentUnindexable, "shape[{1}] = {2} cannot be indexed: a {0} tensor's extents must be known and below 2^63", (layout, layout), (u64, dim), (text, extent)) \
  X(SparsePointerNotAtZero, "{0}[0] = {1}; the pointers must start at 0", (text, role), (u64, value)) \
  X(SparsePointerDecreases, "{0}[{1}] = {2} is below the pointer before it ({3}); the pointers must never decrease", (text, role), (u64, position), (u64, value), (u64, previous)) \
  X(SparsePointerPastNnz, "{0}[{1}] = {2} is past nnz ({3})", (text, role), (u64, position), (u64, value), (u64, nnz)) \
  X(SparseIndexOutOfRange, "{0}[{1}] = {2} is not below shape[{3}] = {4}", (text, role), (u64, position), (u64, value), (u64, dim), (u64, extent))

// clang-format on

namespace quilix {

enum class CoreErrorKind : uint8_t { QLX_CORE_ERRORS(QLX_ERROR_ENUMERATOR) };

inline constexpr int kCoreErrorKindCount = 0 QLX_CORE_ERRORS(QLX_ERROR_COUNT_ONE);
static_assert(static_cast<int>(CoreErrorKind::LayoutIsVirtual) == 78);

// Name of a kind as it appears in debug text ("DescriptorTruncated").
const char* core_error_kind_name(CoreErrorKind kind);

#define QLX_CORE_ERROR_TYPE_u8 uint8_t
#define QLX_CORE_ERROR_TYPE_u16 uint16_t
#define QLX_CORE_ERROR_TYPE_u32 uint32_t
#define QLX_CORE_ERROR_TYPE_u64 uint64_t
#define QLX_CORE_ERROR_TYPE_i32 int32_t
#define QLX_CORE_ERROR_TYPE_i64 int64_t
#define QLX_CORE_ERROR_TYPE_flag bool
#define QLX_CORE_ERROR_TYPE_text std::string
#define QLX_CORE_ERROR_TYPE_bytes const std::array<uint8_t, 4>&
#define QLX_CORE_ERROR_TYPE_count255 uint64_t
#define QLX_CORE_ERROR_TYPE_layout uint8_t
#define QLX_CORE_ERROR_PARAM(type, name) QLX_CORE_ERROR_TYPE_##type name
#define QLX_CORE_ERROR_FACTORY(Kind, message, ...) \
  static CoreError Kind(QLX_ERROR_FIELDS_MAP(QLX_CORE_ERROR_PARAM __VA_OPT__(, ) __VA_ARGS__));

class CoreError {
 public:
  // One factory per kind, named after the kind, taking its fields in
  // declaration order.
  QLX_CORE_ERRORS(QLX_CORE_ERROR_FACTORY)

  CoreErrorKind kind() const { return kind_; }
  uint8_t code() const { return static_cast<uint8_t>(kind_); }

  // Numeric fields (flags and signed values included) in declaration order,
  // skipping the text and byte fields.
  uint64_t field(size_t i) const { return fields().num[i]; }
  const std::string& text() const { return fields().text; }
  const std::array<uint8_t, 4>& bytes() const { return fields().bytes; }

  // The fixed English message users read. Never fails.
  std::string message() const;
  // Kind name plus fields, for diagnostics only.
  std::string debug_string() const;

  friend bool operator==(const CoreError& a, const CoreError& b) {
    return a.kind_ == b.kind_ && a.fields() == b.fields();
  }

 private:
  struct Fields {
    std::array<uint64_t, 4> num{};
    std::string text;
    std::array<uint8_t, 4> bytes{};
    void put(std::string v) { text = std::move(v); }
    void put(const std::array<uint8_t, 4>& v) { bytes = v; }
    friend bool operator==(const Fields&, const Fields&) = default;
  };

  explicit CoreError(CoreErrorKind kind) : kind_(kind) {}
  // An error of `kind` holding `values`, the factory's arguments in order.
  template <class... V>
  static CoreError make(CoreErrorKind kind, V&&... values);
  // A moved-from error reads as having no fields.
  const Fields& fields() const { return fields_.get(); }

  CoreErrorKind kind_;
  error_table::FieldsBox<Fields> fields_;
};

#undef QLX_CORE_ERROR_FACTORY

}  // namespace quilix
