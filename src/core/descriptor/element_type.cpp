#include "core/descriptor/element_type.h"

#include <array>
#include <numeric>

namespace quilix {
namespace {

struct KindRow {
  const char* enumerator;
  const char* name;
  uint8_t tag;
  uint32_t bits;
};

constexpr KindRow kKinds[kElementKindCount] = {
    {"Float16", "float16", 0x01, 16},        {"BFloat16", "bfloat16", 0x02, 16},
    {"Float32", "float32", 0x03, 32},        {"Float64", "float64", 0x04, 64},
    {"Int8", "int8", 0x10, 8},               {"Uint8", "uint8", 0x11, 8},
    {"Int16", "int16", 0x12, 16},            {"Uint16", "uint16", 0x13, 16},
    {"Int32", "int32", 0x14, 32},            {"Uint32", "uint32", 0x15, 32},
    {"Int64", "int64", 0x16, 64},            {"Uint64", "uint64", 0x17, 64},
    {"Bool", "bool", 0x20, 1},               {"Float8E4M3", "float8_e4m3", 0x40, 8},
    {"Float8E5M2", "float8_e5m2", 0x41, 8},  {"Float8E8M0", "float8_e8m0", 0x42, 8},
    {"Float4E2M1", "float4_e2m1", 0x43, 4},  {"Float6E2M3", "float6_e2m3", 0x44, 6},
    {"Float6E3M2", "float6_e3m2", 0x45, 6},  {"Float128", "float128", 0x46, 128},
    {"Int4", "int4", 0x48, 4},               {"Uint4", "uint4", 0x49, 4},
    {"Int2", "int2", 0x4A, 2},               {"Uint2", "uint2", 0x4B, 2},
    {"Complex64", "complex64", 0x50, 64},    {"Complex128", "complex128", 0x51, 128},
    {"Extension", "extension", 0x00, 0},
};

// How the named kinds pack, in kind order: every `elements` elements take
// `bytes` bytes, the fewest elements that fill whole bytes (four 6-bit
// floats in three). Extension has no row of its own here: its width is in
// its section.
struct Packing {
  uint8_t elements;
  uint8_t bytes;
};

constexpr auto kPacking = [] {
  std::array<Packing, kNamedElementKindCount> table{};
  for (size_t i = 0; i < table.size(); ++i) {
    const uint32_t shared = std::gcd(kKinds[i].bits, uint32_t{8});
    table[i] = {static_cast<uint8_t>(8 / shared), static_cast<uint8_t>(kKinds[i].bits / shared)};
  }
  return table;
}();

// The kind index of each named tag, kNoKind for every other byte: the decoder
// classifies one tag per descriptor, and a table answers without a search.
constexpr uint8_t kNoKind = 0xFF;
constexpr auto kKindOfTag = [] {
  std::array<uint8_t, 256> table{};
  table.fill(kNoKind);
  for (int i = 0; i < kNamedElementKindCount; ++i) table[kKinds[i].tag] = static_cast<uint8_t>(i);
  return table;
}();

}  // namespace

int ElementType::named_kind_of_tag(uint8_t tag) {
  return kKindOfTag[tag] == kNoKind ? -1 : kKindOfTag[tag];
}

uint8_t ElementType::to_tag() const { return is_extension() ? raw_ : kKinds[index()].tag; }

uint32_t ElementType::bits() const { return kKinds[index()].bits; }

const char* ElementType::name(int kind_index) {
  if (kind_index < 0 || kind_index >= kElementKindCount) return "extension";
  return kKinds[kind_index].name;
}

std::optional<uint64_t> packed_byte_size(ElementType type, uint64_t count) {
  if (type.is_extension()) return std::nullopt;
  const Packing p = kPacking[type.index()];
  // Whole groups, rounded up, cannot overflow; only the multiplication can.
  // Most types pack one element per group: no division for them (every
  // construction sizes its buffers through here).
  const uint64_t groups = p.elements == 1 ? count : count / p.elements + (count % p.elements != 0 ? 1 : 0);
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(groups, uint64_t{p.bytes}, &bytes)) return std::nullopt;
  return bytes;
}

std::string ElementType::debug_string() const {
  if (is_extension()) return "Extension(" + std::to_string(raw_) + ")";
  return kKinds[index()].enumerator;
}

}  // namespace quilix
