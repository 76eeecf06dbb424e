// CoreError: the single error value of the format core. A kind's number is its
// position in CoreErrorKind and is part of the external contract (C status
// codes, container error numbering), so kinds are never reordered or removed.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace quilix {

enum class CoreErrorKind : uint8_t {
  UnsupportedElementType = 0,
  InvalidShape = 1,
  AlignmentError = 2,
  AlignmentNotPowerOfTwo = 3,
  AlignmentBelowMinimum = 4,
  InvalidDeviceTag = 5,
  ReservedDeviceTag = 6,
  DeviceTagMismatch = 7,
  EmptyBufferList = 8,
  InvalidMemoryClass = 9,
  ReservedMemoryClass = 10,
  MemoryClassMismatch = 11,
  InvalidQuantization = 12,
  QuantizationDescriptorTooShort = 13,
  InvalidQuantizationSchemeTag = 14,
  ReservedQuantizationSchemeTag = 15,
  PrivateQuantizationSchemeTag = 16,
  UnknownQuantizationSchemeTag = 17,
  UnsupportedSchemeVersion = 18,
  ReservedQuantizationFlagsBits = 19,
  InvalidBlockSize = 20,
  InvalidStorageTypeForScheme = 21,
  QuantizationAxisOutOfBounds = 22,
  QuantizationShapeMismatch = 23,
  ZeroPointOutOfRange = 24,
  QuantizationBufferAliasesData = 25,
  QuantizationBufferIndexOutOfRange = 26,
  InvalidTypeTag = 27,
  ReservedTypeTag = 28,
  UnknownTypeTag = 29,
  RankExceedsMaximum = 30,
  InvalidLayoutTag = 31,
  ReservedLayoutTag = 32,
  NamedLayoutTag = 33,
  PrivateLayoutTag = 34,
  UnknownLayoutTag = 35,
  InvalidLayout = 36,
  IndexRankMismatch = 37,
  IndexOutOfRange = 38,
  AddressOverflow = 39,
  ByteAddressOverflow = 40,
  LayoutRequiresMultiBuffer = 41,
  SubpavingNestingTooDeep = 42,
  DynamicDimInIndexing = 43,
  IndexArithmeticOverflow = 44,
  InvalidSyncMode = 45,
  InvalidMagic = 46,
  UnsupportedDescriptorVersion = 47,
  DescriptorTooShort = 48,
  DescriptorTruncated = 49,
  ReservedDescriptorFlagBitsSet = 50,
  ReservedBytesNonZero = 51,
  EmptyBufferTable = 52,
  ExtensionTypeFlagMismatch = 53,
  ExtensionTypePackingInvalid = 54,
  ExtensionTypeFieldInvalid = 55,
  ShardOutOfBounds = 56,
  StatisticsReservedMaskBitsSet = 57,
  DescriptorLengthMismatch = 58,
  CompositeHeadHasBuffers = 59,
  CompositeHeadHasByteOffset = 60,
  CompositeHeadHasQuantization = 61,
  InvalidCompositionRule = 62,
  ReservedCompositionRule = 63,
  PrivateCompositionRule = 64,
  InvalidCombineOp = 65,
  OpenCompositeReserved = 66,
  InvalidMemberRole = 67,
  CompositeMemberFlagMismatch = 68,
  CompositeMemberCountMismatch = 69,
  CompositeMemberMissingShard = 70,
  CompositeMemberParentShapeMismatch = 71,
  CompositeMemberTypeMismatch = 72,
  CompositeOverlayBaseNotFirst = 73,
  CompositeOverlayBaseNotSpanning = 74,
  CompositeOverlayEmpty = 75,
  CompositePartitionGap = 76,
  CompositePartitionOverlap = 77,
  LayoutIsVirtual = 78,};

inline constexpr int kCoreErrorKindCount = 79;

// Name of a kind as it appears in debug text ("DescriptorTruncated").
const char* core_error_kind_name(CoreErrorKind kind);

class CoreError {
 public:
  // One factory per kind, named after the kind, taking its fields in
  // declaration order. Unnamed single-field kinds take `value`.
  static CoreError UnsupportedElementType(std::string value);
  static CoreError InvalidShape(std::string value);
  static CoreError AlignmentError(uint64_t expected, uint64_t actual);
  static CoreError AlignmentNotPowerOfTwo(uint32_t alignment);
  static CoreError AlignmentBelowMinimum(uint32_t alignment, uint32_t minimum);
  static CoreError InvalidDeviceTag(uint8_t value);
  static CoreError ReservedDeviceTag(uint8_t value);
  static CoreError DeviceTagMismatch(uint8_t expected, uint8_t found);
  static CoreError EmptyBufferList();
  static CoreError InvalidMemoryClass(uint8_t value);
  static CoreError ReservedMemoryClass(uint8_t value);
  static CoreError MemoryClassMismatch(uint8_t expected, uint8_t found);
  static CoreError InvalidQuantization(std::string value);
  static CoreError QuantizationDescriptorTooShort(uint64_t found, uint64_t needed);
  static CoreError InvalidQuantizationSchemeTag(uint8_t value);
  static CoreError ReservedQuantizationSchemeTag(uint8_t value);
  static CoreError PrivateQuantizationSchemeTag(uint8_t value);
  static CoreError UnknownQuantizationSchemeTag(uint8_t value);
  static CoreError UnsupportedSchemeVersion(uint8_t tag, uint8_t version, uint8_t supported);
  static CoreError ReservedQuantizationFlagsBits(uint16_t flags, uint16_t mask);
  static CoreError InvalidBlockSize(uint8_t scheme_tag, uint32_t block_size, uint32_t min, uint32_t max);
  static CoreError InvalidStorageTypeForScheme(uint8_t scheme_tag, uint8_t type_tag);
  static CoreError QuantizationAxisOutOfBounds(uint32_t axis, uint32_t rank);
  static CoreError QuantizationShapeMismatch(uint32_t axis, uint64_t shape_axis, uint32_t block_size, std::string reason);
  static CoreError ZeroPointOutOfRange(int32_t zero_point, uint8_t type_tag, int64_t min, int64_t max);
  static CoreError QuantizationBufferAliasesData(uint32_t index);
  static CoreError QuantizationBufferIndexOutOfRange(uint32_t index, uint32_t buffer_count);
  static CoreError InvalidTypeTag(uint8_t value);
  static CoreError ReservedTypeTag(uint8_t value);
  static CoreError UnknownTypeTag(uint8_t value);
  static CoreError RankExceedsMaximum(uint32_t rank, uint32_t max);
  static CoreError InvalidLayoutTag(uint8_t value);
  static CoreError ReservedLayoutTag(uint8_t value);
  static CoreError NamedLayoutTag(uint8_t value);
  static CoreError PrivateLayoutTag(uint8_t value);
  static CoreError UnknownLayoutTag(uint8_t value);
  static CoreError InvalidLayout(std::string value);
  static CoreError IndexRankMismatch(uint64_t index_rank, uint64_t shape_rank);
  static CoreError IndexOutOfRange(uint32_t dim, uint64_t index, uint64_t size);
  static CoreError AddressOverflow();
  static CoreError ByteAddressOverflow(uint64_t buffer_size);
  static CoreError LayoutRequiresMultiBuffer(uint8_t layout_tag);
  static CoreError SubpavingNestingTooDeep();
  static CoreError DynamicDimInIndexing(uint32_t dim);
  static CoreError IndexArithmeticOverflow();
  static CoreError InvalidSyncMode(uint8_t value);
  static CoreError InvalidMagic(const std::array<uint8_t, 4>& got);
  static CoreError UnsupportedDescriptorVersion(uint8_t major, uint8_t minor);
  static CoreError DescriptorTooShort(uint32_t length);
  static CoreError DescriptorTruncated(uint64_t offset, uint64_t needed, uint64_t available);
  static CoreError ReservedDescriptorFlagBitsSet(uint32_t flags, uint32_t mask);
  static CoreError ReservedBytesNonZero(std::string field);
  static CoreError EmptyBufferTable();
  static CoreError ExtensionTypeFlagMismatch(uint8_t type_tag, bool flag_set, std::string type_tag_in_range);
  static CoreError ExtensionTypePackingInvalid(uint8_t packing_factor, uint32_t bit_width);
  static CoreError ExtensionTypeFieldInvalid(std::string reason);
  static CoreError ShardOutOfBounds(uint64_t dim, uint64_t offset, uint64_t size, uint64_t parent);
  static CoreError StatisticsReservedMaskBitsSet(uint32_t mask);
  static CoreError DescriptorLengthMismatch(uint32_t declared, uint64_t actual);
  static CoreError CompositeHeadHasBuffers(uint64_t count);
  static CoreError CompositeHeadHasByteOffset(uint64_t byte_offset);
  static CoreError CompositeHeadHasQuantization();
  static CoreError InvalidCompositionRule(uint8_t value);
  static CoreError ReservedCompositionRule(uint8_t value);
  static CoreError PrivateCompositionRule(uint8_t value);
  static CoreError InvalidCombineOp(uint8_t rule, uint8_t combine_op);
  static CoreError OpenCompositeReserved();
  static CoreError InvalidMemberRole(uint8_t value);
  static CoreError CompositeMemberFlagMismatch(uint8_t rule, bool has_flag);
  static CoreError CompositeMemberCountMismatch(uint32_t declared, uint32_t actual);
  static CoreError CompositeMemberMissingShard(uint64_t index);
  static CoreError CompositeMemberParentShapeMismatch(uint64_t index);
  static CoreError CompositeMemberTypeMismatch(uint64_t index, uint8_t member, uint8_t head);
  static CoreError CompositeOverlayBaseNotFirst();
  static CoreError CompositeOverlayBaseNotSpanning();
  static CoreError CompositeOverlayEmpty();
  static CoreError CompositePartitionGap();
  static CoreError CompositePartitionOverlap(uint64_t a, uint64_t b);
  static CoreError LayoutIsVirtual(uint8_t layout_tag);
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

  CoreError(const CoreError& other);
  CoreError& operator=(const CoreError& other);
  CoreError(CoreError&&) noexcept = default;
  CoreError& operator=(CoreError&&) noexcept = default;
  ~CoreError() = default;

  friend bool operator==(const CoreError& a, const CoreError& b) {
    return a.kind_ == b.kind_ && a.fields() == b.fields();
  }

 private:
  // The fields live behind one pointer: every Result of the format core
  // holds room for an error, and the decoders pass errors up through many
  // of them, so the error must be small and cheap to move.
  struct Fields {
    std::array<uint64_t, 4> num{};
    std::string text;
    std::array<uint8_t, 4> bytes{};
    friend bool operator==(const Fields&, const Fields&) = default;
  };
  static const Fields kNoFields;

  explicit CoreError(CoreErrorKind kind) : kind_(kind), fields_(std::make_unique<Fields>()) {}
  // A moved-from error reads as having no fields.
  const Fields& fields() const { return fields_ ? *fields_ : kNoFields; }

  CoreErrorKind kind_;
  std::unique_ptr<Fields> fields_;
};

}  // namespace quilix
