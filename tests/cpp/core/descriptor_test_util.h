// Helpers shared by the descriptor tests: a writer of hand-made descriptor
// bytes whose every field can be set wrong on purpose, and a set of parts
// that assembles by default.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/descriptor/descriptor.h"
#include "result_test_util.h"

namespace quilix::testing {

using Bytes = std::vector<uint8_t>;

inline void put_le(Bytes& out, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// One 16-byte buffer-table row.
inline Bytes row(uint64_t byte_size = 16, uint32_t alignment = 64, uint8_t device = 0x00,
                 uint8_t sync = 0x00, uint8_t memory_class = 0x00, uint8_t reserved = 0x00) {
  Bytes b;
  put_le(b, byte_size, 8);
  put_le(b, alignment, 4);
  b.insert(b.end(), {device, sync, memory_class, reserved});
  return b;
}

// A descriptor on the wire, field by field. By default: float32, row-major,
// shape [4], one 16-byte cpu buffer, no sections, exact length.
struct Wire {
  Bytes magic{0x51, 0x4C, 0x49, 0x58};
  uint8_t major = 1;
  uint8_t minor = 0;
  std::optional<uint32_t> length;  // default: the bytes written
  uint32_t flags = 0;
  uint8_t type_tag = 0x03;
  uint8_t layout_tag = 0x01;
  std::optional<uint32_t> rank;  // default: shape.size()
  std::vector<uint64_t> shape{4};
  uint64_t byte_offset = 0;
  Bytes payload;
  std::optional<uint8_t> buffer_count;  // default: rows.size()
  std::vector<Bytes> rows{row()};
  Bytes sections;  // everything after the buffer table, in wire order
  Bytes trailing;  // after descriptor_length

  Bytes build() const {
    Bytes b = magic;
    b.push_back(major);
    b.push_back(minor);
    put_le(b, 0, 4);
    put_le(b, flags, 4);
    b.push_back(type_tag);
    b.push_back(layout_tag);
    put_le(b, rank.value_or(static_cast<uint32_t>(shape.size())), 4);
    for (uint64_t e : shape) put_le(b, e, 8);
    put_le(b, byte_offset, 8);
    b.insert(b.end(), payload.begin(), payload.end());
    b.push_back(buffer_count.value_or(static_cast<uint8_t>(rows.size())));
    for (const Bytes& r : rows) b.insert(b.end(), r.begin(), r.end());
    b.insert(b.end(), sections.begin(), sections.end());
    const uint32_t len = length.value_or(static_cast<uint32_t>(b.size()));
    for (int i = 0; i < 4; ++i) b[6 + i] = static_cast<uint8_t>(len >> (8 * i));
    b.insert(b.end(), trailing.begin(), trailing.end());
    return b;
  }
};

inline BufferHandle cpu_buffer(uint64_t byte_size = 16) {
  return BufferHandle{byte_size, 64, DeviceKind::Cpu, SyncMode::ProducerSynced,
                      MemoryClass::Standard};
}

template <class T>
T take(Result<T> r) {
  return test_support::must(std::move(r));
}

// The parts of a record; assemble() hands them to the assembling
// constructor. By default they make a float32 [4] row-major tensor.
struct Parts {
  uint8_t major = 1;
  uint8_t minor = 0;
  ElementType element_type = ElementKind::Float32;
  std::vector<uint64_t> shape{4};
  uint64_t byte_offset = 0;
  TensorLayout layout;
  std::vector<BufferHandle> buffers{cpu_buffer()};
  std::optional<Bytes> quantization;
  std::optional<Shard> shard;
  std::optional<Statistics> statistics;
  std::optional<ExtensionType> extension_type;

  Result<TensorDescriptor> assemble() const {
    return TensorDescriptor::assemble(major, minor, element_type, shape, byte_offset, layout,
                                      buffers, quantization, shard, statistics, extension_type);
  }
};

// A packed 4-bit extension type.
inline ExtensionType int4_type() {
  return take(ExtensionType::create(4, 2, false, true, 0, 0, 0, 0, false, true));
}

// Records covering every layout kind and section, each with a name for the
// trace: anything that carries descriptors must carry each of them intact.
std::vector<std::pair<std::string, TensorDescriptor>> sample_records();

}  // namespace quilix::testing
