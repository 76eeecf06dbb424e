// Arbitrary bytes as a stream. The first byte picks the reader's limits; the
// rest is the stream, read in place. Whatever is read must read the same
// when the bytes arrive a few at a time, and must write back into a stream
// that reads as the same items.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "io/item.h"
#include "io/stream/reader.h"
#include "io/sink.h"
#include "io/stream/source.h"
#include "io/stream/writer.h"
#include "../tests/cpp/io/stream/stream_reading.h"

namespace {

using namespace quilix::io;
using stream_test::Outcome;
using stream_test::read_all;

// Compared without recursion: under a raised depth limit an item may nest
// deeper than a stack holds.
bool same_item(const ContainerItem& a, const ContainerItem& b) {
  std::vector<std::pair<const ContainerItem*, const ContainerItem*>> open = {{&a, &b}};
  while (!open.empty()) {
    const auto [x, y] = open.back();
    open.pop_back();
    if (x->kind != y->kind || !(x->descriptor == y->descriptor)) return false;
    if (x->buffers.size() != y->buffers.size() || x->members.size() != y->members.size()) return false;
    for (size_t i = 0; i < x->buffers.size(); ++i) {
      if (x->buffers[i].size() != y->buffers[i].size()) return false;
      if (x->buffers[i].size() != 0 &&
          std::memcmp(x->buffers[i].data(), y->buffers[i].data(), x->buffers[i].size()) != 0)
        return false;
    }
    for (size_t i = 0; i < x->members.size(); ++i) open.emplace_back(&x->members[i], &y->members[i]);
  }
  return true;
}

// Composite levels on the item's deepest path, 0 for a tensor.
size_t nesting(const ContainerItem& item) {
  size_t deepest = 0;
  std::vector<std::pair<const ContainerItem*, size_t>> open = {{&item, 0}};
  while (!open.empty()) {
    const auto [x, above] = open.back();
    open.pop_back();
    if (!x->is_composite()) continue;
    deepest = std::max(deepest, above + 1);
    for (const ContainerItem& m : x->members) open.emplace_back(&m, above + 1);
  }
  return deepest;
}

bool same_items(const std::vector<ContainerItem>& a, const std::vector<const ContainerItem*>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!same_item(a[i], *b[i])) return false;
  return true;
}

bool same_items(const std::vector<ContainerItem>& a, const std::vector<ContainerItem>& b) {
  std::vector<const ContainerItem*> pointers;
  for (const ContainerItem& item : b) pointers.push_back(&item);
  return same_items(a, pointers);
}

std::vector<std::span<const uint8_t>> ranges(const ContainerItem& item) {
  std::vector<std::span<const uint8_t>> out;
  for (const quilix::AlignedBlock& b : item.buffers) out.push_back(b.bytes());
  return out;
}

WriteItem member_of(const ContainerItem& item) {
  if (!item.is_composite()) return WriteItem::tensor(item.descriptor, ranges(item));
  std::vector<WriteItem> members;
  for (const ContainerItem& m : item.members) members.push_back(member_of(m));
  return WriteItem::composite(item.descriptor, std::move(members));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t config = data[0];
  const std::span<const uint8_t> stream(data + 1, size - 1);
  FrameReaderLimits limits;
  if (config & 0x01) limits.max_descriptor_bytes = 256;
  if (config & 0x02) limits.max_buffer_bytes = 4096;
  if (((config >> 2) & 7) != 7) limits.max_composite_depth = (config >> 2) & 7;
  limits.cross_machine = (config & 0x20) != 0;
  // A caller's own limit, as high as it goes: nothing but the input's length
  // bounds the nesting.
  if (config & 0x40) limits.max_composite_depth = std::numeric_limits<size_t>::max();

  Outcome whole = read_all(std::make_unique<BytesSource>(stream), limits);
  // At most five bytes per read, and no word on how many are left: the
  // reader must then grow its storage as the bytes arrive.
  Outcome trickled = read_all(
      std::make_unique<stream_test::TrickleSource>(std::vector<uint8_t>(stream.begin(), stream.end()), 5),
      limits);
  if (whole.error != trickled.error || !same_items(whole.items, trickled.items)) std::abort();

  // Everything the reader accepted that a writer takes, written again,
  // reads back the same. Nesting past the writers' depth was read under a
  // raised limit; no writer writes it.
  auto buffer = std::make_shared<SharedStreamBuffer>();
  FrameWriter writer(std::make_unique<MemorySink>(buffer), limits.cross_machine);
  std::vector<const ContainerItem*> kept;
  for (const ContainerItem& item : whole.items) {
    if (nesting(item) > kMaxCompositeDepth) continue;
    kept.push_back(&item);
    ContainerStatus written;
    if (item.is_composite()) {
      const WriteItem tree = member_of(item);
      written = writer.write_composite(item.descriptor, tree.members());
    } else {
      written = writer.write_tensor(item.descriptor, ranges(item));
    }
    if (!written.ok()) std::abort();
  }
  if (!std::move(writer).finish().ok()) std::abort();
  auto bytes = buffer->contents();
  if (!bytes.ok()) std::abort();
  Outcome again = read_all(std::make_unique<BytesSource>(std::span<const uint8_t>(*bytes)), limits);
  if (again.error || !same_items(again.items, kept)) std::abort();
  return 0;
}
