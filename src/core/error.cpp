#include "core/error.h"

#include <utility>

#include "core/hex.h"

namespace quilix {
namespace {

std::string byte_list(const std::array<uint8_t, 4>& b) {
  std::string out = "[";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out += ", ";
    out += hex_digits(b[i], 2);
  }
  return out + "]";
}

std::string byte_list_decimal(const std::array<uint8_t, 4>& b) {
  std::string out = "[";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(b[i]);
  }
  return out + "]";
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

constexpr const char* kKindNames[kCoreErrorKindCount] = {
    "UnsupportedElementType",
    "InvalidShape",
    "AlignmentError",
    "AlignmentNotPowerOfTwo",
    "AlignmentBelowMinimum",
    "InvalidDeviceTag",
    "ReservedDeviceTag",
    "DeviceTagMismatch",
    "EmptyBufferList",
    "InvalidMemoryClass",
    "ReservedMemoryClass",
    "MemoryClassMismatch",
    "InvalidQuantization",
    "QuantizationDescriptorTooShort",
    "InvalidQuantizationSchemeTag",
    "ReservedQuantizationSchemeTag",
    "PrivateQuantizationSchemeTag",
    "UnknownQuantizationSchemeTag",
    "UnsupportedSchemeVersion",
    "ReservedQuantizationFlagsBits",
    "InvalidBlockSize",
    "InvalidStorageTypeForScheme",
    "QuantizationAxisOutOfBounds",
    "QuantizationShapeMismatch",
    "ZeroPointOutOfRange",
    "QuantizationBufferAliasesData",
    "QuantizationBufferIndexOutOfRange",
    "InvalidTypeTag",
    "ReservedTypeTag",
    "UnknownTypeTag",
    "RankExceedsMaximum",
    "InvalidLayoutTag",
    "ReservedLayoutTag",
    "NamedLayoutTag",
    "PrivateLayoutTag",
    "UnknownLayoutTag",
    "InvalidLayout",
    "IndexRankMismatch",
    "IndexOutOfRange",
    "AddressOverflow",
    "ByteAddressOverflow",
    "LayoutRequiresMultiBuffer",
    "SubpavingNestingTooDeep",
    "DynamicDimInIndexing",
    "IndexArithmeticOverflow",
    "InvalidSyncMode",
    "InvalidMagic",
    "UnsupportedDescriptorVersion",
    "DescriptorTooShort",
    "DescriptorTruncated",
    "ReservedDescriptorFlagBitsSet",
    "ReservedBytesNonZero",
    "EmptyBufferTable",
    "ExtensionTypeFlagMismatch",
    "ExtensionTypePackingInvalid",
    "ExtensionTypeFieldInvalid",
    "ShardOutOfBounds",
    "StatisticsReservedMaskBitsSet",
    "DescriptorLengthMismatch",
    "CompositeHeadHasBuffers",
    "CompositeHeadHasByteOffset",
    "CompositeHeadHasQuantization",
    "InvalidCompositionRule",
    "ReservedCompositionRule",
    "PrivateCompositionRule",
    "InvalidCombineOp",
    "OpenCompositeReserved",
    "InvalidMemberRole",
    "CompositeMemberFlagMismatch",
    "CompositeMemberCountMismatch",
    "CompositeMemberMissingShard",
    "CompositeMemberParentShapeMismatch",
    "CompositeMemberTypeMismatch",
    "CompositeOverlayBaseNotFirst",
    "CompositeOverlayBaseNotSpanning",
    "CompositeOverlayEmpty",
    "CompositePartitionGap",
    "CompositePartitionOverlap",
    "LayoutIsVirtual"};

}  // namespace

const CoreError::Fields CoreError::kNoFields{};

CoreError::CoreError(const CoreError& other)
    : kind_(other.kind_),
      fields_(other.fields_ ? std::make_unique<Fields>(*other.fields_) : nullptr) {}

CoreError& CoreError::operator=(const CoreError& other) {
  if (this != &other) *this = CoreError(other);
  return *this;
}

const char* core_error_kind_name(CoreErrorKind kind) {
  auto i = static_cast<size_t>(kind);
  return i < kCoreErrorKindCount ? kKindNames[i] : "Unknown";
}

CoreError CoreError::UnsupportedElementType(std::string value) {
  CoreError e(CoreErrorKind::UnsupportedElementType);
  e.fields_->text = std::move(value);
  return e;
}

CoreError CoreError::InvalidShape(std::string value) {
  CoreError e(CoreErrorKind::InvalidShape);
  e.fields_->text = std::move(value);
  return e;
}

CoreError CoreError::AlignmentError(uint64_t expected, uint64_t actual) {
  CoreError e(CoreErrorKind::AlignmentError);
  e.fields_->num[0] = static_cast<uint64_t>(expected);
  e.fields_->num[1] = static_cast<uint64_t>(actual);
  return e;
}

CoreError CoreError::AlignmentNotPowerOfTwo(uint32_t alignment) {
  CoreError e(CoreErrorKind::AlignmentNotPowerOfTwo);
  e.fields_->num[0] = static_cast<uint64_t>(alignment);
  return e;
}

CoreError CoreError::AlignmentBelowMinimum(uint32_t alignment, uint32_t minimum) {
  CoreError e(CoreErrorKind::AlignmentBelowMinimum);
  e.fields_->num[0] = static_cast<uint64_t>(alignment);
  e.fields_->num[1] = static_cast<uint64_t>(minimum);
  return e;
}

CoreError CoreError::InvalidDeviceTag(uint8_t value) {
  CoreError e(CoreErrorKind::InvalidDeviceTag);
  e.fields_->num[0] = static_cast<uint64_t>(value);
  return e;
}

CoreError CoreError::ReservedDeviceTag(uint8_t value) {
  CoreError e(CoreErrorKind::ReservedDeviceTag);
  e.fields_->num[0] = static_cast<uint64_t>(value);
  return e;
}

CoreError CoreError::DeviceTagMismatch(uint8_t expected, uint8_t found) {
  CoreError e(CoreErrorKind::DeviceTagMismatch);
  e.fields_->num[0] = static_cast<uint64_t>(expected);
  e.fields_->num[1] = static_cast<uint64_t>(found);
  return e;
}

CoreError CoreError::EmptyBufferList() {
  CoreError e(CoreErrorKind::EmptyBufferList);
  return e;
}

CoreError CoreError::InvalidMemoryClass(uint8_t value) {
  CoreError e(CoreErrorKind::InvalidMemoryClass);
  e.fields_->num[0] = static_cast<uint64_t>(value);
  return e;
}

CoreError CoreError::ReservedMemoryClass(uint8_t value) {
  CoreError e(CoreErrorKind::ReservedMemoryClass);
  e.fields_->num[0] = static_cast<uint64_t>(value);
  return e;
}

CoreError CoreError::MemoryClassMismatch(uint8_t expected, uint8_t found) {
  CoreError e(CoreErrorKind::MemoryClassMismatch);
  e.fields_->num[0] = static_cast<uint64_t>(expected);
  e.fields_->num[1] = static_cast<uint64_t>(found);
  return e;
}

CoreError CoreError::InvalidQuantization(std::string value) {
  CoreError e(CoreErrorKind::InvalidQuantization);
  e.fields_->text = std::move(value);
  return e;
}

CoreError CoreError::QuantizationDescriptorTooShort(uint64_t found, uint64_t needed) {
  CoreError e(CoreErrorKind::QuantizationDescriptorTooShort);
  e.fields_->num[0] = static_cast<uint64_t>(found);
  e.fields_->num[1] = static_cast<uint64_t>(needed);
  return e;
}

CoreError CoreError::InvalidQuantizationSchemeTag(uint8_t value) {
  CoreError e(CoreErrorKind::InvalidQuantizationSchemeTag);
  e.fields_->num[0] = static_cast<uint64_t>(value);
  return e;
}

CoreError CoreError::ReservedQuantizationSchemeTag(uint8_t value) {
  CoreError e(CoreErrorKind::ReservedQuantizationSchemeTag);
  e.fields_->num[0] = static_cast<uint64_t>(value);
  return e;
}

CoreError CoreError::PrivateQuantizationSchemeTag(uint8_t value) {
  CoreError e(CoreErrorKind::PrivateQuantizationSchemeTag);
  e.fields_->num[0] = static_cast<uint64_t>(value);
  return e;
}

CoreError CoreError::UnknownQuantizationSchemeTag(uint8_t value) {
  CoreError e(CoreErrorKind::UnknownQuantizationSchemeTag);
  e.fields_->num[0] = static_cast<uint64_t>(value);
  return e;
}

CoreError CoreError::UnsupportedSchemeVersion(uint8_t tag, uint8_t version, uint8_t supported) {
  CoreError e(CoreErrorKind::UnsupportedSchemeVersion);
  e.fields_->num[0] = static_cast<uint64_t>(tag);
  e.fields_->num[1] = static_cast<uint64_t>(version);
  e.fields_->num[2] = static_cast<uint64_t>(supported);
  return e;
}

CoreError CoreError::ReservedQuantizationFlagsBits(uint16_t flags, uint16_t mask) {
  CoreError e(CoreErrorKind::ReservedQuantizationFlagsBits);
  e.fields_->num[0] = static_cast<uint64_t>(flags);
  e.fields_->num[1] = static_cast<uint64_t>(mask);
  return e;
}

CoreError CoreError::InvalidBlockSize(uint8_t scheme_tag, uint32_t block_size, uint32_t min, uint32_t max) {
  CoreError e(CoreErrorKind::InvalidBlockSize);
  e.fields_->num[0] = static_cast<uint64_t>(scheme_tag);
  e.fields_->num[1] = static_cast<uint64_t>(block_size);
  e.fields_->num[2] = static_cast<uint64_t>(min);
  e.fields_->num[3] = static_cast<uint64_t>(max);
  return e;
}

CoreError CoreError::InvalidStorageTypeForScheme(uint8_t scheme_tag, uint8_t type_tag) {
  CoreError e(CoreErrorKind::InvalidStorageTypeForScheme);
  e.fields_->num[0] = static_cast<uint64_t>(scheme_tag);
  e.fields_->num[1] = static_cast<uint64_t>(type_tag);
  return e;
}

CoreError CoreError::QuantizationAxisOutOfBounds(uint32_t axis, uint32_t rank) {
  CoreError e(CoreErrorKind::QuantizationAxisOutOfBounds);
  e.fields_->num[0] = static_cast<uint64_t>(axis);
  e.fields_->num[1] = static_cast<uint64_t>(rank);
  return e;
}

CoreError CoreError::QuantizationShapeMismatch(uint32_t axis, uint64_t shape_axis, uint32_t block_size, std::string reason) {
  CoreError e(CoreErrorKind::QuantizationShapeMismatch);
  e.fields_->num[0] = static_cast<uint64_t>(axis);
  e.fields_->num[1] = static_cast<uint64_t>(shape_axis);
  e.fields_->num[2] = static_cast<uint64_t>(block_size);
  e.fields_->text = std::move(reason);
  return e;
}

CoreError CoreError::ZeroPointOutOfRange(int32_t zero_point, uint8_t type_tag, int64_t min, int64_t max) {
  CoreError e(CoreErrorKind::ZeroPointOutOfRange);
  e.fields_->num[0] = static_cast<uint64_t>(static_cast<int64_t>(zero_point));
  e.fields_->num[1] = static_cast<uint64_t>(type_tag);
  e.fields_->num[2] = static_cast<uint64_t>(static_cast<int64_t>(min));
  e.fields_->num[3] = static_cast<uint64_t>(static_cast<int64_t>(max));
  return e;
}

CoreError CoreError::QuantizationBufferAliasesData(uint32_t index) {
  CoreError e(CoreErrorKind::QuantizationBufferAliasesData);
  e.fields_->num[0] = static_cast<uint64_t>(index);
  return e;
}

CoreError CoreError::QuantizationBufferIndexOutOfRange(uint32_t index, uint32_t buffer_count) {
  CoreError e(CoreErrorKind::QuantizationBufferIndexOutOfRange);
  e.fields_->num[0] = static_cast<uint64_t>(index);
  e.fields_->num[1] = static_cast<uint64_t>(buffer_count);
  return e;
}

CoreError CoreError::InvalidTypeTag(uint8_t value) {
  CoreError e(CoreErrorKind::InvalidTypeTag);
  e.fields_->num[0] = static_cast<uint64_t>(value);
  return e;
}

CoreError CoreError::ReservedTypeTag(uint8_t value) {
  CoreError e(CoreErrorKind::ReservedTypeTag);
  e.fields_->num[0] = static_cast<uint64_t>(value);
  return e;
}

CoreError CoreError::UnknownTypeTag(uint8_t value) {
  CoreError e(CoreErrorKind::UnknownTypeTag);
  e.fields_->num[0] = static_cast<uint64_t>(value);
  return e;
}

CoreError CoreError::RankExceedsMaximum(uint32_t rank, uint32_t max) {
  CoreError e(CoreErrorKind::RankExceedsMaximum);
  e.fields_->num[0] = static_cast<uint64_t>(rank);
  e.fields_->num[1] = static_cast<uint64_t>(max);
  return e;
}

CoreError CoreError::InvalidLayoutTag(uint8_t value) {
  CoreError e(CoreErrorKind::InvalidLayoutTag);
  e.fields_->num[0] = static_cast<uint64_t>(value);
  return e;
}

CoreError CoreError::ReservedLayoutTag(uint8_t value) {
  CoreError e(CoreErrorKind::ReservedLayoutTag);
  e.fields_->num[0] = static_cast<uint64_t>(value);
  return e;
}

CoreError CoreError::NamedLayoutTag(uint8_t value) {
  CoreError e(CoreErrorKind::NamedLayoutTag);
  e.fields_->num[0] = static_cast<uint64_t>(value);
  return e;
}

CoreError CoreError::PrivateLayoutTag(uint8_t value) {
  CoreError e(CoreErrorKind::PrivateLayoutTag);
  e.fields_->num[0] = static_cast<uint64_t>(value);
  return e;
}

CoreError CoreError::UnknownLayoutTag(uint8_t value) {
  CoreError e(CoreErrorKind::UnknownLayoutTag);
  e.fields_->num[0] = static_cast<uint64_t>(value);
  return e;
}

CoreError CoreError::InvalidLayout(std::string value) {
  CoreError e(CoreErrorKind::InvalidLayout);
  e.fields_->text = std::move(value);
  return e;
}

CoreError CoreError::IndexRankMismatch(uint64_t index_rank, uint64_t shape_rank) {
  CoreError e(CoreErrorKind::IndexRankMismatch);
  e.fields_->num[0] = static_cast<uint64_t>(index_rank);
  e.fields_->num[1] = static_cast<uint64_t>(shape_rank);
  return e;
}

CoreError CoreError::IndexOutOfRange(uint32_t dim, uint64_t index, uint64_t size) {
  CoreError e(CoreErrorKind::IndexOutOfRange);
  e.fields_->num[0] = static_cast<uint64_t>(dim);
  e.fields_->num[1] = static_cast<uint64_t>(index);
  e.fields_->num[2] = static_cast<uint64_t>(size);
  return e;
}

CoreError CoreError::AddressOverflow() {
  CoreError e(CoreErrorKind::AddressOverflow);
  return e;
}

CoreError CoreError::ByteAddressOverflow(uint64_t buffer_size) {
  CoreError e(CoreErrorKind::ByteAddressOverflow);
  e.fields_->num[0] = static_cast<uint64_t>(buffer_size);
  return e;
}

CoreError CoreError::LayoutRequiresMultiBuffer(uint8_t layout_tag) {
  CoreError e(CoreErrorKind::LayoutRequiresMultiBuffer);
  e.fields_->num[0] = static_cast<uint64_t>(layout_tag);
  return e;
}

CoreError CoreError::SubpavingNestingTooDeep() {
  CoreError e(CoreErrorKind::SubpavingNestingTooDeep);
  return e;
}

CoreError CoreError::DynamicDimInIndexing(uint32_t dim) {
  CoreError e(CoreErrorKind::DynamicDimInIndexing);
  e.fields_->num[0] = static_cast<uint64_t>(dim);
  return e;
}

CoreError CoreError::IndexArithmeticOverflow() {
  CoreError e(CoreErrorKind::IndexArithmeticOverflow);
  return e;
}

CoreError CoreError::InvalidSyncMode(uint8_t value) {
  CoreError e(CoreErrorKind::InvalidSyncMode);
  e.fields_->num[0] = static_cast<uint64_t>(value);
  return e;
}

CoreError CoreError::InvalidMagic(const std::array<uint8_t, 4>& got) {
  CoreError e(CoreErrorKind::InvalidMagic);
  e.fields_->bytes = got;
  return e;
}

CoreError CoreError::UnsupportedDescriptorVersion(uint8_t major, uint8_t minor) {
  CoreError e(CoreErrorKind::UnsupportedDescriptorVersion);
  e.fields_->num[0] = static_cast<uint64_t>(major);
  e.fields_->num[1] = static_cast<uint64_t>(minor);
  return e;
}

CoreError CoreError::DescriptorTooShort(uint32_t length) {
  CoreError e(CoreErrorKind::DescriptorTooShort);
  e.fields_->num[0] = static_cast<uint64_t>(length);
  return e;
}

CoreError CoreError::DescriptorTruncated(uint64_t offset, uint64_t needed, uint64_t available) {
  CoreError e(CoreErrorKind::DescriptorTruncated);
  e.fields_->num[0] = static_cast<uint64_t>(offset);
  e.fields_->num[1] = static_cast<uint64_t>(needed);
  e.fields_->num[2] = static_cast<uint64_t>(available);
  return e;
}

CoreError CoreError::ReservedDescriptorFlagBitsSet(uint32_t flags, uint32_t mask) {
  CoreError e(CoreErrorKind::ReservedDescriptorFlagBitsSet);
  e.fields_->num[0] = static_cast<uint64_t>(flags);
  e.fields_->num[1] = static_cast<uint64_t>(mask);
  return e;
}

CoreError CoreError::ReservedBytesNonZero(std::string field) {
  CoreError e(CoreErrorKind::ReservedBytesNonZero);
  e.fields_->text = std::move(field);
  return e;
}

CoreError CoreError::EmptyBufferTable() {
  CoreError e(CoreErrorKind::EmptyBufferTable);
  return e;
}

CoreError CoreError::ExtensionTypeFlagMismatch(uint8_t type_tag, bool flag_set, std::string type_tag_in_range) {
  CoreError e(CoreErrorKind::ExtensionTypeFlagMismatch);
  e.fields_->num[0] = static_cast<uint64_t>(type_tag);
  e.fields_->num[1] = static_cast<uint64_t>(flag_set);
  e.fields_->text = std::move(type_tag_in_range);
  return e;
}

CoreError CoreError::ExtensionTypePackingInvalid(uint8_t packing_factor, uint32_t bit_width) {
  CoreError e(CoreErrorKind::ExtensionTypePackingInvalid);
  e.fields_->num[0] = static_cast<uint64_t>(packing_factor);
  e.fields_->num[1] = static_cast<uint64_t>(bit_width);
  return e;
}

CoreError CoreError::ExtensionTypeFieldInvalid(std::string reason) {
  CoreError e(CoreErrorKind::ExtensionTypeFieldInvalid);
  e.fields_->text = std::move(reason);
  return e;
}

CoreError CoreError::ShardOutOfBounds(uint64_t dim, uint64_t offset, uint64_t size, uint64_t parent) {
  CoreError e(CoreErrorKind::ShardOutOfBounds);
  e.fields_->num[0] = static_cast<uint64_t>(dim);
  e.fields_->num[1] = static_cast<uint64_t>(offset);
  e.fields_->num[2] = static_cast<uint64_t>(size);
  e.fields_->num[3] = static_cast<uint64_t>(parent);
  return e;
}

CoreError CoreError::StatisticsReservedMaskBitsSet(uint32_t mask) {
  CoreError e(CoreErrorKind::StatisticsReservedMaskBitsSet);
  e.fields_->num[0] = static_cast<uint64_t>(mask);
  return e;
}

CoreError CoreError::DescriptorLengthMismatch(uint32_t declared, uint64_t actual) {
  CoreError e(CoreErrorKind::DescriptorLengthMismatch);
  e.fields_->num[0] = static_cast<uint64_t>(declared);
  e.fields_->num[1] = static_cast<uint64_t>(actual);
  return e;
}

CoreError CoreError::CompositeHeadHasBuffers(uint64_t count) {
  CoreError e(CoreErrorKind::CompositeHeadHasBuffers);
  e.fields_->num[0] = count > 255 ? 255 : count;
  return e;
}

CoreError CoreError::CompositeHeadHasByteOffset(uint64_t byte_offset) {
  CoreError e(CoreErrorKind::CompositeHeadHasByteOffset);
  e.fields_->num[0] = static_cast<uint64_t>(byte_offset);
  return e;
}

CoreError CoreError::CompositeHeadHasQuantization() {
  CoreError e(CoreErrorKind::CompositeHeadHasQuantization);
  return e;
}

CoreError CoreError::InvalidCompositionRule(uint8_t value) {
  CoreError e(CoreErrorKind::InvalidCompositionRule);
  e.fields_->num[0] = static_cast<uint64_t>(value);
  return e;
}

CoreError CoreError::ReservedCompositionRule(uint8_t value) {
  CoreError e(CoreErrorKind::ReservedCompositionRule);
  e.fields_->num[0] = static_cast<uint64_t>(value);
  return e;
}

CoreError CoreError::PrivateCompositionRule(uint8_t value) {
  CoreError e(CoreErrorKind::PrivateCompositionRule);
  e.fields_->num[0] = static_cast<uint64_t>(value);
  return e;
}

CoreError CoreError::InvalidCombineOp(uint8_t rule, uint8_t combine_op) {
  CoreError e(CoreErrorKind::InvalidCombineOp);
  e.fields_->num[0] = static_cast<uint64_t>(rule);
  e.fields_->num[1] = static_cast<uint64_t>(combine_op);
  return e;
}

CoreError CoreError::OpenCompositeReserved() {
  CoreError e(CoreErrorKind::OpenCompositeReserved);
  return e;
}

CoreError CoreError::InvalidMemberRole(uint8_t value) {
  CoreError e(CoreErrorKind::InvalidMemberRole);
  e.fields_->num[0] = static_cast<uint64_t>(value);
  return e;
}

CoreError CoreError::CompositeMemberFlagMismatch(uint8_t rule, bool has_flag) {
  CoreError e(CoreErrorKind::CompositeMemberFlagMismatch);
  e.fields_->num[0] = static_cast<uint64_t>(rule);
  e.fields_->num[1] = static_cast<uint64_t>(has_flag);
  return e;
}

CoreError CoreError::CompositeMemberCountMismatch(uint32_t declared, uint32_t actual) {
  CoreError e(CoreErrorKind::CompositeMemberCountMismatch);
  e.fields_->num[0] = static_cast<uint64_t>(declared);
  e.fields_->num[1] = static_cast<uint64_t>(actual);
  return e;
}

CoreError CoreError::CompositeMemberMissingShard(uint64_t index) {
  CoreError e(CoreErrorKind::CompositeMemberMissingShard);
  e.fields_->num[0] = static_cast<uint64_t>(index);
  return e;
}

CoreError CoreError::CompositeMemberParentShapeMismatch(uint64_t index) {
  CoreError e(CoreErrorKind::CompositeMemberParentShapeMismatch);
  e.fields_->num[0] = static_cast<uint64_t>(index);
  return e;
}

CoreError CoreError::CompositeMemberTypeMismatch(uint64_t index, uint8_t member, uint8_t head) {
  CoreError e(CoreErrorKind::CompositeMemberTypeMismatch);
  e.fields_->num[0] = static_cast<uint64_t>(index);
  e.fields_->num[1] = static_cast<uint64_t>(member);
  e.fields_->num[2] = static_cast<uint64_t>(head);
  return e;
}

CoreError CoreError::CompositeOverlayBaseNotFirst() {
  CoreError e(CoreErrorKind::CompositeOverlayBaseNotFirst);
  return e;
}

CoreError CoreError::CompositeOverlayBaseNotSpanning() {
  CoreError e(CoreErrorKind::CompositeOverlayBaseNotSpanning);
  return e;
}

CoreError CoreError::CompositeOverlayEmpty() {
  CoreError e(CoreErrorKind::CompositeOverlayEmpty);
  return e;
}

CoreError CoreError::CompositePartitionGap() {
  CoreError e(CoreErrorKind::CompositePartitionGap);
  return e;
}

CoreError CoreError::CompositePartitionOverlap(uint64_t a, uint64_t b) {
  CoreError e(CoreErrorKind::CompositePartitionOverlap);
  e.fields_->num[0] = static_cast<uint64_t>(a);
  e.fields_->num[1] = static_cast<uint64_t>(b);
  return e;
}

CoreError CoreError::LayoutIsVirtual(uint8_t layout_tag) {
  CoreError e(CoreErrorKind::LayoutIsVirtual);
  e.fields_->num[0] = static_cast<uint64_t>(layout_tag);
  return e;
}

std::string CoreError::message() const {
  const Fields& f = fields();
  switch (kind_) {
    case CoreErrorKind::UnsupportedElementType:
      return std::string("unsupported element type: ") + f.text;
    case CoreErrorKind::InvalidShape:
      return std::string("invalid shape or stride: ") + f.text;
    case CoreErrorKind::AlignmentError:
      return std::string("buffer alignment error: expected ") + std::to_string(f.num[0]) + "-byte alignment, got " + std::to_string(f.num[1]);
    case CoreErrorKind::AlignmentNotPowerOfTwo:
      return std::string("alignment ") + std::to_string(f.num[0]) + " is not a power of two";
    case CoreErrorKind::AlignmentBelowMinimum:
      return std::string("alignment ") + std::to_string(f.num[0]) + " is below the minimum of " + std::to_string(f.num[1]) + " bytes required for non-empty buffers";
    case CoreErrorKind::InvalidDeviceTag:
      return std::string("invalid device tag: 0x") + hex_digits(f.num[0], 2) + " is permanently reserved";
    case CoreErrorKind::ReservedDeviceTag:
      return std::string("reserved device tag: 0x") + hex_digits(f.num[0], 2) + " is reserved for future specification versions";
    case CoreErrorKind::DeviceTagMismatch:
      return std::string("device tag mismatch: expected 0x") + hex_digits(f.num[0], 2) + ", found 0x" + hex_digits(f.num[1], 2);
    case CoreErrorKind::EmptyBufferList:
      return std::string("buffer list is empty");
    case CoreErrorKind::InvalidMemoryClass:
      return std::string("invalid memory class: 0x") + hex_digits(f.num[0], 2) + " is permanently reserved";
    case CoreErrorKind::ReservedMemoryClass:
      return std::string("reserved memory class: 0x") + hex_digits(f.num[0], 2) + " is reserved for future specification versions";
    case CoreErrorKind::MemoryClassMismatch:
      return std::string("memory class mismatch: expected 0x") + hex_digits(f.num[0], 2) + ", found 0x" + hex_digits(f.num[1], 2);
    case CoreErrorKind::InvalidQuantization:
      return std::string("invalid quantization descriptor: ") + f.text;
    case CoreErrorKind::QuantizationDescriptorTooShort:
      return std::string("quantization descriptor too short: have ") + std::to_string(f.num[0]) + " bytes, need " + std::to_string(f.num[1]);
    case CoreErrorKind::InvalidQuantizationSchemeTag:
      return std::string("invalid quantization scheme tag: 0x") + hex_digits(f.num[0], 2) + " is permanently reserved";
    case CoreErrorKind::ReservedQuantizationSchemeTag:
      return std::string("reserved quantization scheme tag: 0x") + hex_digits(f.num[0], 2) + " is reserved for future specification versions";
    case CoreErrorKind::PrivateQuantizationSchemeTag:
      return std::string("private quantization scheme tag: 0x") + hex_digits(f.num[0], 2) + " is implementation-private and not interpretable by this implementation";
    case CoreErrorKind::UnknownQuantizationSchemeTag:
      return std::string("unknown quantization scheme tag: 0x") + hex_digits(f.num[0], 2);
    case CoreErrorKind::UnsupportedSchemeVersion:
      return std::string("unsupported scheme version: scheme tag 0x") + hex_digits(f.num[0], 2) + " version " + std::to_string(f.num[1]) + " is not supported (highest supported: " + std::to_string(f.num[2]) + ")";
    case CoreErrorKind::ReservedQuantizationFlagsBits:
      return std::string("reserved quantization flags bits set: 0x") + hex_digits(f.num[0], 4) + " (reserved mask: 0x" + hex_digits(f.num[1], 4) + ")";
    case CoreErrorKind::InvalidBlockSize:
      return std::string("invalid block_size ") + std::to_string(f.num[1]) + " for scheme 0x" + hex_digits(f.num[0], 2) + ": must be a power of two in [" + std::to_string(f.num[2]) + ", " + std::to_string(f.num[3]) + "]";
    case CoreErrorKind::InvalidStorageTypeForScheme:
      return std::string("element type 0x") + hex_digits(f.num[1], 2) + " is not a valid storage type for scheme 0x" + hex_digits(f.num[0], 2);
    case CoreErrorKind::QuantizationAxisOutOfBounds:
      return std::string("quantization axis ") + std::to_string(f.num[0]) + " out of bounds: rank is " + std::to_string(f.num[1]);
    case CoreErrorKind::QuantizationShapeMismatch:
      return std::string("quantization shape mismatch on axis ") + std::to_string(f.num[0]) + ": shape[axis] = " + std::to_string(f.num[1]) + ", block_size = " + std::to_string(f.num[2]) + ": " + f.text;
    case CoreErrorKind::ZeroPointOutOfRange:
      return std::string("zero_point ") + std::to_string(static_cast<int64_t>(f.num[0])) + " is outside the range of storage type 0x" + hex_digits(f.num[1], 2) + ": [" + std::to_string(static_cast<int64_t>(f.num[2])) + ", " + std::to_string(static_cast<int64_t>(f.num[3])) + "]";
    case CoreErrorKind::QuantizationBufferAliasesData:
      return std::string("quantization parameter buffer index ") + std::to_string(f.num[0]) + " aliases the tensor data buffer index";
    case CoreErrorKind::QuantizationBufferIndexOutOfRange:
      return std::string("quantization parameter buffer index ") + std::to_string(f.num[0]) + " is out of range (buffer_count = " + std::to_string(f.num[1]) + ")";
    case CoreErrorKind::InvalidTypeTag:
      return std::string("invalid type tag: 0x") + hex_digits(f.num[0], 2) + " is permanently reserved and must never appear in a descriptor";
    case CoreErrorKind::ReservedTypeTag:
      return std::string("reserved type tag: 0x") + hex_digits(f.num[0], 2) + " is reserved for future specification versions";
    case CoreErrorKind::UnknownTypeTag:
      return std::string("unknown type tag: 0x") + hex_digits(f.num[0], 2) + " is not recognized by this implementation";
    case CoreErrorKind::RankExceedsMaximum:
      return std::string("rank ") + std::to_string(f.num[0]) + " exceeds the maximum permitted rank of " + std::to_string(f.num[1]);
    case CoreErrorKind::InvalidLayoutTag:
      return std::string("invalid layout tag: 0x") + hex_digits(f.num[0], 2) + " is permanently reserved";
    case CoreErrorKind::ReservedLayoutTag:
      return std::string("reserved layout tag: 0x") + hex_digits(f.num[0], 2) + " is reserved for future specification versions";
    case CoreErrorKind::NamedLayoutTag:
      return std::string("layout tag 0x") + hex_digits(f.num[0], 2) + " has a named descriptor and must not be wrapped as unknown";
    case CoreErrorKind::PrivateLayoutTag:
      return std::string("private layout tag: 0x") + hex_digits(f.num[0], 2) + " is in the private-extension range (0xF0–0xFE)";
    case CoreErrorKind::UnknownLayoutTag:
      return std::string("unknown layout tag: 0x") + hex_digits(f.num[0], 2) + " is not recognized by this implementation";
    case CoreErrorKind::InvalidLayout:
      return std::string("invalid layout descriptor: ") + f.text;
    case CoreErrorKind::IndexRankMismatch:
      return std::string("index rank ") + std::to_string(f.num[0]) + " does not match shape rank " + std::to_string(f.num[1]);
    case CoreErrorKind::IndexOutOfRange:
      return std::string("index[") + std::to_string(f.num[0]) + "] = " + std::to_string(f.num[1]) + " is out of range [0, " + std::to_string(f.num[2]) + ")";
    case CoreErrorKind::AddressOverflow:
      return std::string("address arithmetic overflow");
    case CoreErrorKind::ByteAddressOverflow:
      return std::string("byte address falls outside buffer bounds [0, ") + std::to_string(f.num[0]) + ")";
    case CoreErrorKind::LayoutRequiresMultiBuffer:
      return std::string("layout tag 0x") + hex_digits(f.num[0], 2) + " requires multi-buffer access; use the layout-specific method";
    case CoreErrorKind::SubpavingNestingTooDeep:
      return std::string("layout nesting depth exceeds the implementation limit of 8 levels");
    case CoreErrorKind::DynamicDimInIndexing:
      return std::string("dimension ") + std::to_string(f.num[0]) + " is DYNAMIC and cannot be used for element addressing";
    case CoreErrorKind::IndexArithmeticOverflow:
      return std::string("index arithmetic overflow in space-filling curve computation");
    case CoreErrorKind::InvalidSyncMode:
      return std::string("invalid sync mode byte: 0x") + hex_digits(f.num[0], 2) + " (reserved or invalid)";
    case CoreErrorKind::InvalidMagic:
      return std::string("invalid magic: expected 51 4C 49 58, got ") + byte_list(f.bytes);
    case CoreErrorKind::UnsupportedDescriptorVersion:
      return std::string("unsupported descriptor version ") + std::to_string(f.num[0]) + "." + std::to_string(f.num[1]);
    case CoreErrorKind::DescriptorTooShort:
      return std::string("descriptor_length ") + std::to_string(f.num[0]) + " is below the minimum of 20 bytes";
    case CoreErrorKind::DescriptorTruncated:
      return std::string("descriptor truncated: need ") + std::to_string(f.num[1]) + " bytes at offset " + std::to_string(f.num[0]) + ", have " + std::to_string(f.num[2]);
    case CoreErrorKind::ReservedDescriptorFlagBitsSet:
      return std::string("reserved flag bits set: 0x") + hex_digits(f.num[0], 8) + " (reserved mask: 0x" + hex_digits(f.num[1], 8) + ")";
    case CoreErrorKind::ReservedBytesNonZero:
      return std::string("reserved field '") + f.text + "' must be 0x00";
    case CoreErrorKind::EmptyBufferTable:
      return std::string("buffer_count is 0; at least one buffer handle is required");
    case CoreErrorKind::ExtensionTypeFlagMismatch:
      return std::string("HAS_EXTENSION_TYPE flag is ") + (f.num[1] ? "true" : "false") + " but type_tag 0x" + hex_digits(f.num[0], 2) + " is " + f.text;
    case CoreErrorKind::ExtensionTypePackingInvalid:
      return std::string("extension type packing invalid: bit_width=") + std::to_string(f.num[1]) + ", packing_factor=" + std::to_string(f.num[0]);
    case CoreErrorKind::ExtensionTypeFieldInvalid:
      return std::string("extension type field invalid: ") + f.text;
    case CoreErrorKind::ShardOutOfBounds:
      return std::string("shard out of bounds on dim ") + std::to_string(f.num[0]) + ": offset " + std::to_string(f.num[1]) + " + size " + std::to_string(f.num[2]) + " > parent " + std::to_string(f.num[3]);
    case CoreErrorKind::StatisticsReservedMaskBitsSet:
      return std::string("statistics computed_mask 0x") + hex_digits(f.num[0], 8) + " has reserved bits set";
    case CoreErrorKind::DescriptorLengthMismatch:
      return std::string("descriptor_length mismatch: declared ") + std::to_string(f.num[0]) + ", actual " + std::to_string(f.num[1]);
    case CoreErrorKind::CompositeHeadHasBuffers:
      return std::string("composite head has ") + std::to_string(f.num[0]) + " buffer(s); a composite head (layout_tag 0x0B) MUST have buffer_count = 0";
    case CoreErrorKind::CompositeHeadHasByteOffset:
      return std::string("composite head has byte_offset ") + std::to_string(f.num[0]) + "; a composite head MUST have byte_offset = 0";
    case CoreErrorKind::CompositeHeadHasQuantization:
      return std::string("composite head MUST NOT set HAS_QUANTIZATION (a virtual head owns no stored data)");
    case CoreErrorKind::InvalidCompositionRule:
      return std::string("invalid composition rule: 0x") + hex_digits(f.num[0], 2) + " is permanently reserved";
    case CoreErrorKind::ReservedCompositionRule:
      return std::string("reserved composition rule: 0x") + hex_digits(f.num[0], 2) + " is reserved for future specification versions";
    case CoreErrorKind::PrivateCompositionRule:
      return std::string("private composition rule: 0x") + hex_digits(f.num[0], 2) + " is implementation-private and not interpretable by this implementation";
    case CoreErrorKind::InvalidCombineOp:
      return std::string("invalid combine_op 0x") + hex_digits(f.num[1], 2) + " for composition rule 0x" + hex_digits(f.num[0], 2);
    case CoreErrorKind::OpenCompositeReserved:
      return std::string("member_count = 0xFFFFFFFF (open composite) is reserved and not usable in v1.0");
    case CoreErrorKind::InvalidMemberRole:
      return std::string("invalid composite member_role: 0x") + hex_digits(f.num[0], 2) + " (MUST be 0x00 correction or 0x01 base)";
    case CoreErrorKind::CompositeMemberFlagMismatch:
      return std::string("composite member HAS_COMPOSITE_MEMBER presence (") + (f.num[1] ? "true" : "false") + ") disagrees with composition rule 0x" + hex_digits(f.num[0], 2);
    case CoreErrorKind::CompositeMemberCountMismatch:
      return std::string("composite member_count mismatch: head declared ") + std::to_string(f.num[0]) + ", but " + std::to_string(f.num[1]) + " member(s) were supplied";
    case CoreErrorKind::CompositeMemberMissingShard:
      return std::string("composite member ") + std::to_string(f.num[0]) + " is missing a shard section (partition/overlay members MUST carry HAS_SHARD)";
    case CoreErrorKind::CompositeMemberParentShapeMismatch:
      return std::string("composite member ") + std::to_string(f.num[0]) + ": shard parent_shape does not equal the head's shape";
    case CoreErrorKind::CompositeMemberTypeMismatch:
      return std::string("composite member ") + std::to_string(f.num[0]) + ": decoded type 0x" + hex_digits(f.num[1], 2) + " does not equal head type_tag 0x" + hex_digits(f.num[2], 2);
    case CoreErrorKind::CompositeOverlayBaseNotFirst:
      return std::string("overlay composite: the base member (member_role = 0x01) MUST be first, and only the first member may be the base");
    case CoreErrorKind::CompositeOverlayBaseNotSpanning:
      return std::string("overlay composite: the base member MUST span the whole index space (zero shard_offset, shape == head shape)");
    case CoreErrorKind::CompositeOverlayEmpty:
      return std::string("overlay composite MUST have at least one member (the base); member_count = 0 is rejected");
    case CoreErrorKind::CompositePartitionGap:
      return std::string("partition composite: member boxes do not exactly cover the head's index space (gap detected)");
    case CoreErrorKind::CompositePartitionOverlap:
      return std::string("partition composite: member ") + std::to_string(f.num[0]) + " and member " + std::to_string(f.num[1]) + " boxes overlap";
    case CoreErrorKind::LayoutIsVirtual:
      return std::string("layout tag 0x") + hex_digits(f.num[0], 2) + " is virtual (owns no data) and does not support element addressing";  }
  return "unknown core error";
}

std::string CoreError::debug_string() const {
  const Fields& f = fields();
  switch (kind_) {
    case CoreErrorKind::UnsupportedElementType:
      return std::string("UnsupportedElementType(") + quoted(f.text) + ")";
    case CoreErrorKind::InvalidShape:
      return std::string("InvalidShape(") + quoted(f.text) + ")";
    case CoreErrorKind::AlignmentError:
      return std::string("AlignmentError") + " { expected: " + std::to_string(f.num[0]) + ", actual: " + std::to_string(f.num[1]) + " }";
    case CoreErrorKind::AlignmentNotPowerOfTwo:
      return std::string("AlignmentNotPowerOfTwo") + " { alignment: " + std::to_string(f.num[0]) + " }";
    case CoreErrorKind::AlignmentBelowMinimum:
      return std::string("AlignmentBelowMinimum") + " { alignment: " + std::to_string(f.num[0]) + ", minimum: " + std::to_string(f.num[1]) + " }";
    case CoreErrorKind::InvalidDeviceTag:
      return std::string("InvalidDeviceTag(") + std::to_string(f.num[0]) + ")";
    case CoreErrorKind::ReservedDeviceTag:
      return std::string("ReservedDeviceTag(") + std::to_string(f.num[0]) + ")";
    case CoreErrorKind::DeviceTagMismatch:
      return std::string("DeviceTagMismatch") + " { expected: " + std::to_string(f.num[0]) + ", found: " + std::to_string(f.num[1]) + " }";
    case CoreErrorKind::EmptyBufferList:
      return std::string("EmptyBufferList");
    case CoreErrorKind::InvalidMemoryClass:
      return std::string("InvalidMemoryClass(") + std::to_string(f.num[0]) + ")";
    case CoreErrorKind::ReservedMemoryClass:
      return std::string("ReservedMemoryClass(") + std::to_string(f.num[0]) + ")";
    case CoreErrorKind::MemoryClassMismatch:
      return std::string("MemoryClassMismatch") + " { expected: " + std::to_string(f.num[0]) + ", found: " + std::to_string(f.num[1]) + " }";
    case CoreErrorKind::InvalidQuantization:
      return std::string("InvalidQuantization(") + quoted(f.text) + ")";
    case CoreErrorKind::QuantizationDescriptorTooShort:
      return std::string("QuantizationDescriptorTooShort") + " { found: " + std::to_string(f.num[0]) + ", needed: " + std::to_string(f.num[1]) + " }";
    case CoreErrorKind::InvalidQuantizationSchemeTag:
      return std::string("InvalidQuantizationSchemeTag(") + std::to_string(f.num[0]) + ")";
    case CoreErrorKind::ReservedQuantizationSchemeTag:
      return std::string("ReservedQuantizationSchemeTag(") + std::to_string(f.num[0]) + ")";
    case CoreErrorKind::PrivateQuantizationSchemeTag:
      return std::string("PrivateQuantizationSchemeTag(") + std::to_string(f.num[0]) + ")";
    case CoreErrorKind::UnknownQuantizationSchemeTag:
      return std::string("UnknownQuantizationSchemeTag(") + std::to_string(f.num[0]) + ")";
    case CoreErrorKind::UnsupportedSchemeVersion:
      return std::string("UnsupportedSchemeVersion") + " { tag: " + std::to_string(f.num[0]) + ", version: " + std::to_string(f.num[1]) + ", supported: " + std::to_string(f.num[2]) + " }";
    case CoreErrorKind::ReservedQuantizationFlagsBits:
      return std::string("ReservedQuantizationFlagsBits") + " { flags: " + std::to_string(f.num[0]) + ", mask: " + std::to_string(f.num[1]) + " }";
    case CoreErrorKind::InvalidBlockSize:
      return std::string("InvalidBlockSize") + " { scheme_tag: " + std::to_string(f.num[0]) + ", block_size: " + std::to_string(f.num[1]) + ", min: " + std::to_string(f.num[2]) + ", max: " + std::to_string(f.num[3]) + " }";
    case CoreErrorKind::InvalidStorageTypeForScheme:
      return std::string("InvalidStorageTypeForScheme") + " { scheme_tag: " + std::to_string(f.num[0]) + ", type_tag: " + std::to_string(f.num[1]) + " }";
    case CoreErrorKind::QuantizationAxisOutOfBounds:
      return std::string("QuantizationAxisOutOfBounds") + " { axis: " + std::to_string(f.num[0]) + ", rank: " + std::to_string(f.num[1]) + " }";
    case CoreErrorKind::QuantizationShapeMismatch:
      return std::string("QuantizationShapeMismatch") + " { axis: " + std::to_string(f.num[0]) + ", shape_axis: " + std::to_string(f.num[1]) + ", block_size: " + std::to_string(f.num[2]) + ", reason: " + quoted(f.text) + " }";
    case CoreErrorKind::ZeroPointOutOfRange:
      return std::string("ZeroPointOutOfRange") + " { zero_point: " + std::to_string(static_cast<int64_t>(f.num[0])) + ", type_tag: " + std::to_string(f.num[1]) + ", min: " + std::to_string(static_cast<int64_t>(f.num[2])) + ", max: " + std::to_string(static_cast<int64_t>(f.num[3])) + " }";
    case CoreErrorKind::QuantizationBufferAliasesData:
      return std::string("QuantizationBufferAliasesData") + " { index: " + std::to_string(f.num[0]) + " }";
    case CoreErrorKind::QuantizationBufferIndexOutOfRange:
      return std::string("QuantizationBufferIndexOutOfRange") + " { index: " + std::to_string(f.num[0]) + ", buffer_count: " + std::to_string(f.num[1]) + " }";
    case CoreErrorKind::InvalidTypeTag:
      return std::string("InvalidTypeTag(") + std::to_string(f.num[0]) + ")";
    case CoreErrorKind::ReservedTypeTag:
      return std::string("ReservedTypeTag(") + std::to_string(f.num[0]) + ")";
    case CoreErrorKind::UnknownTypeTag:
      return std::string("UnknownTypeTag(") + std::to_string(f.num[0]) + ")";
    case CoreErrorKind::RankExceedsMaximum:
      return std::string("RankExceedsMaximum") + " { rank: " + std::to_string(f.num[0]) + ", max: " + std::to_string(f.num[1]) + " }";
    case CoreErrorKind::InvalidLayoutTag:
      return std::string("InvalidLayoutTag(") + std::to_string(f.num[0]) + ")";
    case CoreErrorKind::ReservedLayoutTag:
      return std::string("ReservedLayoutTag(") + std::to_string(f.num[0]) + ")";
    case CoreErrorKind::NamedLayoutTag:
      return std::string("NamedLayoutTag(") + std::to_string(f.num[0]) + ")";
    case CoreErrorKind::PrivateLayoutTag:
      return std::string("PrivateLayoutTag(") + std::to_string(f.num[0]) + ")";
    case CoreErrorKind::UnknownLayoutTag:
      return std::string("UnknownLayoutTag(") + std::to_string(f.num[0]) + ")";
    case CoreErrorKind::InvalidLayout:
      return std::string("InvalidLayout(") + quoted(f.text) + ")";
    case CoreErrorKind::IndexRankMismatch:
      return std::string("IndexRankMismatch") + " { index_rank: " + std::to_string(f.num[0]) + ", shape_rank: " + std::to_string(f.num[1]) + " }";
    case CoreErrorKind::IndexOutOfRange:
      return std::string("IndexOutOfRange") + " { dim: " + std::to_string(f.num[0]) + ", index: " + std::to_string(f.num[1]) + ", size: " + std::to_string(f.num[2]) + " }";
    case CoreErrorKind::AddressOverflow:
      return std::string("AddressOverflow");
    case CoreErrorKind::ByteAddressOverflow:
      return std::string("ByteAddressOverflow") + " { buffer_size: " + std::to_string(f.num[0]) + " }";
    case CoreErrorKind::LayoutRequiresMultiBuffer:
      return std::string("LayoutRequiresMultiBuffer") + " { layout_tag: " + std::to_string(f.num[0]) + " }";
    case CoreErrorKind::SubpavingNestingTooDeep:
      return std::string("SubpavingNestingTooDeep");
    case CoreErrorKind::DynamicDimInIndexing:
      return std::string("DynamicDimInIndexing") + " { dim: " + std::to_string(f.num[0]) + " }";
    case CoreErrorKind::IndexArithmeticOverflow:
      return std::string("IndexArithmeticOverflow");
    case CoreErrorKind::InvalidSyncMode:
      return std::string("InvalidSyncMode(") + std::to_string(f.num[0]) + ")";
    case CoreErrorKind::InvalidMagic:
      return std::string("InvalidMagic") + " { got: " + byte_list_decimal(f.bytes) + " }";
    case CoreErrorKind::UnsupportedDescriptorVersion:
      return std::string("UnsupportedDescriptorVersion") + " { major: " + std::to_string(f.num[0]) + ", minor: " + std::to_string(f.num[1]) + " }";
    case CoreErrorKind::DescriptorTooShort:
      return std::string("DescriptorTooShort") + " { length: " + std::to_string(f.num[0]) + " }";
    case CoreErrorKind::DescriptorTruncated:
      return std::string("DescriptorTruncated") + " { offset: " + std::to_string(f.num[0]) + ", needed: " + std::to_string(f.num[1]) + ", available: " + std::to_string(f.num[2]) + " }";
    case CoreErrorKind::ReservedDescriptorFlagBitsSet:
      return std::string("ReservedDescriptorFlagBitsSet") + " { flags: " + std::to_string(f.num[0]) + ", mask: " + std::to_string(f.num[1]) + " }";
    case CoreErrorKind::ReservedBytesNonZero:
      return std::string("ReservedBytesNonZero") + " { field: " + quoted(f.text) + " }";
    case CoreErrorKind::EmptyBufferTable:
      return std::string("EmptyBufferTable");
    case CoreErrorKind::ExtensionTypeFlagMismatch:
      return std::string("ExtensionTypeFlagMismatch") + " { type_tag: " + std::to_string(f.num[0]) + ", flag_set: " + std::string(f.num[1] ? "true" : "false") + ", type_tag_in_range: " + quoted(f.text) + " }";
    case CoreErrorKind::ExtensionTypePackingInvalid:
      return std::string("ExtensionTypePackingInvalid") + " { packing_factor: " + std::to_string(f.num[0]) + ", bit_width: " + std::to_string(f.num[1]) + " }";
    case CoreErrorKind::ExtensionTypeFieldInvalid:
      return std::string("ExtensionTypeFieldInvalid") + " { reason: " + quoted(f.text) + " }";
    case CoreErrorKind::ShardOutOfBounds:
      return std::string("ShardOutOfBounds") + " { dim: " + std::to_string(f.num[0]) + ", offset: " + std::to_string(f.num[1]) + ", size: " + std::to_string(f.num[2]) + ", parent: " + std::to_string(f.num[3]) + " }";
    case CoreErrorKind::StatisticsReservedMaskBitsSet:
      return std::string("StatisticsReservedMaskBitsSet") + " { mask: " + std::to_string(f.num[0]) + " }";
    case CoreErrorKind::DescriptorLengthMismatch:
      return std::string("DescriptorLengthMismatch") + " { declared: " + std::to_string(f.num[0]) + ", actual: " + std::to_string(f.num[1]) + " }";
    case CoreErrorKind::CompositeHeadHasBuffers:
      return std::string("CompositeHeadHasBuffers") + " { count: " + std::to_string(f.num[0]) + " }";
    case CoreErrorKind::CompositeHeadHasByteOffset:
      return std::string("CompositeHeadHasByteOffset") + " { byte_offset: " + std::to_string(f.num[0]) + " }";
    case CoreErrorKind::CompositeHeadHasQuantization:
      return std::string("CompositeHeadHasQuantization");
    case CoreErrorKind::InvalidCompositionRule:
      return std::string("InvalidCompositionRule(") + std::to_string(f.num[0]) + ")";
    case CoreErrorKind::ReservedCompositionRule:
      return std::string("ReservedCompositionRule(") + std::to_string(f.num[0]) + ")";
    case CoreErrorKind::PrivateCompositionRule:
      return std::string("PrivateCompositionRule(") + std::to_string(f.num[0]) + ")";
    case CoreErrorKind::InvalidCombineOp:
      return std::string("InvalidCombineOp") + " { rule: " + std::to_string(f.num[0]) + ", combine_op: " + std::to_string(f.num[1]) + " }";
    case CoreErrorKind::OpenCompositeReserved:
      return std::string("OpenCompositeReserved");
    case CoreErrorKind::InvalidMemberRole:
      return std::string("InvalidMemberRole(") + std::to_string(f.num[0]) + ")";
    case CoreErrorKind::CompositeMemberFlagMismatch:
      return std::string("CompositeMemberFlagMismatch") + " { rule: " + std::to_string(f.num[0]) + ", has_flag: " + std::string(f.num[1] ? "true" : "false") + " }";
    case CoreErrorKind::CompositeMemberCountMismatch:
      return std::string("CompositeMemberCountMismatch") + " { declared: " + std::to_string(f.num[0]) + ", actual: " + std::to_string(f.num[1]) + " }";
    case CoreErrorKind::CompositeMemberMissingShard:
      return std::string("CompositeMemberMissingShard") + " { index: " + std::to_string(f.num[0]) + " }";
    case CoreErrorKind::CompositeMemberParentShapeMismatch:
      return std::string("CompositeMemberParentShapeMismatch") + " { index: " + std::to_string(f.num[0]) + " }";
    case CoreErrorKind::CompositeMemberTypeMismatch:
      return std::string("CompositeMemberTypeMismatch") + " { index: " + std::to_string(f.num[0]) + ", member: " + std::to_string(f.num[1]) + ", head: " + std::to_string(f.num[2]) + " }";
    case CoreErrorKind::CompositeOverlayBaseNotFirst:
      return std::string("CompositeOverlayBaseNotFirst");
    case CoreErrorKind::CompositeOverlayBaseNotSpanning:
      return std::string("CompositeOverlayBaseNotSpanning");
    case CoreErrorKind::CompositeOverlayEmpty:
      return std::string("CompositeOverlayEmpty");
    case CoreErrorKind::CompositePartitionGap:
      return std::string("CompositePartitionGap");
    case CoreErrorKind::CompositePartitionOverlap:
      return std::string("CompositePartitionOverlap") + " { a: " + std::to_string(f.num[0]) + ", b: " + std::to_string(f.num[1]) + " }";
    case CoreErrorKind::LayoutIsVirtual:
      return std::string("LayoutIsVirtual") + " { layout_tag: " + std::to_string(f.num[0]) + " }";  }
  return "Unknown";
}

}  // namespace quilix
