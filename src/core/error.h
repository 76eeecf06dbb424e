// CoreError: the single error value of the format core. A kind's number is its
// position in QLX_CORE_ERRORS and is part of the external contract (C status
// codes, container error numbering), so rows are never reordered or removed;
// a new kind is one row at the end.
//
// A row is the common row of core/error_table.h with two columns after the
// kind, which say how the kind leaves the library, so that no caller sorts
// kinds by hand and a new kind cannot be left unclassified:
//
//   X(Kind, QUILIX_STATUS_..., PythonException, "message", fields...)
//
// the status the C interface returns for it (a name of quilix/quilix.h) and
// the Python exception it raises (a PythonException enumerator) where the
// caller does not choose one itself.
//
// Field types: u8, u16, u32, u64 and i32, i64 (numbers), flag, text, bytes
// (four input bytes), count255 (a count saturated at 255 when the error is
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
  X(UnsupportedElementType, QUILIX_STATUS_INVALID_TAG, InvalidDescriptorError, "unsupported element type: {0}", (text, value)) \
  X(InvalidShape, QUILIX_STATUS_INVALID_VALUE, InvalidDescriptorError, "invalid shape or stride: {0}", (text, value)) \
  X(AlignmentError, QUILIX_STATUS_INVALID_VALUE, InvalidDescriptorError, "buffer alignment error: expected {0}-byte alignment, got {1}", (u64, expected), (u64, actual)) \
  X(AlignmentNotPowerOfTwo, QUILIX_STATUS_INVALID_VALUE, InvalidDescriptorError, "alignment {0} is not a power of two", (u32, alignment)) \
  X(AlignmentBelowMinimum, QUILIX_STATUS_INVALID_VALUE, InvalidDescriptorError, "alignment {0} is below the minimum of {1} bytes required for non-empty buffers", (u32, alignment), (u32, minimum)) \
  X(InvalidDeviceTag, QUILIX_STATUS_INVALID_TAG, InvalidDescriptorError, "invalid device tag: 0x{0:02X} is permanently reserved", (u8, value)) \
  X(ReservedDeviceTag, QUILIX_STATUS_INVALID_TAG, InvalidDescriptorError, "reserved device tag: 0x{0:02X} is reserved for future specification versions", (u8, value)) \
  X(DeviceTagMismatch, QUILIX_STATUS_INVALID_DESCRIPTOR, InvalidDescriptorError, "device tag mismatch: expected 0x{0:02X}, found 0x{1:02X}", (u8, expected), (u8, found)) \
  X(EmptyBufferList, QUILIX_STATUS_INVALID_DESCRIPTOR, InvalidDescriptorError, "buffer list is empty") \
  X(InvalidMemoryClass, QUILIX_STATUS_INVALID_TAG, InvalidDescriptorError, "invalid memory class: 0x{0:02X} is permanently reserved", (u8, value)) \
  X(ReservedMemoryClass, QUILIX_STATUS_INVALID_TAG, InvalidDescriptorError, "reserved memory class: 0x{0:02X} is reserved for future specification versions", (u8, value)) \
  X(MemoryClassMismatch, QUILIX_STATUS_INVALID_DESCRIPTOR, InvalidDescriptorError, "memory class mismatch: expected 0x{0:02X}, found 0x{1:02X}", (u8, expected), (u8, found)) \
  X(InvalidQuantization, QUILIX_STATUS_INVALID_DESCRIPTOR, InvalidDescriptorError, "invalid quantization descriptor: {0}", (text, value)) \
  X(QuantizationDescriptorTooShort, QUILIX_STATUS_INVALID_DESCRIPTOR, InvalidDescriptorError, "quantization descriptor too short: have {0} bytes, need {1}", (u64, found), (u64, needed)) \
  X(InvalidQuantizationSchemeTag, QUILIX_STATUS_INVALID_DESCRIPTOR, InvalidDescriptorError, "invalid quantization scheme tag: 0x{0:02X} is permanently reserved", (u8, value)) \
  X(ReservedQuantizationSchemeTag, QUILIX_STATUS_INVALID_DESCRIPTOR, InvalidDescriptorError, "reserved quantization scheme tag: 0x{0:02X} is reserved for future specification versions", (u8, value)) \
  X(PrivateQuantizationSchemeTag, QUILIX_STATUS_INVALID_DESCRIPTOR, InvalidDescriptorError, "private quantization scheme tag: 0x{0:02X} is implementation-private and not interpretable by this implementation", (u8, value)) \
  X(UnknownQuantizationSchemeTag, QUILIX_STATUS_INVALID_DESCRIPTOR, InvalidDescriptorError, "unknown quantization scheme tag: 0x{0:02X}", (u8, value)) \
  X(UnsupportedSchemeVersion, QUILIX_STATUS_INVALID_DESCRIPTOR, InvalidDescriptorError, "unsupported scheme version: scheme tag 0x{0:02X} version {1} is not supported (highest supported: {2})", (u8, tag), (u8, version), (u8, supported)) \
  X(ReservedQuantizationFlagsBits, QUILIX_STATUS_INVALID_DESCRIPTOR, InvalidDescriptorError, "reserved quantization flags bits set: 0x{0:04X} (reserved mask: 0x{1:04X})", (u16, flags), (u16, mask)) \
  X(InvalidBlockSize, QUILIX_STATUS_INVALID_DESCRIPTOR, InvalidDescriptorError, "invalid block_size {1} for scheme 0x{0:02X}: must be a power of two in [{2}, {3}]", (u8, scheme_tag), (u32, block_size), (u32, min), (u32, max)) \
  X(InvalidStorageTypeForScheme, QUILIX_STATUS_INVALID_DESCRIPTOR, InvalidDescriptorError, "element type 0x{1:02X} is not a valid storage type for scheme 0x{0:02X}", (u8, scheme_tag), (u8, type_tag)) \
  X(QuantizationAxisOutOfBounds, QUILIX_STATUS_INVALID_DESCRIPTOR, InvalidDescriptorError, "quantization axis {0} out of bounds: rank is {1}", (u32, axis), (u32, rank)) \
  X(QuantizationShapeMismatch, QUILIX_STATUS_INVALID_DESCRIPTOR, InvalidDescriptorError, "quantization shape mismatch on axis {0}: shape[axis] = {1}, block_size = {2}: {3}", (u32, axis), (u64, shape_axis), (u32, block_size), (text, reason)) \
  X(ZeroPointOutOfRange, QUILIX_STATUS_INVALID_DESCRIPTOR, InvalidDescriptorError, "zero_point {0} is outside the range of storage type 0x{1:02X}: [{2}, {3}]", (i32, zero_point), (u8, type_tag), (i64, min), (i64, max)) \
  X(QuantizationBufferAliasesData, QUILIX_STATUS_INVALID_DESCRIPTOR, InvalidDescriptorError, "quantization parameter buffer index {0} aliases the tensor data buffer index", (u32, index)) \
  X(QuantizationBufferIndexOutOfRange, QUILIX_STATUS_INVALID_DESCRIPTOR, InvalidDescriptorError, "quantization parameter buffer index {0} is out of range (buffer_count = {1})", (u32, index), (u32, buffer_count)) \
  X(InvalidTypeTag, QUILIX_STATUS_INVALID_TAG, InvalidDescriptorError, "invalid type tag: 0x{0:02X} is permanently reserved and must never appear in a descriptor", (u8, value)) \
  X(ReservedTypeTag, QUILIX_STATUS_INVALID_TAG, InvalidDescriptorError, "reserved type tag: 0x{0:02X} is reserved for future specification versions", (u8, value)) \
  X(UnknownTypeTag, QUILIX_STATUS_INVALID_TAG, InvalidDescriptorError, "unknown type tag: 0x{0:02X} is not recognized by this implementation", (u8, value)) \
  X(RankExceedsMaximum, QUILIX_STATUS_INVALID_VALUE, InvalidDescriptorError, "rank {0} exceeds the maximum permitted rank of {1}", (u32, rank), (u32, max)) \
  X(InvalidLayoutTag, QUILIX_STATUS_INVALID_VALUE, InvalidDescriptorError, "invalid layout tag: 0x{0:02X} is permanently reserved", (u8, value)) \
  X(ReservedLayoutTag, QUILIX_STATUS_INVALID_VALUE, InvalidDescriptorError, "reserved layout tag: 0x{0:02X} is reserved for future specification versions", (u8, value)) \
  X(NamedLayoutTag, QUILIX_STATUS_INVALID_DESCRIPTOR, InvalidDescriptorError, "layout tag 0x{0:02X} has a named descriptor and must not be wrapped as unknown", (u8, value)) \
  X(PrivateLayoutTag, QUILIX_STATUS_INVALID_VALUE, InvalidDescriptorError, "private layout tag: 0x{0:02X} is in the private-extension range (0xF0–0xFE)", (u8, value)) \
  X(UnknownLayoutTag, QUILIX_STATUS_INVALID_VALUE, InvalidDescriptorError, "unknown layout tag: 0x{0:02X} is not recognized by this implementation", (u8, value)) \
  X(InvalidLayout, QUILIX_STATUS_INVALID_VALUE, InvalidDescriptorError, "invalid layout descriptor: {0}", (text, value)) \
  X(IndexRankMismatch, QUILIX_STATUS_INVALID_DESCRIPTOR, InvalidDescriptorError, "index rank {0} does not match shape rank {1}", (u64, index_rank), (u64, shape_rank)) \
  X(IndexOutOfRange, QUILIX_STATUS_INVALID_DESCRIPTOR, InvalidDescriptorError, "index[{0}] = {1} is out of range [0, {2})", (u32, dim), (u64, index), (u64, size)) \
  X(AddressOverflow, QUILIX_STATUS_INVALID_DESCRIPTOR, InvalidDescriptorError, "address arithmetic overflow") \
  X(ByteAddressOverflow, QUILIX_STATUS_INVALID_DESCRIPTOR, InvalidDescriptorError, "byte address falls outside buffer bounds [0, {0})", (u64, buffer_size)) \
  X(LayoutRequiresMultiBuffer, QUILIX_STATUS_INVALID_DESCRIPTOR, InvalidDescriptorError, "layout tag 0x{0:02X} requires multi-buffer access; use the layout-specific method", (u8, layout_tag)) \
  X(SubpavingNestingTooDeep, QUILIX_STATUS_INVALID_DESCRIPTOR, InvalidDescriptorError, "layout nesting depth exceeds the implementation limit of 8 levels") \
  X(DynamicDimInIndexing, QUILIX_STATUS_INVALID_DESCRIPTOR, InvalidDescriptorError, "dimension {0} is DYNAMIC and cannot be used for element addressing", (u32, dim)) \
  X(IndexArithmeticOverflow, QUILIX_STATUS_INVALID_DESCRIPTOR, InvalidDescriptorError, "index arithmetic overflow in space-filling curve computation") \
  X(InvalidSyncMode, QUILIX_STATUS_INVALID_SYNC_MODE, InvalidDescriptorError, "invalid sync mode byte: 0x{0:02X} (reserved or invalid)", (u8, value)) \
  X(InvalidMagic, QUILIX_STATUS_INVALID_MAGIC, InvalidDescriptorError, "invalid magic: expected 51 4C 49 58, got {0}", (bytes, got)) \
  X(UnsupportedDescriptorVersion, QUILIX_STATUS_UNSUPPORTED_VERSION, InvalidDescriptorError, "unsupported descriptor version {0}.{1}", (u8, major), (u8, minor)) \
  X(DescriptorTooShort, QUILIX_STATUS_INVALID_VALUE, InvalidDescriptorError, "descriptor_length {0} is below the minimum of 20 bytes", (u32, length)) \
  X(DescriptorTruncated, QUILIX_STATUS_INVALID_VALUE, InvalidDescriptorError, "descriptor truncated: need {1} bytes at offset {0}, have {2}", (u64, offset), (u64, needed), (u64, available)) \
  X(ReservedDescriptorFlagBitsSet, QUILIX_STATUS_INVALID_VALUE, InvalidDescriptorError, "reserved flag bits set: 0x{0:08X} (reserved mask: 0x{1:08X})", (u32, flags), (u32, mask)) \
  X(ReservedBytesNonZero, QUILIX_STATUS_INVALID_VALUE, InvalidDescriptorError, "reserved field '{0}' must be 0x00", (text, field)) \
  X(EmptyBufferTable, QUILIX_STATUS_INVALID_VALUE, InvalidDescriptorError, "buffer_count is 0; at least one buffer handle is required") \
  X(ExtensionTypeFlagMismatch, QUILIX_STATUS_INVALID_VALUE, InvalidDescriptorError, "HAS_EXTENSION_TYPE flag is {1} but type_tag 0x{0:02X} is {2}", (u8, type_tag), (flag, flag_set), (text, type_tag_in_range)) \
  X(ExtensionTypePackingInvalid, QUILIX_STATUS_INVALID_VALUE, InvalidDescriptorError, "extension type packing invalid: bit_width={1}, packing_factor={0}", (u8, packing_factor), (u32, bit_width)) \
  X(ExtensionTypeFieldInvalid, QUILIX_STATUS_INVALID_DESCRIPTOR, InvalidDescriptorError, "extension type field invalid: {0}", (text, reason)) \
  X(ShardOutOfBounds, QUILIX_STATUS_INVALID_VALUE, InvalidDescriptorError, "shard out of bounds on dim {0}: offset {1} + size {2} > parent {3}", (u64, dim), (u64, offset), (u64, size), (u64, parent)) \
  X(StatisticsReservedMaskBitsSet, QUILIX_STATUS_INVALID_VALUE, InvalidDescriptorError, "statistics computed_mask 0x{0:08X} has reserved bits set", (u32, mask)) \
  X(DescriptorLengthMismatch, QUILIX_STATUS_INVALID_VALUE, InvalidDescriptorError, "descriptor_length mismatch: declared {0}, actual {1}", (u32, declared), (u64, actual)) \
  X(CompositeHeadHasBuffers, QUILIX_STATUS_INVALID_DESCRIPTOR, InvalidDescriptorError, "composite head has {0} buffer(s); a composite head (layout_tag 0x0B) MUST have buffer_count = 0", (count255, count)) \
  X(CompositeHeadHasByteOffset, QUILIX_STATUS_INVALID_DESCRIPTOR, InvalidDescriptorError, "composite head has byte_offset {0}; a composite head MUST have byte_offset = 0", (u64, byte_offset)) \
  X(CompositeHeadHasQuantization, QUILIX_STATUS_INVALID_DESCRIPTOR, InvalidDescriptorError, "composite head MUST NOT set HAS_QUANTIZATION (a virtual head owns no stored data)") \
  X(InvalidCompositionRule, QUILIX_STATUS_INVALID_DESCRIPTOR, InvalidDescriptorError, "invalid composition rule: 0x{0:02X} is permanently reserved", (u8, value)) \
  X(ReservedCompositionRule, QUILIX_STATUS_INVALID_DESCRIPTOR, InvalidDescriptorError, "reserved composition rule: 0x{0:02X} is reserved for future specification versions", (u8, value)) \
  X(PrivateCompositionRule, QUILIX_STATUS_INVALID_DESCRIPTOR, InvalidDescriptorError, "private composition rule: 0x{0:02X} is implementation-private and not interpretable by this implementation", (u8, value)) \
  X(InvalidCombineOp, QUILIX_STATUS_INVALID_DESCRIPTOR, InvalidDescriptorError, "invalid combine_op 0x{1:02X} for composition rule 0x{0:02X}", (u8, rule), (u8, combine_op)) \
  X(OpenCompositeReserved, QUILIX_STATUS_INVALID_DESCRIPTOR, InvalidDescriptorError, "member_count = 0xFFFFFFFF (open composite) is reserved and not usable in v1.0") \
  X(InvalidMemberRole, QUILIX_STATUS_INVALID_DESCRIPTOR, InvalidDescriptorError, "invalid composite member_role: 0x{0:02X} (MUST be 0x00 correction or 0x01 base)", (u8, value)) \
  X(CompositeMemberFlagMismatch, QUILIX_STATUS_INVALID_DESCRIPTOR, InvalidDescriptorError, "composite member HAS_COMPOSITE_MEMBER presence ({1}) disagrees with composition rule 0x{0:02X}", (u8, rule), (flag, has_flag)) \
  X(CompositeMemberCountMismatch, QUILIX_STATUS_INVALID_DESCRIPTOR, InvalidDescriptorError, "composite member_count mismatch: head declared {0}, but {1} member(s) were supplied", (u32, declared), (u32, actual)) \
  X(CompositeMemberMissingShard, QUILIX_STATUS_INVALID_DESCRIPTOR, InvalidDescriptorError, "composite member {0} is missing a shard section (partition/overlay members MUST carry HAS_SHARD)", (u64, index)) \
  X(CompositeMemberParentShapeMismatch, QUILIX_STATUS_INVALID_DESCRIPTOR, InvalidDescriptorError, "composite member {0}: shard parent_shape does not equal the head's shape", (u64, index)) \
  X(CompositeMemberTypeMismatch, QUILIX_STATUS_INVALID_DESCRIPTOR, InvalidDescriptorError, "composite member {0}: decoded type 0x{1:02X} does not equal head type_tag 0x{2:02X}", (u64, index), (u8, member), (u8, head)) \
  X(CompositeOverlayBaseNotFirst, QUILIX_STATUS_INVALID_DESCRIPTOR, InvalidDescriptorError, "overlay composite: the base member (member_role = 0x01) MUST be first, and only the first member may be the base") \
  X(CompositeOverlayBaseNotSpanning, QUILIX_STATUS_INVALID_DESCRIPTOR, InvalidDescriptorError, "overlay composite: the base member MUST span the whole index space (zero shard_offset, shape == head shape)") \
  X(CompositeOverlayEmpty, QUILIX_STATUS_INVALID_DESCRIPTOR, InvalidDescriptorError, "overlay composite MUST have at least one member (the base); member_count = 0 is rejected") \
  X(CompositePartitionGap, QUILIX_STATUS_INVALID_DESCRIPTOR, InvalidDescriptorError, "partition composite: member boxes do not exactly cover the head's index space (gap detected)") \
  X(CompositePartitionOverlap, QUILIX_STATUS_INVALID_DESCRIPTOR, InvalidDescriptorError, "partition composite: member {0} and member {1} boxes overlap", (u64, a), (u64, b)) \
  X(LayoutIsVirtual, QUILIX_STATUS_INVALID_DESCRIPTOR, InvalidDescriptorError, "layout tag 0x{0:02X} is virtual (owns no data) and does not support element addressing", (u8, layout_tag)) \
  X(LayoutShapeMismatch, QUILIX_STATUS_INVALID_DESCRIPTOR, InvalidDescriptorError, "layout does not match this tensor's shape: {0}", (text, reason)) \
  X(TooFewLayoutBuffers, QUILIX_STATUS_INVALID_DESCRIPTOR, InvalidDescriptorError, "a {0} layout needs {1} buffer(s), but {2} were supplied", (layout, layout), (u64, needed), (u64, supplied)) \
  X(BufferTooSmall, QUILIX_STATUS_INVALID_DESCRIPTOR, BufferError, "buffer too small: {0}", (text, detail)) \
  X(LayoutBufferTooSmall, QUILIX_STATUS_INVALID_DESCRIPTOR, BufferError, "buffer {0} ({1}) is {2} bytes, but this {3} layout implies at least {4}", (u64, index), (text, role), (u64, size), (layout, layout), (u64, minimum)) \
  X(QuantizationBuffersInvalid, QUILIX_STATUS_INVALID_DESCRIPTOR, InvalidDescriptorError, "invalid quantization: {0}", (text, reason)) \
  X(QuantizationBufferInsideLayout, QUILIX_STATUS_INVALID_DESCRIPTOR, InvalidDescriptorError, "quantization buffer index {0} is inside the {1} layout's own buffers (indices 0..{2}); quantization parameters must come after them", (u32, index), (layout, layout), (u64, last_own)) \
  X(SparseExtentUnindexable, QUILIX_STATUS_INVALID_DESCRIPTOR, InvalidDescriptorError, "shape[{1}] = {2} cannot be indexed: a {0} tensor's extents must be known and below 2^63", (layout, layout), (u64, dim), (text, extent)) \
  X(SparsePointerNotAtZero, QUILIX_STATUS_INVALID_DESCRIPTOR, InvalidDescriptorError, "{0}[0] = {1}; the pointers must start at 0", (text, role), (u64, value)) \
  X(SparsePointerDecreases, QUILIX_STATUS_INVALID_DESCRIPTOR, InvalidDescriptorError, "{0}[{1}] = {2} is below the pointer before it ({3}); the pointers must never decrease", (text, role), (u64, position), (u64, value), (u64, previous)) \
  X(SparsePointerPastNnz, QUILIX_STATUS_INVALID_DESCRIPTOR, InvalidDescriptorError, "{0}[{1}] = {2} is past nnz ({3})", (text, role), (u64, position), (u64, value), (u64, nnz)) \
  X(SparseIndexOutOfRange, QUILIX_STATUS_INVALID_DESCRIPTOR, InvalidDescriptorError, "{0}[{1}] = {2} is not below shape[{3}] = {4}", (text, role), (u64, position), (u64, value), (u64, dim), (u64, extent)) \
  X(CompositeCheckInterrupted, QUILIX_STATUS_INVALID_DESCRIPTOR, InvalidDescriptorError, "the check of a composite's members was stopped before it ended, at its caller's request")

// clang-format on

namespace quilix {

// One enumerator per row, numbered from 0 in row order. The uint8_t base leaves room for at most
// 256 kinds, and code() exposes this number.
enum class CoreErrorKind : uint8_t { QLX_CORE_ERRORS(QLX_ERROR_ENUMERATOR) };

// The row count: it bounds every lookup in error.cpp, and it is checked there against the length
// of the field-spec table.
inline constexpr int kCoreErrorKindCount = 0 QLX_CORE_ERRORS(QLX_ERROR_COUNT_ONE);
// Pins one kind to its number, so inserting or removing a row above LayoutIsVirtual changes that
// number and stops the build. C status codes and container error numbers depend on kind numbers
// staying fixed.
static_assert(static_cast<int>(CoreErrorKind::LayoutIsVirtual) == 78);

// Name of a kind as it appears in debug text ("DescriptorTruncated").
const char* core_error_kind_name(CoreErrorKind kind);

// The module's exception classes a CoreError can raise.
enum class PythonException : uint8_t { InvalidDescriptorError, BufferError };

// The QuilixStatus of a kind, from its row.
int32_t core_error_c_status(CoreErrorKind kind);
// The Python exception of a kind, from its row.
PythonException core_error_python_exception(CoreErrorKind kind);

// The parameter type for each field token in a factory's signature. Numbers take their declared
// width, so a wider argument is converted at the call before it is stored in a 64-bit slot.
#define QLX_CORE_ERROR_TYPE_u8 uint8_t
#define QLX_CORE_ERROR_TYPE_u16 uint16_t
#define QLX_CORE_ERROR_TYPE_u32 uint32_t
#define QLX_CORE_ERROR_TYPE_u64 uint64_t
#define QLX_CORE_ERROR_TYPE_i32 int32_t
#define QLX_CORE_ERROR_TYPE_i64 int64_t
// A flag is stored as 0 or 1 in a numeric slot and prints as true or false.
#define QLX_CORE_ERROR_TYPE_flag bool
// Text is taken by value so that the generated factory can move it into the error.
#define QLX_CORE_ERROR_TYPE_text std::string
// Bytes are four fixed bytes taken by reference; Fields::put copies them into the error.
#define QLX_CORE_ERROR_TYPE_bytes const std::array<uint8_t, 4>&
// A count255 parameter takes the full 64-bit count, and make clamps it to 255 afterwards, so
// callers never saturate it themselves.
#define QLX_CORE_ERROR_TYPE_count255 uint64_t
// A layout field is the LayoutKind number as a byte, and messages print the kind's name for it.
#define QLX_CORE_ERROR_TYPE_layout uint8_t
// Expands one (type, name) pair to a parameter declaration such as uint32_t rank.
#define QLX_CORE_ERROR_PARAM(type, name) QLX_CORE_ERROR_TYPE_##type name
// Declares the static factory of one row; a row with no fields, such as EmptyBufferList, gets a
// factory with no parameters.
#define QLX_CORE_ERROR_FACTORY(Kind, status, exception, message, ...) \
  static CoreError Kind(QLX_ERROR_FIELDS_MAP(QLX_CORE_ERROR_PARAM __VA_OPT__(, ) __VA_ARGS__));

// An error value is a kind plus up to four numbers, one text and four bytes. It is built only
// through the factories, whose parameter lists come from the rows, so a kind cannot be built with
// the wrong number or types of fields.
class CoreError {
 public:
  // One factory per kind, named after the kind, taking its fields in
  // declaration order.
  QLX_CORE_ERRORS(QLX_CORE_ERROR_FACTORY)

  CoreErrorKind kind() const { return kind_; }
  // The kind's row position as a byte, the same number that the C status mapping and container
  // error numbering depend on.
  uint8_t code() const { return static_cast<uint8_t>(kind_); }

  // Numeric fields (flags and signed values included) in declaration order,
  // skipping the text and byte fields.
  uint64_t field(size_t i) const { return fields().num[i]; }
  // The kind's text field, or an empty string for a kind without one, since the string starts
  // empty.
  const std::string& text() const { return fields().text; }
  // The four bytes of a bytes field, or all zeros for a kind without one.
  const std::array<uint8_t, 4>& bytes() const { return fields().bytes; }

  // The fixed English message users read. Never fails.
  std::string message() const;
  // Kind name plus fields, for diagnostics only.
  std::string debug_string() const;

  // Errors are equal when their kinds and stored fields match. Unused slots stay zero, so two
  // errors built from the same arguments compare equal.
  friend bool operator==(const CoreError& a, const CoreError& b) {
    return a.kind_ == b.kind_ && a.fields() == b.fields();
  }

 private:
  // Storage shared by every kind: numeric fields of every width, flags and signed values included,
  // are packed into num in order, while text and bytes each have a single place.
  struct Fields {
    // Four slots, which rows such as ShardOutOfBounds and SparseIndexOutOfRange fill completely;
    // they start at zero so unused slots never differ.
    std::array<uint64_t, 4> num{};
    std::string text;
    // Stays zeroed for kinds without a bytes field, which keeps equality well defined.
    std::array<uint8_t, 4> bytes{};
    // The setters for the two non-numeric fields; a second text or byte value would overwrite the
    // first, so Fields holds one of each.
    void put(std::string v) { text = std::move(v); }
    void put(const std::array<uint8_t, 4>& v) { bytes = v; }
    // Compares member by member, so text and bytes are compared even for kinds that do not use
    // them.
    friend bool operator==(const Fields&, const Fields&) = default;
  };

  // Private, so that errors come only from the factories, through make.
  explicit CoreError(CoreErrorKind kind) : kind_(kind) {}
  // An error of `kind` holding `values`, the factory's arguments in order.
  template <class... V>
  static CoreError make(CoreErrorKind kind, V&&... values);
  // A moved-from error reads as having no fields.
  const Fields& fields() const { return fields_.get(); }

  // Used by message() and debug_string() as an index into the tables; a value past the table
  // prints as an unknown error.
  CoreErrorKind kind_;
  // Written once by make through set() and read back through fields().
  error_table::FieldsBox<Fields> fields_;
};

#undef QLX_CORE_ERROR_FACTORY

}  // namespace quilix
