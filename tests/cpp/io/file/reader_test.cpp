#include "io/file/reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "../../core/buffer_plan_cases.h"
#include "container_test_util.h"
#include "io/crc32c.h"
#include "io/runtime.h"

namespace quilix::io {
namespace {

using namespace testing;

// Compares what was read with what was written, buffers byte for byte.
void expect_item(const ContainerItem& item, const OwnedTensor& t) {
  SCOPED_TRACE(t.name);
  EXPECT_FALSE(item.is_composite());
  EXPECT_EQ(item.name, t.name);
  EXPECT_TRUE(item.descriptor == t.descriptor);
  ASSERT_EQ(item.buffers.size(), t.buffers.size());
  for (size_t i = 0; i < t.buffers.size(); ++i) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(item.buffers[i].data()) % 64, 0u);
    EXPECT_EQ(Bytes(item.buffers[i].bytes().begin(), item.buffers[i].bytes().end()), t.buffers[i]) << i;
  }
}

TEST(FileReaderTest, EveryLayoutAndSectionRoundTrips) {
  std::vector<OwnedTensor> tensors;
  uint8_t seed = 1;
  for (auto& [name, record] : quilix::testing::sample_records())
    if (!record.is_composite_head()) tensors.push_back(owned(name, record, seed += 3));
  // Odd sizes, an empty buffer, and one large enough to be split across
  // workers when read from a file.
  tensors.push_back(owned("odd", vec_bytes(4 * 1001)));
  Parts coo;
  coo.shape = {10, 10};
  coo.layout = CooLayout{0, true};
  coo.buffers = {cpu_buffer(0), cpu_buffer(0)};
  tensors.push_back(owned("empty coo", must(coo.assemble())));
  tensors.push_back(owned("large", vec_bytes(uint64_t{24} << 20)));

  std::vector<WriteItem> entries;
  for (const auto& t : tensors) entries.push_back(t.member());
  for (uint32_t alignment : {4096u, 65536u}) {
    SCOPED_TRACE(alignment);
    Bytes file = must(write_file(entries, {}, {alignment, false}));
    auto items = must(read_file(file));
    ASSERT_EQ(items.size(), tensors.size());
    for (size_t i = 0; i < tensors.size(); ++i) expect_item(items[i], tensors[i]);
  }
}

TEST(FileReaderTest, SaveAndLoadThroughTheFileSystem) {
  char dir_template[] = "/tmp/quilix-reader-XXXXXX";
  std::string dir = mkdtemp(dir_template);
  std::string path = dir + "/t.qlix";
  OwnedTensor big = owned("big", vec_bytes(uint64_t{40} << 20));
  OwnedTensor small = owned("small", vec_bytes(12));
  std::vector<KvEntry> kv{{"epoch", KvValue::int64(3)}};
  must(save_file(path, std::vector<WriteItem>{big.member(), small.member()}, kv));
  auto runtime = Runtime::build();
  auto items = must(load_file(path, std::nullopt, runtime));
  ASSERT_EQ(items.size(), 2u);
  expect_item(items[0], big);
  expect_item(items[1], small);
  EXPECT_EQ(must(load_kv_file(path, runtime)), kv);

  auto missing = load_file(dir + "/none.qlix", std::nullopt, runtime);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "I/O error: open " + dir + "/none.qlix: No such file or directory");
  std::filesystem::remove_all(dir);
}

TEST(FileReaderTest, PartitionAndOverlayCompositesRoundTrip) {
  auto placed = [](std::vector<uint64_t> shape, std::vector<uint64_t> origin) {
    Parts p;
    p.shape = shape;
    p.buffers = {cpu_buffer(shape[0] * shape[1] * 4)};
    p.shard = must(Shard::create({4, 4}, std::move(origin)));
    return must(p.assemble());
  };
  auto head = [](CompositionRule rule) {
    Parts p;
    p.shape = {4, 4};
    p.layout = CompositeLayout{rule, 2};
    p.buffers = {};
    return must(p.assemble());
  };
  TensorDescriptor partition = head(CompositionRule::partition());
  TensorDescriptor overlay = head(CompositionRule::overlay(CombineOp::Add));
  OwnedTensor top = owned("p.0", placed({2, 4}, {0, 0}), 3), bottom = owned("p.1", placed({2, 4}, {2, 0}), 4);
  OwnedTensor base = owned("o.0", must(placed({4, 4}, {0, 0}).with_member_role(kMemberRoleBase)), 5);
  OwnedTensor fix = owned("o.1", must(placed({2, 2}, {1, 1}).with_member_role(kMemberRoleCorrection)), 6);
  Bytes file = must(write_file({composite_member("p", partition, {top.member(), bottom.member()}),
                                composite_member("o", overlay, {base.member(), fix.member()})}));
  auto items = must(read_file(file));
  ASSERT_EQ(names_of(items), (std::vector<std::string>{"p", "o"}));
  EXPECT_TRUE(items[0].descriptor == partition);
  EXPECT_TRUE(items[1].descriptor == overlay);
  expect_item(items[0].members.at(0), top);
  expect_item(items[0].members.at(1), bottom);
  expect_item(items[1].members.at(0), base);
  expect_item(items[1].members.at(1), fix);
}

// grid = composite of grid.0 and grid.1, then a tensor alpha.
struct GridFile {
  TensorDescriptor head = group_head(2);
  OwnedTensor m0 = owned("grid.0", vec_bytes(16), 5);
  OwnedTensor m1 = owned("grid.1", vec_bytes(32), 9);
  OwnedTensor alpha = owned("alpha", vec_bytes(8), 13);
  Bytes bytes = must(write_file({composite_member("grid", head, {m0.member(), m1.member()}), alpha.member()}));
};

TEST(FileReaderTest, LoadReturnsEachRequestedNameOnceWithCompositesWhole) {
  GridFile f;
  using Names = std::vector<std::string>;
  struct Case {
    std::optional<Names> request;
    Names returned;
  } cases[] = {
      {std::nullopt, {"grid", "alpha"}},
      {Names{"alpha", "alpha"}, {"alpha"}},
      {Names{"grid.1", "grid"}, {"grid.1", "grid"}},
      {Names{"grid", "grid.1"}, {"grid"}},
      {Names{}, {}},
  };
  for (const auto& c : cases) {
    auto items = must(read_file(f.bytes, c.request));
    EXPECT_EQ(names_of(items), c.returned);
    for (const auto& item : items) {
      if (item.name == "alpha") expect_item(item, f.alpha);
      if (item.name == "grid.1") expect_item(item, f.m1);
      if (item.name != "grid") continue;
      ASSERT_TRUE(item.is_composite());
      EXPECT_TRUE(item.descriptor == f.head);
      ASSERT_EQ(item.members.size(), 2u);
      expect_item(item.members[0], f.m0);
      expect_item(item.members[1], f.m1);
    }
  }
  auto absent = read_file(f.bytes, Names{"alpha", "beta"});
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().message(), "tensor not found: \"beta\"");
}

TEST(FileReaderTest, SingleEntryReads) {
  GridFile f;
  MemorySource source(f.bytes);
  auto reader = must(FileReader::open(source));
  EXPECT_TRUE(must(reader.read_descriptor("grid.0")) == f.m0.descriptor);
  expect_item(must(reader.read_tensor("grid.1")), f.m1);
  // A head read as a tensor has no buffers; read as an item it is whole.
  auto head = must(reader.read_tensor("grid"));
  EXPECT_FALSE(head.is_composite());
  EXPECT_TRUE(head.buffers.empty());
  EXPECT_EQ(must(reader.read_item("grid")).members.size(), 2u);
  EXPECT_EQ(reader.read_tensor("nope").error(), ContainerError::TensorNotFound("nope"));
}

// Composites nested `depth` deep: each head's one member is the next head,
// the innermost holds a tensor; then the entries of `after`.
Bytes nested_file(uint32_t depth, std::vector<TensorDescriptor>& heads, OwnedTensor& leaf,
                  std::vector<WriteItem> after = {}) {
  heads.clear();
  for (uint32_t i = 0; i < depth; ++i) heads.push_back(group_head(1));
  std::vector<WriteItem> inner{leaf.member()};
  for (uint32_t i = depth; i-- > 1;) inner = {composite_member("n" + std::to_string(i), heads[i], std::move(inner))};
  after.insert(after.begin(), composite_member("n0", heads[0], std::move(inner)));
  return must(write_file(after));
}

TEST(FileReaderTest, CompositesNestSixtyFourDeep) {
  std::vector<TensorDescriptor> heads;
  OwnedTensor leaf = owned("leaf", vec_bytes(4));
  auto items = must(read_file(nested_file(64, heads, leaf)));
  const ContainerItem* at = &items.at(0);
  for (int level = 0; level < 64; ++level) {
    ASSERT_TRUE(at->is_composite());
    at = &at->members.at(0);
  }
  expect_item(*at, leaf);
}


// Rewrites the index (and its checksum) of a valid file.
Bytes with_index(Bytes file, const std::function<void(std::vector<IndexEntry>&)>& edit) {
  const size_t t = file.size() - 40;
  const uint64_t offset = le_at(file, t, 8), length = le_at(file, t + 8, 8);
  auto index = must(parse_index_section(std::span<const uint8_t>(file).subspan(offset, length)));
  edit(index);
  Bytes encoded = encode_index_section(index);
  Bytes out(file.begin(), file.begin() + static_cast<ptrdiff_t>(offset));
  out.insert(out.end(), encoded.begin(), encoded.end());
  Bytes trailer(file.begin() + static_cast<ptrdiff_t>(t), file.end());
  put_at(trailer, 0, out.size() - encoded.size(), 8);
  put_at(trailer, 8, encoded.size(), 8);
  put_at(trailer, 28, crc32c(encoded), 4);
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

TEST(FileReaderTest, AHeadSixtyFiveDeepIsRefused) {
  // The writer refuses such a tree, so the file is made by dropping the
  // innermost member's index entry: members are the descriptors that follow
  // a head in file order, whatever they hold, so the head written after the
  // tree becomes a 65th level.
  std::vector<TensorDescriptor> heads;
  OwnedTensor leaf = owned("leaf", vec_bytes(4)), other = owned("other", vec_bytes(4));
  TensorDescriptor next = group_head(1);
  Bytes tree = nested_file(64, heads, leaf, {composite_member("next", next, {other.member()})});
  Bytes file = with_index(tree, [](std::vector<IndexEntry>& index) {
    std::erase_if(index, [](const IndexEntry& e) { return e.name == "leaf"; });
  });
  auto deeper = read_file(file);
  ASSERT_FALSE(deeper.ok());
  EXPECT_EQ(deeper.error(), ContainerError::CompositeTooDeep(64));
}

// The file with its index listed in the order of `names`; every entry keeps
// its offsets, so the file order is unchanged.
Bytes with_index_order(const Bytes& file, const std::vector<std::string>& names) {
  return with_index(file, [&](std::vector<IndexEntry>& index) {
    std::vector<IndexEntry> reordered;
    for (const auto& name : names)
      for (const auto& e : index)
        if (e.name == name) reordered.push_back(e);
    ASSERT_EQ(reordered.size(), index.size());
    index = std::move(reordered);
  });
}

TEST(FileReaderTest, AnEntryACompositeTakesIsNotAlsoReturnedOnItsOwn) {
  // Members are the entries that follow a head in the file, wherever the
  // index lists them: listed before their head, they still come back only
  // inside it, and the items keep the index's order.
  GridFile f;
  using Names = std::vector<std::string>;
  struct Case {
    Names index;
    Names returned;
  } cases[] = {
      {{"grid.0", "grid.1", "grid", "alpha"}, {"grid", "alpha"}},
      {{"alpha", "grid.1", "grid.0", "grid"}, {"alpha", "grid"}},
      {{"grid.1", "alpha", "grid", "grid.0"}, {"alpha", "grid"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index[0] + " " + c.index[1]);
    auto items = must(read_file(with_index_order(f.bytes, c.index)));
    ASSERT_EQ(names_of(items), c.returned);
    for (const auto& item : items) {
      if (!item.is_composite()) {
        expect_item(item, f.alpha);
        continue;
      }
      ASSERT_EQ(item.members.size(), 2u);
      expect_item(item.members[0], f.m0);
      expect_item(item.members[1], f.m1);
    }
  }

  // Nested: an index listed innermost first gives the one outer composite.
  std::vector<TensorDescriptor> heads;
  OwnedTensor leaf = owned("leaf", vec_bytes(4));
  auto nested = must(read_file(with_index_order(nested_file(3, heads, leaf), {"leaf", "n2", "n1", "n0"})));
  ASSERT_EQ(names_of(nested), Names{"n0"});
  expect_item(nested[0].members.at(0).members.at(0).members.at(0), leaf);

  // The writer's own name-sorted index lists members first when their
  // names sort before their composite's.
  OwnedTensor a = owned("a", vec_bytes(8), 3), b = owned("b", vec_bytes(12), 7), m = owned("m", vec_bytes(4), 11);
  TensorDescriptor head = group_head(2);
  Bytes sorted = must(write_file({composite_member("z", head, {a.member(), b.member()}), m.member()}, {},
                                 WriterOptions{4096, true}));
  MemorySource source(sorted);
  EXPECT_EQ(must(FileReader::open(source)).index().front().name, "a");
  auto items = must(read_file(sorted));
  ASSERT_EQ(names_of(items), (Names{"m", "z"}));
  expect_item(items[0], m);
  ASSERT_EQ(items[1].members.size(), 2u);
  expect_item(items[1].members[0], a);
  expect_item(items[1].members[1], b);
}

// The items as text: each name, with a composite's members in parentheses.
std::string outline(const std::vector<ContainerItem>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ' ';
    out += item.name;
    if (item.is_composite()) out += "(" + outline(item.members) + ")";
  }
  return out;
}

// The file with an index entry added for each (name, existing name) pair,
// naming the existing entry's descriptor and data; at index position `at`,
// or at the end.
Bytes with_aliases(const Bytes& file, const std::vector<std::pair<std::string, std::string>>& aliases,
                   std::optional<size_t> at = std::nullopt) {
  return with_index(file, [&](std::vector<IndexEntry>& index) {
    for (const auto& alias : aliases) {
      const std::string& of = alias.second;
      auto it = std::find_if(index.begin(), index.end(), [&](const IndexEntry& e) { return e.name == of; });
      ASSERT_NE(it, index.end()) << of;
      IndexEntry e = *it;
      e.name = alias.first;
      index.insert(index.begin() + static_cast<ptrdiff_t>(at.value_or(index.size())), std::move(e));
    }
  });
}

TEST(FileReaderTest, EachDescriptorFillsOneMemberPlaceWhateverNamesItHas) {
  // Entries naming one descriptor are names for one thing. A composite takes
  // the descriptors that follow it, each once, under its first name in the
  // index; the other names come back on their own, and a head with two
  // names comes back whole under each.
  GridFile f;
  using Names = std::vector<std::string>;
  const Bytes member = with_aliases(f.bytes, {{"x", "grid.0"}});
  const Bytes head = with_aliases(f.bytes, {{"x", "grid"}});
  const Bytes sorted = with_index(with_aliases(f.bytes, {{"copy", "grid.0"}}), [](std::vector<IndexEntry>& ix) {
    std::sort(ix.begin(), ix.end(), [](const IndexEntry& a, const IndexEntry& b) { return a.name < b.name; });
  });
  struct Case {
    const char* what;
    Bytes file;
    std::optional<Names> request;
    std::string returned;
  } cases[] = {
      {"a first member's second name", member, std::nullopt, "grid(grid.0 grid.1) alpha x"},
      {"a first member's second name listed first", with_aliases(f.bytes, {{"x", "grid.0"}}, 0), std::nullopt,
       "grid(x grid.1) grid.0 alpha"},
      {"a last member's second name", with_aliases(f.bytes, {{"x", "grid.1"}}), std::nullopt,
       "grid(grid.0 grid.1) alpha x"},
      {"a tensor's second name", with_aliases(f.bytes, {{"x", "alpha"}}), std::nullopt,
       "grid(grid.0 grid.1) alpha x"},
      {"a head's second name", head, std::nullopt, "grid(grid.0 grid.1) alpha x(grid.0 grid.1)"},
      {"a head's second name listed first", with_aliases(f.bytes, {{"x", "grid"}}, 0), std::nullopt,
       "x(grid.0 grid.1) grid(grid.0 grid.1) alpha"},
      {"three names each", with_aliases(f.bytes, {{"x", "grid"}, {"y", "grid.0"}, {"z", "grid.1"},
                                                  {"x2", "grid"}, {"y2", "grid.0"}, {"z2", "grid.1"}}),
       std::nullopt, "grid(grid.0 grid.1) alpha x(grid.0 grid.1) y z x2(grid.0 grid.1) y2 z2"},
      {"sorted by name", sorted, std::nullopt, "alpha grid(copy grid.1) grid.0"},
      {"named after the composite", member, Names{"grid", "x"}, "grid(grid.0 grid.1) x"},
      {"named before it", member, Names{"x", "grid"}, "x grid(grid.0 grid.1)"},
      {"named with the first name", member, Names{"grid.0", "x", "grid"}, "grid.0 x grid(grid.0 grid.1)"},
      {"a head's second name alone", head, Names{"x"}, "x(grid.0 grid.1)"},
      {"both names of a head", head, Names{"grid.1", "x", "grid"}, "grid.1 x(grid.0 grid.1) grid(grid.0 grid.1)"},
  };
  // The bytes each name stands for.
  std::map<std::string, const OwnedTensor*> written{{"grid.0", &f.m0}, {"grid.1", &f.m1}, {"alpha", &f.alpha}};
  std::function<void(const ContainerItem&, const std::vector<IndexEntry>&)> same_bytes =
      [&](const ContainerItem& item, const std::vector<IndexEntry>& index) {
        for (const auto& m : item.members) same_bytes(m, index);
        if (item.is_composite()) return;
        const auto at = [&](const std::string& name) {
          return std::find_if(index.begin(), index.end(), [&](const IndexEntry& e) { return e.name == name; })
              ->descriptor_offset;
        };
        for (const auto& [name, t] : written) {
          if (at(name) != at(item.name)) continue;
          EXPECT_TRUE(item.descriptor == t->descriptor) << item.name;
          ASSERT_EQ(item.buffers.size(), 1u);
          EXPECT_EQ(Bytes(item.buffers[0].bytes().begin(), item.buffers[0].bytes().end()), t->buffers[0])
              << item.name;
        }
      };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto items = must(read_file(c.file, c.request));
    EXPECT_EQ(outline(items), c.returned);
    MemorySource source(c.file);
    FileReader reader = must(FileReader::open(source));
    for (const auto& item : items) same_bytes(item, reader.index());
  }

  // Nested: the second name of a member head comes back with that head's
  // members, and the second name of the innermost tensor on its own.
  std::vector<TensorDescriptor> heads;
  OwnedTensor leaf = owned("leaf", vec_bytes(4));
  const Bytes nested = nested_file(3, heads, leaf);
  EXPECT_EQ(outline(must(read_file(with_aliases(nested, {{"z", "n1"}})))), "n0(n1(n2(leaf))) z(n2(leaf))");
  EXPECT_EQ(outline(must(read_file(with_aliases(nested, {{"z", "n1"}}, 0)))), "n0(z(n2(leaf))) n1(n2(leaf))");
  EXPECT_EQ(outline(must(read_file(with_aliases(nested, {{"z", "leaf"}})))), "n0(n1(n2(leaf))) z");
  // A single read by a second name takes the same members.
  MemorySource source(head);
  FileReader reader = must(FileReader::open(source));
  std::vector<ContainerItem> one;
  one.push_back(must(reader.read_item("x")));
  EXPECT_EQ(outline(one), "x(grid.0 grid.1)");
}

TEST(FileReaderTest, HandCorruptedFilesGiveTheirExactErrors) {
  GridFile f;
  const Bytes& good = f.bytes;
  const size_t t = good.size() - 40;
  auto frame = [](std::string s) { return ContainerError::InvalidFrameHeader(std::move(s)); };
  auto patched = [&](size_t at, uint64_t v, size_t width) {
    Bytes b = good;
    put_at(b, at, v, width);
    return b;
  };
  const uint64_t index_offset = le_at(good, t, 8);
  const uint32_t stored_crc = static_cast<uint32_t>(le_at(good, t + 28, 4));
  Bytes flipped_index = patched(index_offset + 9, good[index_offset + 9] ^ 0x20, 1);
  const uint32_t flipped_crc =
      crc32c(std::span<const uint8_t>(flipped_index).subspan(index_offset, t - index_offset));
  // A file of 100 bytes with a valid header.
  Bytes tiny(good.begin(), good.begin() + 100);

  struct Case {
    const char* what;
    Bytes file;
    ContainerError error;
  } cases[] = {
      {"shorter than the header", Bytes(good.begin(), good.begin() + 63), ContainerError::UnexpectedEof()},
      {"magic", patched(3, 'Y', 1), ContainerError::InvalidFileMagic()},
      {"version 2", patched(8, 2, 1), ContainerError::UnsupportedVersion(2)},
      {"reserved flag", patched(12, 8 | 4, 4), ContainerError::ReservedFlagBits(12)},
      // The writer's rule: a reader trusting another value finds the second
      // buffer of an entry where the writer never put it.
      {"alignment 0", patched(16, 0, 4),
       frame("data_buffer_alignment 0 is invalid (must be a power of two in [4096, 2097152])")},
      {"alignment 4097", patched(16, 4097, 4),
       frame("data_buffer_alignment 4097 is invalid (must be a power of two in [4096, 2097152])")},
      {"alignment 2048", patched(16, 2048, 4),
       frame("data_buffer_alignment 2048 is invalid (must be a power of two in [4096, 2097152])")},
      {"alignment 2^22", patched(16, uint64_t{1} << 22, 4),
       frame("data_buffer_alignment 4194304 is invalid (must be a power of two in [4096, 2097152])")},
      {"no room for a trailer", tiny, frame("file too small to contain a valid trailer")},
      {"trailer magic", patched(good.size() - 1, 'Y', 1), ContainerError::InvalidTrailerMagic()},
      {"index past the trailer", patched(t + 8, t - index_offset + 1, 8), ContainerError::IndexOverrunsTrailer()},
      {"index offset and length wrap", patched(t, ~uint64_t{0} - 3, 8), ContainerError::IndexOverrunsTrailer()},
      {"index byte flipped", flipped_index, ContainerError::IndexCrcMismatch(stored_crc, flipped_crc)},
      {"descriptor past the end", with_index(good, [](auto& ix) { ix[3].descriptor_offset = ~uint64_t{0} - 2; }),
       ContainerError::UnexpectedEof()},
      {"descriptor garbage", with_index(good, [](auto& ix) { ix[3].descriptor_offset = 8; }),
       ContainerError::Format(CoreError::InvalidMagic({1, 0, 0, 0}))},
      {"data near 2^64", with_index(good, [](auto& ix) { ix[3].data_offset = ~uint64_t{0} - 4; }),
       ContainerError::UnexpectedEof()},
      {"torn composite", with_index(good, [](auto& ix) { ix.erase(ix.begin() + 2, ix.end()); }),
       ContainerError::TornComposite(2, 1)},
      {"descriptor length cut", with_index(good, [](auto& ix) { ix[3].descriptor_length = 10; }),
       ContainerError::Format(CoreError::DescriptorTruncated(10, 4, 0))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = read_file(c.file);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error) << r.error().message();
  }
}

TEST(FileReaderTest, HeaderFieldsTheReaderAcceptsOrIgnores) {
  GridFile f;
  auto patched = [&](size_t at, uint64_t v, size_t width) {
    Bytes b = f.bytes;
    put_at(b, at, v, width);
    return b;
  };
  const size_t t = f.bytes.size() - 40;
  Bytes no_crc = patched(12, 0, 4);
  Bytes wrong_crc = no_crc;
  put_at(wrong_crc, t + 28, 0x12345678, 4);
  no_crc[le_at(no_crc, t, 8) + 11] ^= 0x20;  // a name byte: "grid" becomes "gRid"
  struct Case {
    const char* what;
    Bytes file;
  } cases[] = {
      {"version 0", patched(8, 0, 1)},
      {"flags 5", patched(12, 5, 4)},
      {"flags 7", patched(12, 7, 4)},
      {"reserved header bytes", patched(36, ~uint64_t{0}, 8)},
      {"stored CRC without the flag", wrong_crc},
      {"index altered without the flag", no_crc},
      {"kv offset without length", patched(t + 16, 8, 8)},
      {"kv length without offset", patched(t + 24, 8, 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = read_file(c.file);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->size(), 2u);
  }
}

// The file with its first index entry repeated under the names copy1 to
// copy<n - 1>: every copy names the same descriptor and data.
Bytes with_copies(Bytes file, int n) {
  return with_index(std::move(file), [n](std::vector<IndexEntry>& ix) {
    for (int i = 1; i < n; ++i) {
      IndexEntry e = ix[0];
      e.name = "copy" + std::to_string(i);
      ix.push_back(e);
    }
  });
}

TEST(FileReaderTest, SharedDataCannotMakeAReadAllocateMoreThanTheFile) {
  // Forty entries all naming one 64 KiB buffer: reading all of them would
  // take forty times the file.
  auto too_much = [](const Bytes& file) {
    return "invalid frame header: the requested entries need more buffer bytes than the file holds (" +
           std::to_string(file.size()) + " bytes)";
  };
  OwnedTensor big = owned("big", vec_bytes(65536));
  Bytes hostile = with_copies(must(write_file({big.member()})), 40);
  auto r = read_file(hostile);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), too_much(hostile));
  // The same entries one at a time are fine.
  auto one = must(read_file(hostile, std::vector<std::string>{"copy7"}));
  EXPECT_EQ(one.at(0).buffers.at(0).size(), 65536u);

  // A composite head under forty names: each comes back with the member,
  // which counts under each.
  TensorDescriptor head = group_head(1);
  Bytes heads = with_copies(must(write_file({composite_member("w", head, {big.member()})})), 40);
  auto all = read_file(heads);
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error().message(), too_much(heads));
  auto alone = must(read_file(heads, std::vector<std::string>{"copy7"}));
  ASSERT_EQ(names_of(alone), (std::vector<std::string>{"copy7"}));
  expect_item(alone[0].members.at(0), big);
}

TEST(FileReaderTest, AnEntryReturnedAgainInsideItsCompositeCountsOnceTowardTheFileSize) {
  // w.0 alone is most of the file; asked for before w, it comes back on its
  // own and again as w's member, which the file's size does not limit.
  TensorDescriptor head = group_head(1);
  OwnedTensor big = owned("w.0", vec_bytes(65536));
  Bytes file = must(write_file({composite_member("w", head, {big.member()})}));
  ASSERT_GT(2 * big.buffers[0].size(), file.size());
  for (const auto& request : {std::vector<std::string>{"w.0", "w"}, std::vector<std::string>{"w.0", "w", "w.0"}}) {
    auto items = must(read_file(file, request));
    ASSERT_EQ(names_of(items), (std::vector<std::string>{"w.0", "w"}));
    expect_item(items[0], big);
    ASSERT_EQ(items[1].members.size(), 1u);
    expect_item(items[1].members[0], big);
  }
}

TEST(FileReaderTest, ItemsWhoseBuffersCannotHoldTheirDescriptorAreRefused) {
  for (const auto& c : quilix::testing::plan_refusals()) {
    SCOPED_TRACE(c.what);
    OwnedTensor t = owned("x", must(TensorDescriptor::decode(c.wire)));
    Bytes file = must(write_file({t.member()}));
    auto all = read_file(file);
    ASSERT_FALSE(all.ok());
    EXPECT_EQ(all.error(), ContainerError::Format(c.error)) << all.error().message();
    // Inside a composite, and read on its own, alike.
    TensorDescriptor head = group_head(1);
    Bytes nested = must(write_file({composite_member("g", head, {t.member()})}));
    auto member = read_file(nested);
    ASSERT_FALSE(member.ok());
    EXPECT_EQ(member.error(), ContainerError::Format(c.error));
    MemorySource source(file);
    FileReader reader = must(FileReader::open(source));
    auto one = reader.read_tensor("x");
    ASSERT_FALSE(one.ok());
    EXPECT_EQ(one.error(), ContainerError::Format(c.error));
  }
}

TEST(FileReaderTest, SharedDescriptorsCannotMakeAReadDecodeMoreThanTheFile) {
  // Forty entries naming one descriptor of 64 KiB (a private layout's
  // payload) with a one-byte buffer: each decoded copy would be held by its
  // item, forty times the file in all.
  quilix::testing::Wire w;
  w.layout_tag = 0xF4;
  w.payload = quilix::testing::u64_bytes(99);
  quilix::testing::put_le(w.payload, 65536, 4);
  w.payload.resize(w.payload.size() + 65536, 0x5A);
  w.rows = {quilix::testing::row(1)};
  OwnedTensor big = owned("big", must(TensorDescriptor::decode(w.build())));
  Bytes hostile = with_copies(must(write_file({big.member()})), 40);
  auto r = read_file(hostile);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "invalid frame header: the requested entries need more descriptor bytes than the file holds (" +
                std::to_string(hostile.size()) + " bytes)");
  // Each entry alone is within the file.
  auto one = must(read_file(hostile, std::vector<std::string>{"copy7"}));
  EXPECT_TRUE(one.at(0).descriptor == big.descriptor);
}

TEST(FileReaderTest, TheIndexDataLengthIsOnlyAHint) {
  // Loads read a short run of data behind each descriptor ahead of time;
  // what the descriptor says decides, whatever data_length claims.
  GridFile f;
  for (uint64_t claimed : {uint64_t{0}, uint64_t{4}, uint64_t{9}, uint64_t{4096}, uint64_t{1} << 21}) {
    SCOPED_TRACE(claimed);
    Bytes file = with_index(f.bytes, [&](auto& ix) {
      for (auto& e : ix) e.data_length = claimed;
    });
    auto items = must(read_file(file));
    ASSERT_EQ(items.size(), 2u);
    expect_item(items[0].members.at(0), f.m0);
    expect_item(items[0].members.at(1), f.m1);
    expect_item(items[1], f.alpha);
  }
}

TEST(FileReaderTest, TruncatedAtEveryLengthNeverReads) {
  GridFile f;
  for (size_t n = 0; n < f.bytes.size(); ++n) {
    Bytes cut(f.bytes.begin(), f.bytes.begin() + static_cast<ptrdiff_t>(n));
    auto r = read_file(cut);
    ASSERT_FALSE(r.ok()) << n;
    std::optional<ContainerError> expected;
    if (n < 64) expected = ContainerError::UnexpectedEof();
    else if (n < 104) expected = ContainerError::InvalidFrameHeader("file too small to contain a valid trailer");
    else if (!std::equal(cut.end() - 4, cut.end(), kTrailerMagic)) expected = ContainerError::InvalidTrailerMagic();
    if (expected) {
      EXPECT_EQ(r.error(), *expected) << n << ": " << r.error().message();
    }
  }
}

TEST(FileReaderTest, EveryFlippedByteIsRefusedOrReadsWhatTheFormatCannotCheck) {
  GridFile f;
  const Bytes& good = f.bytes;
  const size_t t = good.size() - 40;
  const size_t index_offset = le_at(good, t, 8);
  MemorySource source(good);
  auto reader = must(FileReader::open(source));
  const auto& ix = reader.index();
  // Bytes whose change the format can tell: the magic, the index, its
  // checksum and the trailer magic.
  for (size_t at = 0; at < good.size(); ++at) {
    Bytes b = good;
    b[at] ^= 0x41;
    auto r = read_file(b);
    const bool checked = at < 8 || (at >= index_offset && at < t) || (at >= t + 28 && at < t + 32) || at >= t + 36;
    if (checked) {
      ASSERT_FALSE(r.ok()) << at;
      if (at < 8) EXPECT_EQ(r.error(), ContainerError::InvalidFileMagic());
      else if (at >= t + 36) EXPECT_EQ(r.error(), ContainerError::InvalidTrailerMagic());
      else EXPECT_EQ(r.error().kind(), ContainerErrorKind::IndexCrcMismatch) << at;
      continue;
    }
    if (!r.ok()) continue;
    // Accepted: the change lies where no check covers it. Buffers other than
    // the flipped one's must come back intact.
    for (const auto& e : ix) {
      if (e.name == "grid" || (at >= e.data_offset && at < e.data_offset + e.data_length)) continue;
      if (at >= e.descriptor_offset && at < e.descriptor_offset + e.descriptor_length) continue;
      for (const auto& item : *r) {
        const ContainerItem* found = item.name == e.name ? &item : nullptr;
        for (const auto& m : item.members)
          if (m.name == e.name) found = &m;
        if (!found || found->buffers.empty()) continue;
        const OwnedTensor& t0 = e.name == "alpha" ? f.alpha : e.name == "grid.0" ? f.m0 : f.m1;
        EXPECT_EQ(Bytes(found->buffers[0].bytes().begin(), found->buffers[0].bytes().end()), t0.buffers[0])
            << at << " " << e.name;
      }
    }
  }
}

TEST(IndexSectionTest, ParseRefusals) {
  auto entry = [](std::string name) {
    Bytes b{static_cast<uint8_t>(name.size()), static_cast<uint8_t>(name.size() >> 8)};
    for (char ch : name) b.push_back(static_cast<uint8_t>(ch));
    b.resize(b.size() + 32, 0);
    return b;
  };
  auto section = [&](uint64_t count, std::vector<Bytes> entries) {
    Bytes b(8);
    put_at(b, 0, count, 8);
    for (auto& e : entries) b.insert(b.end(), e.begin(), e.end());
    return b;
  };
  auto frame = [](const char* t) { return ContainerError::InvalidFrameHeader(t); };
  Bytes good = entry("a");
  struct Case {
    const char* what;
    Bytes bytes;
    std::optional<ContainerError> error;
  } cases[] = {
      {"no count", Bytes(7, 0), frame("truncated field (u64)")},
      {"huge count, no entries", section(~uint64_t{0}, {}), frame("truncated field (u16)")},
      {"empty name", section(1, {entry("")}), ContainerError::EmptyTensorName()},
      {"name cut short", section(1, {Bytes{5, 0, 'a'}}), frame("truncated byte slice")},
      {"bad UTF-8", section(1, {entry("\xED\xA0\x80")}), frame("tensor name is not valid UTF-8")},
      {"repeated name", section(2, {good, good}), ContainerError::DuplicateTensorName("a")},
      {"offset cut", section(1, {Bytes(good.begin(), good.begin() + 10)}), frame("truncated field (u64)")},
      {"length cut", section(1, {Bytes(good.begin(), good.begin() + 13)}), frame("truncated field (u32)")},
      {"data offset cut", section(1, {Bytes(good.begin(), good.begin() + 20)}), frame("truncated field (u64)")},
      {"data length cut", section(1, {Bytes(good.begin(), good.begin() + 28)}), frame("truncated field (u64)")},
      {"reserved cut", section(1, {Bytes(good.begin(), good.end() - 1)}), frame("truncated field (u32)")},
      {"trailing bytes ignored", section(1, {good, Bytes{1, 2, 3}}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = parse_index_section(c.bytes);
    if (!c.error) {
      EXPECT_TRUE(r.ok());
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), *c.error);
  }
}

TEST(KvSectionTest, ParseRefusals) {
  auto frame = [](const char* t) { return ContainerError::InvalidFrameHeader(t); };
  // One entry with key "k", then `value` (tag byte first).
  auto one = [](Bytes value) {
    Bytes b{1, 0, 0, 0, 1, 0, 'k'};
    b.insert(b.end(), value.begin(), value.end());
    return b;
  };
  struct Case {
    const char* what;
    Bytes bytes;
    std::optional<ContainerError> error;
    std::optional<KvValue> value = std::nullopt;
  } cases[] = {
      {"no count", Bytes{1, 0, 0}, frame("truncated field (u32)")},
      {"huge count", Bytes{0xFF, 0xFF, 0xFF, 0xFF}, frame("truncated field (u16)")},
      {"empty key", Bytes{1, 0, 0, 0, 0, 0}, ContainerError::EmptyKvKey()},
      {"key cut", Bytes{1, 0, 0, 0, 3, 0, 'k'}, frame("truncated byte slice")},
      {"key not UTF-8", Bytes{1, 0, 0, 0, 1, 0, 0x80}, frame("KV key is not valid UTF-8")},
      {"repeated key", Bytes{2, 0, 0, 0, 1, 0, 'k', 5, 1, 1, 0, 'k', 5, 0}, ContainerError::DuplicateKvKey("k")},
      {"tag missing", one({}), frame("KV value tag missing")},
      {"tag 0", one({0}), frame("unknown KV value tag 0x00")},
      {"tag 8", one({8}), frame("unknown KV value tag 0x08")},
      {"string length cut", one({1, 1, 0}), frame("truncated field (u32)")},
      {"string cut", one({1, 2, 0, 0, 0, 'x'}), frame("truncated byte slice")},
      {"string not UTF-8", one({1, 1, 0, 0, 0, 0xC0}), frame("KV string is not valid UTF-8")},
      {"int cut", one({2, 1, 2, 3}), frame("truncated field (u64)")},
      {"bool missing", one({5}), frame("truncated byte slice")},
      {"bool 2", one({5, 2}), frame("invalid KV bool byte 0x02")},
      {"bytes cut", one({6, 9, 0, 0, 0, 1}), frame("truncated byte slice")},
      {"element tag missing", one({7}), frame("truncated byte slice")},
      {"element tag 7", one({7, 7, 0, 0, 0, 0}), frame("invalid KV array element tag 0x07")},
      {"count cut", one({7, 2, 1}), frame("truncated field (u32)")},
      {"element tag 0 with elements", one({7, 0, 1, 0, 0, 0}), frame("unknown KV value tag 0x00")},
      {"huge element count", one({7, 5, 0xFF, 0xFF, 0xFF, 0xFF, 1}), frame("truncated byte slice")},
      {"element cut", one({7, 2, 1, 0, 0, 0, 1}), frame("truncated field (u64)")},
      {"empty array of tag 0", one({7, 0, 0, 0, 0, 0}), std::nullopt, KvValue::array({})},
      {"empty array of tag 6", one({7, 6, 0, 0, 0, 0}), std::nullopt, KvValue::array({})},
      {"bool array", one({7, 5, 2, 0, 0, 0, 1, 0}), std::nullopt,
       KvValue::array({KvValue::boolean(true), KvValue::boolean(false)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = parse_kv_section(c.bytes);
    if (!c.error) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->at(0).value, *c.value);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), *c.error);
  }
}

// ---------------------------------------------------------------------------
// Stopping

// A read under a check that every ask reaches (a step asks only once a
// slice has passed since the last ask, so the check waits one out before it
// answers), saying stop at ask `stop_at` (never when 0): how many asks
// there were, and the error the read ended with, if any.
struct Asked {
  int asks = 0;
  std::optional<ContainerError> error;
};

template <class F>
Asked asked_during(F&& read, int stop_at = 0) {
  Asked asked;
  auto r = Runtime::build(1).block_on(
      [&] {
        std::this_thread::sleep_for(Runtime::kWaitSlice);
        return read();
      },
      [&] {
        std::this_thread::sleep_for(Runtime::kWaitSlice);
        return ++asked.asks == stop_at;
      });
  if (!r.ok()) asked.error = r.error();
  return asked;
}

template <class T>
ContainerStatus status_of(const ContainerResult<T>& r) {
  if (r.ok()) return {};
  return r.error();
}

// What a read stopped by its check returns, wherever it was.
ContainerError stopped_read() { return ContainerError::Io(interrupted("read", {})); }

// Parsing an index or a key-value section of millions of entries takes
// seconds, during which Ctrl-C went unheard: each asks the running wait's
// check before every 1024th entry, 0, 1024 and 2048 for 2049 entries, and a
// stop at any ask ends it.
TEST(IndexSectionTest, ParsingAsksAsItGoes) {
  constexpr size_t kEntries = 2049;
  Bytes index(8), kv(4);
  put_at(index, 0, kEntries, 8);
  put_at(kv, 0, kEntries, 4);
  for (size_t i = 0; i < kEntries; ++i) {
    const std::string name = "e" + std::to_string(i);
    for (Bytes* section : {&index, &kv}) {
      section->insert(section->end(), {static_cast<uint8_t>(name.size()), 0});
      section->insert(section->end(), name.begin(), name.end());
    }
    index.resize(index.size() + 32, 0);
    kv.insert(kv.end(), {5, 1});  // true
  }
  const auto asked = [](const Bytes& section, bool is_index, int stop_at) {
    return asked_during(
        [&]() -> ContainerStatus {
          if (is_index) return status_of(parse_index_section(section));
          return status_of(parse_kv_section(section));
        },
        stop_at);
  };
  for (bool is_index : {true, false}) {
    SCOPED_TRACE(is_index ? "index" : "key-value");
    const Bytes& section = is_index ? index : kv;
    const Asked whole = asked(section, is_index, 0);
    EXPECT_FALSE(whole.error) << whole.error->message();
    EXPECT_EQ(whole.asks, 3);
    for (int stop_at : {3}) {
      const Asked stopped = asked(section, is_index, stop_at);
      EXPECT_EQ(stopped.asks, stop_at);
      EXPECT_EQ(stopped.error, stopped_read());
    }
  }
}

// Before a load reads any member it parses the index, maps the names,
// orders the entries by position and reads ahead, and then it plans each
// item: each pass took a second or more at millions of entries without
// asking whether to stop, and Ctrl-C early in a load waited seconds. Each
// asks the running wait's check before every 1024th entry now: a file of
// 2049 entries counts the asks of each pass, and a stop at the last ask of
// a pass ends the read there, with nothing returned.
TEST(FileReaderTest, EveryPassOverTheEntriesAsksAsItGoes) {
  using Names = std::vector<std::string>;
  constexpr size_t kMembers = 2048;
  const TensorDescriptor head = group_head(kMembers), leaf = vec_bytes(4);
  const Bytes data = pattern(4);
  std::vector<WriteItem> members;
  for (size_t k = 0; k < kMembers; ++k) members.push_back(WriteItem::tensor("g." + std::to_string(k), leaf, {data}));
  const std::vector<WriteItem> group{composite_member("g", head, members)};
  const Bytes in_order = must(write_file(group));
  // The names sort as g, g.0, g.1, g.10, g.100, ...: the index no longer
  // lists the entries in the order of the file.
  const Bytes by_name = must(write_file(group, {}, {kDefaultDataAlignment, true}));

  struct Case {
    const char* what;
    const Bytes* file;
    std::function<ContainerStatus(FileReader&)> read;  // null: the open itself
    int asks;
    std::vector<int> stops;  // the last ask of a pass
  };
  const auto group_alone = [](FileReader& r) { return status_of(r.read_item("g")); };
  const auto everything = [](FileReader& r) { return status_of(r.read_all(std::nullopt)); };
  const Case cases[] = {
      {"open: the index parsed (asks 1-3), its names mapped (4-6)", &in_order, nullptr, 6, {3, 6}},
      {"the group alone: the order of the file checked (1-2), the members pushed (3-4)", &in_order, group_alone, 4,
       {2}},
      {"the same, the index listed by name: the order sorted in 3 runs and 3 merges (1-6), the members pushed (7-8)",
       &by_name, group_alone, 8, {6}},
      {"everything: the order checked (1-2), read ahead by name (3-5) and by run of the file (6), each name's "
       "item planned (7, 10, 11) with the members pushed (8-9)",
       &in_order, everything, 11, {5, 6, 11}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemorySource source(*c.file);
    // Opened without a check, so that only the read asks; each read is its
    // reader's first.
    const auto run = [&](int stop_at) {
      if (!c.read) return asked_during([&] { return status_of(FileReader::open(source)); }, stop_at);
      FileReader reader = must(FileReader::open(source));
      return asked_during([&] { return c.read(reader); }, stop_at);
    };
    const Asked whole = run(0);
    EXPECT_FALSE(whole.error) << whole.error->message();
    EXPECT_EQ(whole.asks, c.asks);
    for (int stop_at : c.stops) {
      const Asked stopped = run(stop_at);
      EXPECT_EQ(stopped.asks, stop_at);
      ASSERT_TRUE(stopped.error);
      EXPECT_EQ(*stopped.error, stopped_read()) << stop_at << ": " << stopped.error->message();
    }
  }

  // Sorted in runs and merges, the order of the file puts the members in
  // their places, and the items of a load come back in the index's order.
  auto read = must(read_file(by_name, Names{"g"}));
  ASSERT_EQ(read.at(0).members.size(), kMembers);
  for (size_t k = 0; k < kMembers; ++k) EXPECT_EQ(read[0].members[k].name, "g." + std::to_string(k));
  std::vector<WriteItem> loose;
  for (size_t k = 0; k <= kMembers; ++k) loose.push_back(WriteItem::tensor("t" + std::to_string(k), leaf, {data}));
  Names listed;
  for (const WriteItem& t : loose) listed.push_back(t.name());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(names_of(must(read_file(must(write_file(loose, {}, {kDefaultDataAlignment, true}))))), listed);
}

}  // namespace
}  // namespace quilix::io
