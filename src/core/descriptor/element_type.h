// Element types: the 26 named kinds plus implementation-private extension
// tags (0xF0-0xFE). The kind index is the row of every per-kind table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.h"

namespace quilix {

enum class ElementKind : uint8_t {
  Float16 = 0, BFloat16, Float32, Float64, Int8, Uint8, Int16, Uint16, Int32, Uint32,
  Int64, Uint64, Bool, Float8E4M3, Float8E5M2, Float8E8M0, Float4E2M1, Float6E2M3,
  Float6E3M2, Float128, Int4, Uint4, Int2, Uint2, Complex64, Complex128, Extension,
};

inline constexpr int kElementKindCount = 27;
inline constexpr int kNamedElementKindCount = 26;
inline constexpr int kTier1ElementKindCount = 13;

class ElementType {
 public:
  constexpr ElementType() = default;
  constexpr ElementType(ElementKind kind) : kind_(kind) {}  // NOLINT: named kinds convert freely
  static constexpr ElementType extension(uint8_t raw_tag) {
    ElementType t(ElementKind::Extension);
    t.raw_ = raw_tag;
    return t;
  }

  static Result<ElementType> from_tag(uint8_t tag);
  uint8_t to_tag() const;

  ElementKind kind() const { return kind_; }
  int index() const { return static_cast<int>(kind_); }
  bool is_extension() const { return kind_ == ElementKind::Extension; }
  uint8_t raw_tag() const { return raw_; }
  bool is_tier1() const { return index() < kTier1ElementKindCount; }
  // Bits per element as the Python face reports them (0 for extensions).
  uint32_t bits() const;
  // Canonical lower-case name ("float32", "extension").
  const char* canonical_name() const { return name(index()); }
  static const char* name(int kind_index);
  // Enumerator name, or "Extension(240)" for an extension tag.
  std::string debug_string() const;

  friend bool operator==(const ElementType& a, const ElementType& b) {
    return a.kind_ == b.kind_ && (a.kind_ != ElementKind::Extension || a.raw_ == b.raw_);
  }

 private:
  // The kind index of a named tag; -1 for every other byte.
  static int named_kind_of_tag(uint8_t tag);

  ElementKind kind_ = ElementKind::Float32;
  uint8_t raw_ = 0;
};

// Inline, so a decoder receives the type in registers: returned through
// memory, its two bytes are stored one by one and read back as one word,
// which stalls the read.
inline Result<ElementType> ElementType::from_tag(uint8_t tag) {
  if (tag == 0x00 || tag == 0xFF) return CoreError::InvalidTypeTag(tag);
  if (const int kind = named_kind_of_tag(tag); kind >= 0)
    return ElementType(static_cast<ElementKind>(kind));
  if (tag == 0x47 || (tag >= 0x80 && tag <= 0xEF)) return CoreError::ReservedTypeTag(tag);
  if (tag >= 0xF0) return ElementType::extension(tag);
  return CoreError::UnknownTypeTag(tag);
}

// Bytes a buffer needs for `count` packed elements of a named type: sub-byte
// types share bytes (the 6-bit floats put four elements in three), and a
// partial group takes a whole one. nullopt when the size does not fit in 64
// bits, and for an extension type, whose width lives in its section.
std::optional<uint64_t> packed_byte_size(ElementType type, uint64_t count);

}  // namespace quilix
