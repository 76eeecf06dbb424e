// Arbitrary bytes as a whole container file, read from memory. Whatever
// reads must hold together: every entry comes back once, at top level or
// inside one composite, except that a composite whose head has several
// names comes back under each of them, with its members; every tensor has
// one block per buffer-table row of exactly its size, the blocks together
// are no larger than the file, and writing the items back succeeds and
// reading that gives the same items.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "io/file/reader.h"
#include "io/file/writer.h"
#include "io/sink.h"

namespace {

using namespace quilix::io;

void check(bool ok) {
  if (!ok) std::abort();
}

// What came back: the names seen once, and those under a head with several
// names, which come back once per name of the head.
struct Seen {
  std::map<std::string, uint64_t> offsets;  // descriptor offset by name
  std::map<uint64_t, size_t> names;         // names by descriptor offset
  std::set<std::string> once, repeated;
};

// The buffer bytes of the item and its members.
uint64_t check_item(const ContainerItem& item, Seen& seen, bool repeats) {
  if (repeats) seen.repeated.insert(item.name);
  else check(seen.once.insert(item.name).second);
  uint64_t total = 0;
  if (item.is_composite()) {
    check(item.buffers.empty() && item.descriptor.is_composite_head());
    repeats = repeats || seen.names[seen.offsets.at(item.name)] > 1;
    for (const auto& m : item.members) total += check_item(m, seen, repeats);
    return total;
  }
  const auto& rows = item.descriptor.buffers();
  check(item.members.empty() && item.buffers.size() == rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    check(item.buffers[i].size() == rows[i].byte_size);
    check(reinterpret_cast<uintptr_t>(item.buffers[i].data()) % 64 == 0);
    total += rows[i].byte_size;
  }
  return total;
}

WriteItem to_member(const ContainerItem& item) {
  std::vector<std::span<const uint8_t>> buffers;
  for (const auto& b : item.buffers) buffers.push_back(b.bytes());
  if (!item.is_composite()) return WriteItem::tensor(item.name, item.descriptor, std::move(buffers));
  std::vector<WriteItem> members;
  for (const auto& c : item.members) members.push_back(to_member(c));
  return WriteItem::composite(item.name, item.descriptor, std::move(members));
}

bool same(const ContainerItem& a, const ContainerItem& b) {
  if (a.kind != b.kind || a.name != b.name || !(a.descriptor == b.descriptor)) return false;
  if (a.buffers.size() != b.buffers.size() || a.members.size() != b.members.size()) return false;
  for (size_t i = 0; i < a.buffers.size(); ++i) {
    auto x = a.buffers[i].bytes(), y = b.buffers[i].bytes();
    if (!std::equal(x.begin(), x.end(), y.begin(), y.end())) return false;
  }
  for (size_t i = 0; i < a.members.size(); ++i)
    if (!same(a.members[i], b.members[i])) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemorySource source(std::span<const uint8_t>(data, size));
  auto reader = FileReader::open(source);
  if (!reader.ok()) return 0;
  // A few entries on their own, composites included.
  for (size_t i = 0; i < reader->index().size() && i < 8; ++i) (void)reader->read_item(reader->index()[i].name);
  auto items = reader->read_all(std::nullopt);
  if (!items.ok()) return 0;
  uint64_t total = 0;
  Seen seen;
  for (const auto& e : reader->index()) {
    seen.offsets[e.name] = e.descriptor_offset;
    ++seen.names[e.descriptor_offset];
  }
  for (const auto& item : *items) total += check_item(item, seen, false);
  check(total <= size);
  for (const auto& e : reader->index()) check(seen.once.count(e.name) + seen.repeated.count(e.name) == 1);
  // Names a composite with several names repeats are written once only.
  if (!seen.repeated.empty()) return 0;

  std::vector<WriteItem> entries;
  for (const auto& item : *items) entries.push_back(to_member(item));
  MemorySink sink;
  auto writer = FileWriter::create(sink);
  check(writer.ok());
  for (const auto& e : entries) {
    auto r = e.is_composite() ? writer->write_composite(e.name(), e.descriptor(), e.members())
                              : writer->write_tensor(e.name(), e.descriptor(), e.buffers());
    check(r.ok());
  }
  // Readers accept empty key-value arrays, which writers refuse; values
  // are compared through their encoding, where NaN equals itself.
  auto kv_bytes = encode_kv_section(reader->kv());
  std::vector<KvEntry> kv;
  if (kv_bytes.ok()) kv = reader->kv();
  check(std::move(*writer).finish(kv).ok());
  auto written_bytes = sink.bytes();
  check(written_bytes.ok());
  MemorySource again(*written_bytes);
  auto reread = FileReader::open(again);
  check(reread.ok());
  if (kv_bytes.ok()) check(encode_kv_section(reread->kv()).value() == *kv_bytes);
  auto items_again = reread->read_all(std::nullopt);
  check(items_again.ok() && items_again->size() == items->size());
  for (size_t i = 0; i < items->size(); ++i) check(same((*items)[i], (*items_again)[i]));
  return 0;
}
