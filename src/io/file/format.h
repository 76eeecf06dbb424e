// The container file's own vocabulary: its constants, the index entry and
// the key-value metadata; the items it reads and writes are the stream's
// too (io/item.h). The byte layout itself is written by writer.cpp and read
// by reader.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/descriptor/descriptor.h"
#include "io/item.h"

namespace quilix::io {

inline constexpr char kFileMagic[8] = {'Q', 'L', 'I', 'X', 'F', 'I', 'L', 'E'};
inline constexpr char kTrailerMagic[4] = {'Q', 'L', 'I', 'X'};
inline constexpr uint64_t kFileHeaderSize = 64;
inline constexpr uint64_t kFileTrailerSize = 40;
inline constexpr uint8_t kFileMajorVersion = 1;

// Header flag bits.
inline constexpr uint32_t kFlagIndexSortedByName = 0x2;
inline constexpr uint32_t kFlagIndexCrc = 0x4;
inline constexpr uint32_t kKnownFileFlags = 0x7;

// The page size the module exports as PAGE_ALIGNMENT.
inline constexpr uint32_t kDefaultDataAlignment = 4096;
inline constexpr uint32_t kMinDataAlignment = 4096;
inline constexpr uint32_t kMaxDataAlignment = 2097152;
inline constexpr uint64_t kMaxNameLength = 65535;

// One entry of the index section.
struct IndexEntry {
  std::string name;
  uint64_t descriptor_offset = 0;
  uint64_t data_offset = 0;
  uint64_t data_length = 0;
  uint32_t descriptor_length = 0;
  friend bool operator==(const IndexEntry&, const IndexEntry&) = default;
};

// A key-value metadata value. The variant's alternatives stand in wire-tag
// order, so kind() is the tag.
class KvValue {
 public:
  enum class Kind : uint8_t { Str = 1, Int64 = 2, Uint64 = 3, Float64 = 4, Bool = 5, Bytes = 6, Array = 7 };
  using Array = std::vector<KvValue>;
  using Storage = std::variant<std::string, int64_t, uint64_t, double, bool, std::vector<uint8_t>, Array>;

  static KvValue str(std::string v) { return KvValue(Storage(std::in_place_index<0>, std::move(v))); }
  static KvValue int64(int64_t v) { return KvValue(Storage(std::in_place_index<1>, v)); }
  static KvValue uint64(uint64_t v) { return KvValue(Storage(std::in_place_index<2>, v)); }
  static KvValue float64(double v) { return KvValue(Storage(std::in_place_index<3>, v)); }
  static KvValue boolean(bool v) { return KvValue(Storage(std::in_place_index<4>, v)); }
  static KvValue bytes(std::vector<uint8_t> v) { return KvValue(Storage(std::in_place_index<5>, std::move(v))); }
  static KvValue array(Array v) { return KvValue(Storage(std::in_place_index<6>, std::move(v))); }

  Kind kind() const { return static_cast<Kind>(value_.index() + 1); }
  const std::string& as_str() const { return std::get<0>(value_); }
  int64_t as_int64() const { return std::get<1>(value_); }
  uint64_t as_uint64() const { return std::get<2>(value_); }
  double as_float64() const { return std::get<3>(value_); }
  bool as_bool() const { return std::get<4>(value_); }
  const std::vector<uint8_t>& as_bytes() const { return std::get<5>(value_); }
  const Array& as_array() const { return std::get<6>(value_); }
  const Storage& storage() const { return value_; }

  friend bool operator==(const KvValue&, const KvValue&) = default;

 private:
  explicit KvValue(Storage v) : value_(std::move(v)) {}
  Storage value_;
};

struct KvEntry {
  std::string key;
  KvValue value;
  friend bool operator==(const KvEntry&, const KvEntry&) = default;
};

}  // namespace quilix::io
