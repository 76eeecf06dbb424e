/*
 * Pins the contract of CoreError: each kind's number, name and formatted message, its C status and
 * Python exception, the compile-time check of message templates, and the Result and Status
 * wrappers. The kind tables are checked against kCoreErrorKindCount and walked by kind number.
 * Adding a kind therefore means adding its row at the matching position and, if its status is not
 * the default, listing it in a status group. The last tests trace error propagation through
 * QLX_ASSIGN_OR_RETURN and the debug assertion on reading the wrong side of a Result.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "core/result.h"
#include "quilix/quilix.h"

namespace quilix {
namespace {

// One row per kind: an error built with sample arguments, then the code, kind name and message it
// must produce.
struct MessageCase {
  // Arguments such as 1000, 1017, 1034 and 0xb are distinct, so each one can be found where it
  // lands in the expected message.
  CoreError error;
  // The expected code, which must also be the row's position in kCases.
  int number;
  const char* name;
  // The full expected text, including hex width, letter case and punctuation.
  const char* message;
};

// Every kind, its number and its message with values inserted. The numbers
// are an external contract (C status codes, container error numbering).
const MessageCase kCases[] = {
    {CoreError::UnsupportedElementType("some detail"), 0, "UnsupportedElementType",
     "unsupported element type: some detail"},
    {CoreError::InvalidShape("some detail"), 1, "InvalidShape",
     "invalid shape or stride: some detail"},
    {CoreError::AlignmentError(1000, 1017), 2, "AlignmentError",
     "buffer alignment error: expected 1000-byte alignment, got 1017"},
    {CoreError::AlignmentNotPowerOfTwo(1000), 3, "AlignmentNotPowerOfTwo",
     "alignment 1000 is not a power of two"},
    {CoreError::AlignmentBelowMinimum(1000, 1017), 4, "AlignmentBelowMinimum",
     "alignment 1000 is below the minimum of 1017 bytes required for non-empty buffers"},
    {CoreError::InvalidDeviceTag(0xb), 5, "InvalidDeviceTag",
     "invalid device tag: 0x0B is permanently reserved"},
    {CoreError::ReservedDeviceTag(0xb), 6, "ReservedDeviceTag",
     "reserved device tag: 0x0B is reserved for future specification versions"},
    {CoreError::DeviceTagMismatch(0xb, 0xf3), 7, "DeviceTagMismatch",
     "device tag mismatch: expected 0x0B, found 0xF3"},
    {CoreError::EmptyBufferList(), 8, "EmptyBufferList",
     "buffer list is empty"},
    {CoreError::InvalidMemoryClass(0xb), 9, "InvalidMemoryClass",
     "invalid memory class: 0x0B is permanently reserved"},
    {CoreError::ReservedMemoryClass(0xb), 10, "ReservedMemoryClass",
     "reserved memory class: 0x0B is reserved for future specification versions"},
    {CoreError::MemoryClassMismatch(0xb, 0xf3), 11, "MemoryClassMismatch",
     "memory class mismatch: expected 0x0B, found 0xF3"},
    {CoreError::InvalidQuantization("some detail"), 12, "InvalidQuantization",
     "invalid quantization descriptor: some detail"},
    {CoreError::QuantizationDescriptorTooShort(1000, 1017), 13, "QuantizationDescriptorTooShort",
     "quantization descriptor too short: have 1000 bytes, need 1017"},
    {CoreError::InvalidQuantizationSchemeTag(0xb), 14, "InvalidQuantizationSchemeTag",
     "invalid quantization scheme tag: 0x0B is permanently reserved"},
    {CoreError::ReservedQuantizationSchemeTag(0xb), 15, "ReservedQuantizationSchemeTag",
     "reserved quantization scheme tag: 0x0B is reserved for future specification versions"},
    {CoreError::PrivateQuantizationSchemeTag(0xb), 16, "PrivateQuantizationSchemeTag",
     "private quantization scheme tag: 0x0B is implementation-private and not interpretable by this implementation"},
    {CoreError::UnknownQuantizationSchemeTag(0xb), 17, "UnknownQuantizationSchemeTag",
     "unknown quantization scheme tag: 0x0B"},
    {CoreError::UnsupportedSchemeVersion(0xb, 0xf3, 0x7e), 18, "UnsupportedSchemeVersion",
     "unsupported scheme version: scheme tag 0x0B version 243 is not supported (highest supported: 126)"},
    {CoreError::ReservedQuantizationFlagsBits(0x20, 0x21), 19, "ReservedQuantizationFlagsBits",
     "reserved quantization flags bits set: 0x0020 (reserved mask: 0x0021)"},
    {CoreError::InvalidBlockSize(0xb, 1017, 1034, 1051), 20, "InvalidBlockSize",
     "invalid block_size 1017 for scheme 0x0B: must be a power of two in [1034, 1051]"},
    {CoreError::InvalidStorageTypeForScheme(0xb, 0xf3), 21, "InvalidStorageTypeForScheme",
     "element type 0xF3 is not a valid storage type for scheme 0x0B"},
    {CoreError::QuantizationAxisOutOfBounds(1000, 1017), 22, "QuantizationAxisOutOfBounds",
     "quantization axis 1000 out of bounds: rank is 1017"},
    {CoreError::QuantizationShapeMismatch(1000, 1017, 1034, "ext_type._reserved"), 23, "QuantizationShapeMismatch",
     "quantization shape mismatch on axis 1000: shape[axis] = 1017, block_size = 1034: ext_type._reserved"},
    {CoreError::ZeroPointOutOfRange(-7, 0xf3, -9, -10), 24, "ZeroPointOutOfRange",
     "zero_point -7 is outside the range of storage type 0xF3: [-9, -10]"},
    {CoreError::QuantizationBufferAliasesData(1000), 25, "QuantizationBufferAliasesData",
     "quantization parameter buffer index 1000 aliases the tensor data buffer index"},
    {CoreError::QuantizationBufferIndexOutOfRange(1000, 1017), 26, "QuantizationBufferIndexOutOfRange",
     "quantization parameter buffer index 1000 is out of range (buffer_count = 1017)"},
    {CoreError::InvalidTypeTag(0xb), 27, "InvalidTypeTag",
     "invalid type tag: 0x0B is permanently reserved and must never appear in a descriptor"},
    {CoreError::ReservedTypeTag(0xb), 28, "ReservedTypeTag",
     "reserved type tag: 0x0B is reserved for future specification versions"},
    {CoreError::UnknownTypeTag(0xb), 29, "UnknownTypeTag",
     "unknown type tag: 0x0B is not recognized by this implementation"},
    {CoreError::RankExceedsMaximum(1000, 1017), 30, "RankExceedsMaximum",
     "rank 1000 exceeds the maximum permitted rank of 1017"},
    {CoreError::InvalidLayoutTag(0xb), 31, "InvalidLayoutTag",
     "invalid layout tag: 0x0B is permanently reserved"},
    {CoreError::ReservedLayoutTag(0xb), 32, "ReservedLayoutTag",
     "reserved layout tag: 0x0B is reserved for future specification versions"},
    {CoreError::NamedLayoutTag(0xb), 33, "NamedLayoutTag",
     "layout tag 0x0B has a named descriptor and must not be wrapped as unknown"},
    {CoreError::PrivateLayoutTag(0xb), 34, "PrivateLayoutTag",
     "private layout tag: 0x0B is in the private-extension range (0xF0–0xFE)"},
    {CoreError::UnknownLayoutTag(0xb), 35, "UnknownLayoutTag",
     "unknown layout tag: 0x0B is not recognized by this implementation"},
    {CoreError::InvalidLayout("some detail"), 36, "InvalidLayout",
     "invalid layout descriptor: some detail"},
    {CoreError::IndexRankMismatch(1000, 1017), 37, "IndexRankMismatch",
     "index rank 1000 does not match shape rank 1017"},
    {CoreError::IndexOutOfRange(1000, 1017, 1034), 38, "IndexOutOfRange",
     "index[1000] = 1017 is out of range [0, 1034)"},
    {CoreError::AddressOverflow(), 39, "AddressOverflow",
     "address arithmetic overflow"},
    {CoreError::ByteAddressOverflow(1000), 40, "ByteAddressOverflow",
     "byte address falls outside buffer bounds [0, 1000)"},
    {CoreError::LayoutRequiresMultiBuffer(0xb), 41, "LayoutRequiresMultiBuffer",
     "layout tag 0x0B requires multi-buffer access; use the layout-specific method"},
    {CoreError::SubpavingNestingTooDeep(), 42, "SubpavingNestingTooDeep",
     "layout nesting depth exceeds the implementation limit of 8 levels"},
    {CoreError::DynamicDimInIndexing(1000), 43, "DynamicDimInIndexing",
     "dimension 1000 is DYNAMIC and cannot be used for element addressing"},
    {CoreError::IndexArithmeticOverflow(), 44, "IndexArithmeticOverflow",
     "index arithmetic overflow in space-filling curve computation"},
    {CoreError::InvalidSyncMode(0xb), 45, "InvalidSyncMode",
     "invalid sync mode byte: 0x0B (reserved or invalid)"},
    {CoreError::InvalidMagic(std::array<uint8_t, 4>{0x00, 0x01, 0xAB, 0x03}), 46, "InvalidMagic",
     "invalid magic: expected 51 4C 49 58, got [00, 01, AB, 03]"},
    {CoreError::UnsupportedDescriptorVersion(0xb, 0xf3), 47, "UnsupportedDescriptorVersion",
     "unsupported descriptor version 11.243"},
    {CoreError::DescriptorTooShort(1000), 48, "DescriptorTooShort",
     "descriptor_length 1000 is below the minimum of 20 bytes"},
    {CoreError::DescriptorTruncated(1000, 1017, 1034), 49, "DescriptorTruncated",
     "descriptor truncated: need 1017 bytes at offset 1000, have 1034"},
    {CoreError::ReservedDescriptorFlagBitsSet(1000, 1017), 50, "ReservedDescriptorFlagBitsSet",
     "reserved flag bits set: 0x000003E8 (reserved mask: 0x000003F9)"},
    {CoreError::ReservedBytesNonZero("ext_type._reserved"), 51, "ReservedBytesNonZero",
     "reserved field 'ext_type._reserved' must be 0x00"},
    {CoreError::EmptyBufferTable(), 52, "EmptyBufferTable",
     "buffer_count is 0; at least one buffer handle is required"},
    {CoreError::ExtensionTypeFlagMismatch(0xb, true, "ext_type._reserved"), 53, "ExtensionTypeFlagMismatch",
     "HAS_EXTENSION_TYPE flag is true but type_tag 0x0B is ext_type._reserved"},
    {CoreError::ExtensionTypePackingInvalid(0xb, 1017), 54, "ExtensionTypePackingInvalid",
     "extension type packing invalid: bit_width=1017, packing_factor=11"},
    {CoreError::ExtensionTypeFieldInvalid("ext_type._reserved"), 55, "ExtensionTypeFieldInvalid",
     "extension type field invalid: ext_type._reserved"},
    {CoreError::ShardOutOfBounds(1000, 1017, 1034, 1051), 56, "ShardOutOfBounds",
     "shard out of bounds on dim 1000: offset 1017 + size 1034 > parent 1051"},
    {CoreError::StatisticsReservedMaskBitsSet(1000), 57, "StatisticsReservedMaskBitsSet",
     "statistics computed_mask 0x000003E8 has reserved bits set"},
    {CoreError::DescriptorLengthMismatch(1000, 1017), 58, "DescriptorLengthMismatch",
     "descriptor_length mismatch: declared 1000, actual 1017"},
    {CoreError::CompositeHeadHasBuffers(300), 59, "CompositeHeadHasBuffers",
     "composite head has 255 buffer(s); a composite head (layout_tag 0x0B) MUST have buffer_count = 0"},
    {CoreError::CompositeHeadHasByteOffset(1000), 60, "CompositeHeadHasByteOffset",
     "composite head has byte_offset 1000; a composite head MUST have byte_offset = 0"},
    {CoreError::CompositeHeadHasQuantization(), 61, "CompositeHeadHasQuantization",
     "composite head MUST NOT set HAS_QUANTIZATION (a virtual head owns no stored data)"},
    {CoreError::InvalidCompositionRule(0xb), 62, "InvalidCompositionRule",
     "invalid composition rule: 0x0B is permanently reserved"},
    {CoreError::ReservedCompositionRule(0xb), 63, "ReservedCompositionRule",
     "reserved composition rule: 0x0B is reserved for future specification versions"},
    {CoreError::PrivateCompositionRule(0xb), 64, "PrivateCompositionRule",
     "private composition rule: 0x0B is implementation-private and not interpretable by this implementation"},
    {CoreError::InvalidCombineOp(0xb, 0xf3), 65, "InvalidCombineOp",
     "invalid combine_op 0xF3 for composition rule 0x0B"},
    {CoreError::OpenCompositeReserved(), 66, "OpenCompositeReserved",
     "member_count = 0xFFFFFFFF (open composite) is reserved and not usable in v1.0"},
    {CoreError::InvalidMemberRole(0xb), 67, "InvalidMemberRole",
     "invalid composite member_role: 0x0B (MUST be 0x00 correction or 0x01 base)"},
    {CoreError::CompositeMemberFlagMismatch(0xb, true), 68, "CompositeMemberFlagMismatch",
     "composite member HAS_COMPOSITE_MEMBER presence (true) disagrees with composition rule 0x0B"},
    {CoreError::CompositeMemberCountMismatch(1000, 1017), 69, "CompositeMemberCountMismatch",
     "composite member_count mismatch: head declared 1000, but 1017 member(s) were supplied"},
    {CoreError::CompositeMemberMissingShard(1000), 70, "CompositeMemberMissingShard",
     "composite member 1000 is missing a shard section (partition/overlay members MUST carry HAS_SHARD)"},
    {CoreError::CompositeMemberParentShapeMismatch(1000), 71, "CompositeMemberParentShapeMismatch",
     "composite member 1000: shard parent_shape does not equal the head's shape"},
    {CoreError::CompositeMemberTypeMismatch(1000, 0xf3, 0x7e), 72, "CompositeMemberTypeMismatch",
     "composite member 1000: decoded type 0xF3 does not equal head type_tag 0x7E"},
    {CoreError::CompositeOverlayBaseNotFirst(), 73, "CompositeOverlayBaseNotFirst",
     "overlay composite: the base member (member_role = 0x01) MUST be first, and only the first member may be the base"},
    {CoreError::CompositeOverlayBaseNotSpanning(), 74, "CompositeOverlayBaseNotSpanning",
     "overlay composite: the base member MUST span the whole index space (zero shard_offset, shape == head shape)"},
    {CoreError::CompositeOverlayEmpty(), 75, "CompositeOverlayEmpty",
     "overlay composite MUST have at least one member (the base); member_count = 0 is rejected"},
    {CoreError::CompositePartitionGap(), 76, "CompositePartitionGap",
     "partition composite: member boxes do not exactly cover the head's index space (gap detected)"},
    {CoreError::CompositePartitionOverlap(1000, 1017), 77, "CompositePartitionOverlap",
     "partition composite: member 1000 and member 1017 boxes overlap"},
    {CoreError::LayoutIsVirtual(0xb), 78, "LayoutIsVirtual",
     "layout tag 0x0B is virtual (owns no data) and does not support element addressing"},
    {CoreError::LayoutShapeMismatch("some detail"), 79, "LayoutShapeMismatch",
     "layout does not match this tensor's shape: some detail"},
    {CoreError::TooFewLayoutBuffers(6, 3, 2), 80, "TooFewLayoutBuffers",
     "a csr layout needs 3 buffer(s), but 2 were supplied"},
    {CoreError::BufferTooSmall("some detail"), 81, "BufferTooSmall", "buffer too small: some detail"},
    {CoreError::LayoutBufferTooSmall(2, "row_ptr", 16, 6, 24), 82, "LayoutBufferTooSmall",
     "buffer 2 (row_ptr) is 16 bytes, but this csr layout implies at least 24"},
    {CoreError::QuantizationBuffersInvalid("some detail"), 83, "QuantizationBuffersInvalid",
     "invalid quantization: some detail"},
    {CoreError::QuantizationBufferInsideLayout(1, 6, 2), 84, "QuantizationBufferInsideLayout",
     "quantization buffer index 1 is inside the csr layout's own buffers (indices 0..2); quantization "
     "parameters must come after them"},
    {CoreError::SparseExtentUnindexable(6, 1, "dynamic"), 85, "SparseExtentUnindexable",
     "shape[1] = dynamic cannot be indexed: a csr tensor's extents must be known and below 2^63"},
    {CoreError::SparsePointerNotAtZero("row_ptr", 3), 86, "SparsePointerNotAtZero",
     "row_ptr[0] = 3; the pointers must start at 0"},
    {CoreError::SparsePointerDecreases("col_ptr", 2, 1, 5), 87, "SparsePointerDecreases",
     "col_ptr[2] = 1 is below the pointer before it (5); the pointers must never decrease"},
    {CoreError::SparsePointerPastNnz("row_ptr", 1, 5, 2), 88, "SparsePointerPastNnz",
     "row_ptr[1] = 5 is past nnz (2)"},
    {CoreError::SparseIndexOutOfRange("col_indices", 1, 700000, 1, 2), 89, "SparseIndexOutOfRange",
     "col_indices[1] = 700000 is not below shape[1] = 2"},
    {CoreError::CompositeCheckInterrupted(), 90, "CompositeCheckInterrupted",
     "the check of a composite's members was stopped before it ended, at its caller's request"},
};

TEST(CoreError, EveryKindHasItsNumberNameAndMessage) {
  // Ties the table size to kCoreErrorKindCount, so a kind added without a row fails here before
  // any other check runs.
  ASSERT_EQ(std::size(kCases), static_cast<size_t>(kCoreErrorKindCount));
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const auto& c = kCases[i];
    // Names the kind in any failure, so no one has to count rows to find it.
    SCOPED_TRACE(c.name);
    // Row i must hold number i, so the table's order is the numbering. Moving a row breaks this
    // even if every message is still right.
    EXPECT_EQ(c.number, static_cast<int>(i));
    // code() is checked against the same number, so the enum and the exported code cannot drift
    // apart.
    EXPECT_EQ(c.error.code(), c.number);
    // core_error_kind_name returns the enumerator's spelling as a C string, compared by content.
    EXPECT_STREQ(core_error_kind_name(c.error.kind()), c.name);
    // The whole message is compared, so any change to a template's wording or number formatting
    // fails here.
    EXPECT_EQ(c.error.message(), c.message);
  }
}

// The C status and the Python exception of every kind, as callers of the C
// interface and of the module see them. Kinds not listed here give
// QUILIX_STATUS_INVALID_DESCRIPTOR and raise InvalidDescriptorError.
TEST(CoreError, EveryKindHasItsCStatusAndPythonException) {
  using K = CoreErrorKind;
  // A C status and the kinds that map to it. Kinds outside every group get the default set below.
  struct StatusGroup {
    QuilixStatus status;
    std::vector<K> kinds;
  };
  const StatusGroup groups[] = {
      {QUILIX_STATUS_INVALID_MAGIC, {K::InvalidMagic}},
      {QUILIX_STATUS_UNSUPPORTED_VERSION, {K::UnsupportedDescriptorVersion}},
      {QUILIX_STATUS_INVALID_SYNC_MODE, {K::InvalidSyncMode}},
      {QUILIX_STATUS_INVALID_TAG,
       {K::UnsupportedElementType, K::InvalidDeviceTag, K::ReservedDeviceTag, K::InvalidMemoryClass,
        K::ReservedMemoryClass, K::InvalidTypeTag, K::ReservedTypeTag, K::UnknownTypeTag}},
      // Layout tags are values of the layout, not tags of a device or type.
      {QUILIX_STATUS_INVALID_VALUE,
       {K::InvalidShape, K::AlignmentError, K::AlignmentNotPowerOfTwo, K::AlignmentBelowMinimum,
        K::RankExceedsMaximum, K::InvalidLayoutTag, K::ReservedLayoutTag, K::PrivateLayoutTag,
        K::UnknownLayoutTag, K::InvalidLayout, K::DescriptorTooShort, K::DescriptorTruncated,
        K::ReservedDescriptorFlagBitsSet, K::ReservedBytesNonZero, K::EmptyBufferTable,
        K::ExtensionTypeFlagMismatch, K::ExtensionTypePackingInvalid, K::ShardOutOfBounds,
        K::StatisticsReservedMaskBitsSet, K::DescriptorLengthMismatch}},
  };
  // A buffer shorter than its descriptor needs is a fault of the buffer.
  const K buffer_errors[] = {K::BufferTooSmall, K::LayoutBufferTooSmall};

  // Walks every kind number from 0 to kCoreErrorKindCount - 1, so a new kind is covered even
  // without being named here.
  for (int i = 0; i < kCoreErrorKindCount; ++i) {
    const auto kind = static_cast<K>(i);
    SCOPED_TRACE(core_error_kind_name(kind));
    // The status expected for any kind that appears in no group.
    QuilixStatus status = QUILIX_STATUS_INVALID_DESCRIPTOR;
    // If a kind appeared in two groups, the later group's status would win. So a kind is listed in
    // one group only.
    for (const StatusGroup& g : groups)
      if (std::find(g.kinds.begin(), g.kinds.end(), kind) != g.kinds.end()) status = g.status;
    // core_error_c_status is the value callers of the C interface receive for this kind.
    EXPECT_EQ(core_error_c_status(kind), status);
    // Only the two buffer kinds raise BufferError in Python. Their C status stays the default,
    // since no group lists them.
    const bool buffer = std::find(std::begin(buffer_errors), std::end(buffer_errors), kind) !=
                        std::end(buffer_errors);
    EXPECT_EQ(core_error_python_exception(kind),
              buffer ? PythonException::BufferError : PythonException::InvalidDescriptorError);
  }
}

// Messages with realistic values. The truncation arguments are offset, needed and available, in
// that order. Flag bits print as eight uppercase hex digits. The zero-point range is signed.
TEST(CoreError, MessagesFromTheEdgeCases) {
  EXPECT_EQ(CoreError::DescriptorTruncated(10, 4, 3).message(),
            "descriptor truncated: need 4 bytes at offset 10, have 3");
  // The third argument is inserted verbatim after "is", so it must read as a phrase.
  EXPECT_EQ(CoreError::ExtensionTypeFlagMismatch(0x03, true, "not in 0xF0-0xFE").message(),
            "HAS_EXTENSION_TYPE flag is true but type_tag 0x03 is not in 0xF0-0xFE");
  EXPECT_EQ(CoreError::InvalidMagic({0x00, 0x01, 0x02, 0x03}).message(),
            "invalid magic: expected 51 4C 49 58, got [00, 01, 02, 03]");
  // Both the set bits and the mask are zero-padded to eight digits: 0x20 prints as 0x00000020.
  EXPECT_EQ(CoreError::ReservedDescriptorFlagBitsSet(0x20, 0xFFFFFFE0).message(),
            "reserved flag bits set: 0x00000020 (reserved mask: 0xFFFFFFE0)");
  EXPECT_EQ(CoreError::InvalidLayoutTag(0x0b).message(),
            "invalid layout tag: 0x0B is permanently reserved");
  EXPECT_EQ(CoreError::ZeroPointOutOfRange(-200, 0x10, -128, 127).message(),
            "zero_point -200 is outside the range of storage type 0x10: [-128, 127]");
}

// field(0) of CompositeHeadHasBuffers is capped at 255. 1000 becomes 255, while 3 is under the cap
// and stays 3. The 300 row of kCases shows the same cap in its message.
TEST(CoreError, CompositeHeadBufferCountSaturates) {
  EXPECT_EQ(CoreError::CompositeHeadHasBuffers(1000).field(0), 255u);
  EXPECT_EQ(CoreError::CompositeHeadHasBuffers(3).field(0), 3u);
}

// Debug text gives the kind, then its fields. Several fields appear by name in braces, a single
// string field in parentheses, and no fields leave the bare name.
TEST(CoreError, DebugTextNamesKindAndFields) {
  EXPECT_EQ(CoreError::DescriptorTruncated(10, 4, 3).debug_string(),
            "DescriptorTruncated { offset: 10, needed: 4, available: 3 }");
  EXPECT_EQ(CoreError::InvalidShape("bad").debug_string(), "InvalidShape(\"bad\")");
  EXPECT_EQ(CoreError::EmptyBufferTable().debug_string(), "EmptyBufferTable");
  // Tags print in decimal here, while the message form uses hex, so 0xFF becomes 255.
  EXPECT_EQ(CoreError::InvalidTypeTag(0xFF).debug_string(), "InvalidTypeTag(255)");
  // String fields are quoted, with embedded quotes and newlines escaped. The input in "0xF0" plus
  // a newline prints with \" around 0xF0 and \n at the end.
  EXPECT_EQ(CoreError::ExtensionTypeFlagMismatch(3, false, "in \"0xF0\"\n").debug_string(),
            "ExtensionTypeFlagMismatch { type_tag: 3, flag_set: false, "
            "type_tag_in_range: \"in \\\"0xF0\\\"\\n\" }");
  EXPECT_EQ(CoreError::InvalidMagic({0, 1, 2, 255}).debug_string(),
            "InvalidMagic { got: [0, 1, 2, 255] }");
  EXPECT_EQ(CoreError::ZeroPointOutOfRange(-200, 0x10, -128, 127).debug_string(),
            "ZeroPointOutOfRange { zero_point: -200, type_tag: 16, min: -128, max: 127 }");
}

// Every row's message is checked against its fields when the table is
// compiled; these are the templates that check must refuse.
static_assert(error_table::message_template_ok("a {0} b 0x{1:02X} {1:04X} {1:08X}", 2));
static_assert(error_table::message_template_ok("no fields", 0));
// {1} names a second field, which a one-field kind lacks.
static_assert(!error_table::message_template_ok("{1}", 1));
// With no fields, even {0} is out of range.
static_assert(!error_table::message_template_ok("{0}", 0));
// A width without its leading 0 is refused.
static_assert(!error_table::message_template_ok("{0:2X}", 1));
// Only uppercase X is accepted as the hex format.
static_assert(!error_table::message_template_ok("{0:02x}", 1));
// A placeholder that is never closed is refused.
static_assert(!error_table::message_template_ok("{0", 1));
// An empty placeholder with no field index is refused.
static_assert(!error_table::message_template_ok("{}", 1));
// A lone closing brace outside any placeholder is refused as well.
static_assert(!error_table::message_template_ok("a } b", 0));

// Halves an even value. An odd one fails with InvalidShape("odd"), which gives a known message to
// trace.
Result<int> half(int v) {
  if (v % 2) return CoreError::InvalidShape("odd");
  return v / 2;
}

Result<int> quarter(int v) {
  // QLX_ASSIGN_OR_RETURN either unwraps the Result into its variable or returns the error from
  // quarter at once. For 8, half gives 4 and then 2.
  QLX_ASSIGN_OR_RETURN(int h, half(v));
  QLX_ASSIGN_OR_RETURN(int q, half(h));
  return q;
}

TEST(Result, PropagatesTheFirstError) {
  ASSERT_TRUE(quarter(8).ok());
  EXPECT_EQ(quarter(8).value(), 2);
  // 6 halves to 3, then half(3) fails, so the error comes from the second step and q is never
  // assigned.
  auto r = quarter(6);
  ASSERT_FALSE(r.ok());
  // The message is the InvalidShape template with the detail "odd" inserted.
  EXPECT_EQ(r.error().message(), "invalid shape or stride: odd");
}

// Reading value or error from the side a Result or Status does not hold fires an assertion whose
// text contains "ok". Builds with NDEBUG compile that assertion out, so the test skips there.
TEST(Result, ReadingTheSideItDoesNotHoldStopsADebugBuild) {
#ifdef NDEBUG
  GTEST_SKIP() << "a debug assertion";
#else
  const Result<int> failed = CoreError::EmptyBufferTable();
  const Result<int> held = 7;
  // A Status built from a CoreError is failed, while a default-built Status holds no error.
  const Status failed_status = CoreError::EmptyBufferTable();
  const Status ok_status;
  // Both value() and operator* die on a failed Result, and error() dies on a held value.
  EXPECT_DEATH((void)failed.value(), "ok");
  EXPECT_DEATH((void)*failed, "ok");
  EXPECT_DEATH((void)held.error(), "ok");
  // A failed Status dies on value(), just as a failed Result does.
  EXPECT_DEATH(failed_status.value(), "ok");
  EXPECT_DEATH((void)ok_status.error(), "ok");
#endif
}

}  // namespace
}  // namespace quilix
