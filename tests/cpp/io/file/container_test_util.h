// Shared by the container file tests: tensors and composites to write, a
// writer into memory, and a reader over the bytes it produced.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "../io_test_util.h"
#include "../../core/descriptor_test_util.h"
#include "core/descriptor/composite.h"
#include "io/file/reader.h"
#include "io/file/save.h"
#include "io/file/writer.h"
#include "io/sink.h"

namespace quilix::io::testing {

using Bytes = std::vector<uint8_t>;
using quilix::testing::cpu_buffer;
using quilix::testing::Parts;

using test_support::must;

inline Bytes pattern(size_t n, uint8_t seed = 1) {
  Bytes v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 2654435761u) >> 11) ^ seed;
  return v;
}

// float32 [n / 4], one cpu buffer of n bytes.
inline TensorDescriptor vec_bytes(uint64_t n) {
  Parts p;
  p.shape = {n / 4};
  p.buffers = {cpu_buffer(n)};
  return must(p.assemble());
}

// A group composite head of `members` members.
inline TensorDescriptor group_head(uint32_t members) {
  Parts p;
  p.shape = {4};
  p.layout = CompositeLayout{CompositionRule::group(), members};
  p.buffers = {};
  return must(p.assemble());
}

// A tensor to write, with its bytes owned here.
struct OwnedTensor {
  std::string name;
  TensorDescriptor descriptor;
  std::vector<Bytes> buffers;

  std::vector<ConstBytes> spans() const { return {buffers.begin(), buffers.end()}; }
  WriteItem member() const { return WriteItem::tensor(name, descriptor, spans()); }
};

inline OwnedTensor owned(std::string name, TensorDescriptor d, uint8_t seed = 1) {
  std::vector<Bytes> buffers;
  for (const auto& row : d.buffers()) buffers.push_back(pattern(row.byte_size, seed++));
  return OwnedTensor{std::move(name), std::move(d), std::move(buffers)};
}

inline WriteItem composite_member(std::string name, const TensorDescriptor& head,
                                  std::vector<WriteItem> members) {
  return WriteItem::composite(std::move(name), head, std::move(members));
}

// Writes the entries and key-value pairs into memory with `options`.
inline ContainerResult<Bytes> write_file(const std::vector<WriteItem>& entries,
                                         const std::vector<KvEntry>& kv = {},
                                         WriterOptions options = {}) {
  MemorySink sink;
  QLX_ASSIGN_OR_RETURN(FileWriter writer, FileWriter::create(sink, options));
  for (const auto& e : entries) {
    if (e.is_composite()) QLX_TRY(writer.write_composite(e.name(), e.descriptor(), e.members()));
    else QLX_TRY(writer.write_tensor(e.name(), e.descriptor(), e.buffers()));
  }
  QLX_TRY(std::move(writer).finish(kv));
  return must(sink.bytes());
}

// Opens the bytes and reads `names` (every entry when absent).
inline ContainerResult<std::vector<ContainerItem>> read_file(
    const Bytes& bytes, const std::optional<std::vector<std::string>>& names = std::nullopt) {
  MemorySource source(bytes);
  QLX_ASSIGN_OR_RETURN(FileReader reader, FileReader::open(source));
  return reader.read_all(names);
}

inline uint64_t le_at(const Bytes& b, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= uint64_t{b[at + i]} << (8 * i);
  return v;
}

inline void put_at(Bytes& b, size_t at, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

inline std::vector<std::string> names_of(const std::vector<ContainerItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.name);
  return out;
}

}  // namespace quilix::io::testing
