/*
 * Tests the container file writer by building tensors and composites with the test helpers,
 * writing them through `write_file` or a `FileWriter` over a `MemorySink` or a `CutSink`, and then
 * either comparing the raw bytes or reading them back with `FileReader`. The cases cover where
 * each entry's descriptor, data buffers and padding land, and how the index and trailer close the
 * file. They check that a refused entry or composite tree writes nothing and takes no name. They
 * check that a cut write stops the writer, and that once finish has run, every later call is
 * refused. The last tests cover alignment options, the sorted index, and how key-value sections
 * are encoded and refused.
 */
#include "io/file/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <optional>

#include "container_test_util.h"
#include "io/crc32c.h"

namespace quilix::io {
namespace {

using namespace testing;

// Copies the string's bytes without the terminating NUL, so ascii("QLIX") is 4 bytes.
Bytes ascii(const char* s) { return Bytes(s, s + std::strlen(s)); }

// Bytes(width) starts zero-filled, so put_at only has to place v at offset 0; the header and
// trailer fields below are spelled out with this.
Bytes le(uint64_t v, size_t width) {
  Bytes b(width);
  put_at(b, 0, v, width);
  return b;
}

// Joins the parts in the order given, so an expected file can be written out field by field.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(FileWriterTest, EmptyFileIsTheHeaderAnEmptyIndexAndTheTrailer) {
  // No entries and no key-value pairs, so the file is only the fixed parts.
  Bytes file = must(write_file({}));
  const Bytes index = le(0, 8);
  // The header fields add up to 8 + 4 + 4 + 4 + 8 + 8 + 28 = 64 bytes. The index is a single
  // 8-byte zero. The trailer fields add up to 8 + 8 + 8 + 4 + 4 + 4 + 4 = 40 bytes, and they hold
  // the index offset 64, the index length 8, a zero key-value offset and length, the index's
  // CRC-32C, a zero word and the closing "QLIX".
  const Bytes expected = cat({
      ascii("QLIXFILE"), {1, 0, 0, 0}, le(4, 4), le(4096, 4), le(64, 8), le(~uint64_t{0}, 8), Bytes(28, 0),
      index,
      le(64, 8), le(8, 8), le(0, 8), le(0, 4), le(crc32c(index), 4), le(0, 4), ascii("QLIX"),
  });
  // 64 header + 8 index + 40 trailer = 112; checked first so a size mismatch reads plainly before
  // the byte comparison.
  ASSERT_EQ(expected.size(), 112u);
  EXPECT_EQ(file, expected);
}

TEST(FileWriterTest, WorkedEntryPadsToTheDataAlignmentBetweenBuffersAndToEightAtTheEnd) {
  // A private layout whose payload we can size, so the descriptor is 100 bytes.
  std::optional<TensorDescriptor> d;
  // Tries payload sizes 0 to 63 until the assembled descriptor encodes to exactly 100 bytes;
  // assemble may refuse some sizes, and those are skipped.
  for (size_t n = 0; n < 64 && !d; ++n) {
    Parts p;
    p.layout = must(PrivateExtensionLayout::create(0xF4, 1, Bytes(n, 7)));
    p.buffers = {cpu_buffer(10), cpu_buffer(20)};
    auto r = p.assemble();
    if (r.ok() && must(r->encode()).size() == 100) d.emplace(std::move(r).value());
  }
  ASSERT_TRUE(d.has_value());
  OwnedTensor t = owned("t", *d);
  OwnedTensor next = owned("next", vec_bytes(16));
  // The second entry is there so the test can see where the entry after t begins.
  Bytes file = must(write_file({t.member(), next.member()}));

  // The header is taken from the file itself, since the empty-file test already pins it down; t's
  // 100-byte descriptor follows at offset 64 and ends at 164.
  Bytes expected = cat({Bytes(file.begin(), file.begin() + 64), must(d->encode())});
  // Descriptor padding runs to 4096, the first multiple of the default alignment, where the first
  // 10-byte buffer starts.
  expected.resize(4096, 0);
  expected.insert(expected.end(), t.buffers[0].begin(), t.buffers[0].end());
  // Between buffers the padding goes to the next alignment multiple, so 4106 pads to 8192 even
  // though 10 bytes would leave room.
  expected.resize(8192, 0);
  expected.insert(expected.end(), t.buffers[1].begin(), t.buffers[1].end());
  // The last 20-byte buffer ends at 8212 and only pads to the next multiple of 8, 8216, not to a
  // page.
  expected.resize(8216, 0);
  // Guards the slice below against reading past a short file.
  ASSERT_GE(file.size(), expected.size());
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 8216), expected);

  MemorySource source(file);
  auto reader = must(FileReader::open(source));
  const auto& index = reader.index();
  ASSERT_EQ(index.size(), 2u);
  // The fields are descriptor offset 64, data offset 4096, data length 8212 - 4096 = 4116 (padding
  // between buffers included, end padding not), and descriptor length 100.
  EXPECT_EQ(index[0], (IndexEntry{"t", 64, 4096, 4116, 100}));
  // The next entry starts right after the 8-byte end padding, not at the next alignment boundary.
  EXPECT_EQ(index[1].descriptor_offset, 8216u);
}

TEST(FileWriterTest, PaddingRulesForHeadsZeroLengthBuffersAndExactEnds) {
  TensorDescriptor head = group_head(0);
  Parts three;
  three.layout = CsrLayout{0};
  three.shape = {4, 4};
  three.buffers = {cpu_buffer(8), cpu_buffer(0), cpu_buffer(24)};
  OwnedTensor csr = owned("csr", must(three.assemble()));
  // group_head(0) is a composite head with no members, written with an empty member list.
  Bytes file = must(write_file({composite_member("h", head, {}), csr.member()}));
  MemorySource source(file);
  auto reader = must(FileReader::open(source));
  const auto& h = reader.index()[0];
  const auto& c = reader.index()[1];
  // A head: descriptor, padding to the alignment, no data.
  EXPECT_EQ(h.data_offset, 4096u);
  EXPECT_EQ(h.data_length, 0u);
  EXPECT_EQ(c.descriptor_offset, 4096u);
  // The empty middle buffer starts on the page after the first and adds
  // nothing, so the last starts there too; its 24 bytes end on a multiple
  // of 8, so the index follows at once.
  EXPECT_EQ(c.data_offset, 8192u);
  // The data span runs from 8192 to 12288 + 24 = 12312, which counts the padding after the 8-byte
  // first buffer.
  EXPECT_EQ(c.data_length, 4096u + 24u);
  EXPECT_EQ(Bytes(file.begin() + 8192, file.begin() + 8192 + 8), csr.buffers[0]);
  EXPECT_EQ(Bytes(file.begin() + 12288, file.begin() + 12288 + 24), csr.buffers[2]);
  // The first trailer field, 40 bytes from the end, is the index offset; 12312 is already a
  // multiple of 8, so no padding comes before the index.
  EXPECT_EQ(le_at(file, file.size() - 40, 8), 12288u + 24u);
}

TEST(FileWriterTest, RefusedEntriesWriteNothingAndKeepTheirNames) {
  MemorySink sink;
  auto writer = must(FileWriter::create(sink));
  OwnedTensor a = owned("a", vec_bytes(16));
  // One byte short of the 16 that a's descriptor calls for.
  const Bytes short_buffer(15, 0);
  const ConstBytes one[] = {short_buffer};
  // Only the zero-length span taken from this array is used, giving a buffer list with no entries.
  const ConstBytes none[1] = {};

  struct Case {
    const char* what;
    std::string name;
    std::span<const ConstBytes> buffers;
    ContainerError error;
  } cases[] = {
      {"empty name", "", a.spans(), ContainerError::EmptyTensorName()},
      {"long name", std::string(65536, 'n'), a.spans(), ContainerError::TensorNameTooLong(65536)},
      {"count", "b", std::span<const ConstBytes>(none, 0), ContainerError::BufferCountMismatch(1, 0)},
      {"size", "c", one, ContainerError::BufferSizeMismatch(0, 16, 15)},
      // Names refused for their buffers stay taken.
      {"retried name", "c", a.spans(), ContainerError::DuplicateTensorName("c")},
      {"bad UTF-8", "\xC3(", a.spans(), ContainerError::InvalidFrameHeader("tensor name is not valid UTF-8")},
  };
  auto good = a.spans();
  // a is written first, so each refusal is measured against a nonzero position and "a" is already
  // taken.
  must(writer.write_tensor("a", a.descriptor, good));
  const uint64_t after_a = writer.position();
  // All cases share one writer and run in order, so "retried name" relies on the "size" case
  // having already claimed "c".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = writer.write_tensor(c.name, a.descriptor, c.buffers);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    // A refusal leaves the position where it was, so it added no bytes.
    EXPECT_EQ(writer.position(), after_a);
  }
  // Repeating a name that was written successfully is refused in the same way.
  EXPECT_EQ(writer.write_tensor("a", a.descriptor, good).error(), ContainerError::DuplicateTensorName("a"));
  // The refusals flushed what came before them and added nothing.
  EXPECT_EQ(must(sink.bytes()).size(), after_a);
  // The writer still finishes normally after all these refusals.
  must(std::move(writer).finish({}));
}

TEST(FileWriterTest, CompositeIsCheckedAsAWholeTreeBeforeAnyByte) {
  MemorySink sink;
  auto writer = must(FileWriter::create(sink));
  // A partition member must carry a shard; this one has none.
  Parts part;
  part.shape = {4};
  // A partition composite with one member, built with no buffers of its own.
  part.layout = CompositeLayout{CompositionRule::partition(), 1};
  part.buffers = {};
  TensorDescriptor partition = must(part.assemble());
  OwnedTensor loose = owned("p.0", vec_bytes(16));
  TensorDescriptor outer = group_head(1);
  auto r = writer.write_composite("outer", outer,
                                  std::vector<WriteItem>{composite_member("p", partition, {loose.member()})});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ContainerError::Format(CoreError::CompositeMemberMissingShard(0)));
  // 64 is the header alone, so no descriptor of the outer head or of the partition was written.
  EXPECT_EQ(writer.position(), 64u);
  // No name was recorded either.
  OwnedTensor ok = owned("p.0", vec_bytes(16));
  // Writing a plain tensor under the refused head's name succeeds, which shows that "outer" was
  // never recorded.
  must(writer.write_tensor("outer", ok.descriptor, ok.spans()));
}

// A composite refused at its third entry leaves nothing behind: no head in
// the index that would take the entries written after it as its missing
// members, and no name taken.
TEST(FileWriterTest, CompositeRefusedAtAMemberWritesNothingAndTakesNoName) {
  OwnedTensor a = owned("a", vec_bytes(16));
  OwnedTensor g0 = owned("g.0", vec_bytes(16)), g1 = owned("g.1", vec_bytes(8)), g3 = owned("g.3", vec_bytes(4));
  TensorDescriptor group = group_head(4), pair = group_head(2);
  const Bytes short_buffer(15, 0);
  const ConstBytes one[] = {short_buffer};
  // Builds a plain member with a's descriptor, which expects one 16-byte buffer, and whatever
  // buffers the case gives.
  auto member = [&](std::string name, std::span<const ConstBytes> buffers) {
    return WriteItem::tensor(std::move(name), a.descriptor, {buffers.begin(), buffers.end()});
  };
  const auto good = a.spans();
  struct Case {
    const char* what;
    WriteItem third;
    ContainerError error;
  } cases[] = {
      {"name taken in the file", member("a", good), ContainerError::DuplicateTensorName("a")},
      {"name taken earlier in the tree", member("g.0", good), ContainerError::DuplicateTensorName("g.0")},
      {"empty name", member("", good), ContainerError::EmptyTensorName()},
      {"name not UTF-8", member("\xC3(", good),
       ContainerError::InvalidFrameHeader("tensor name is not valid UTF-8")},
      {"buffer missing", member("g.2", {}), ContainerError::BufferCountMismatch(1, 0)},
      {"buffer short", member("g.2", one), ContainerError::BufferSizeMismatch(0, 16, 15)},
      {"refused inside a nested composite",
       composite_member("g.2", pair, {member("g.2.0", good), member("g.2.1", one)}),
       ContainerError::BufferSizeMismatch(0, 16, 15)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemorySink sink;
    auto writer = must(FileWriter::create(sink));
    must(writer.write_tensor("a", a.descriptor, good));
    const uint64_t after_a = writer.position();
    // The varying item is always third, so g.0 and g.1 pass their checks before the refusal and
    // must still leave no trace.
    auto r = writer.write_composite("g", group, std::vector<WriteItem>{g0.member(), g1.member(), c.third, g3.member()});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    // Each case gets a fresh sink and writer, so the position can only be back at after_a if
    // nothing from the tree was kept.
    EXPECT_EQ(writer.position(), after_a);
    // The head's and the members' names are still free.
    must(writer.write_tensor("g", g0.descriptor, g0.spans()));
    must(writer.write_tensor("g.0", g0.descriptor, g0.spans()));
    must(std::move(writer).finish({}));

    // Reading the file back shows only the three plain entries; no composite head remains that
    // could claim g and g.0 as its members.
    auto items = must(read_file(must(sink.bytes())));
    EXPECT_EQ(names_of(items), (std::vector<std::string>{"a", "g", "g.0"}));
    for (const auto& item : items) EXPECT_FALSE(item.is_composite());
  }
}

// The composite rules are judged before any entry's own checks, and the
// entries in the order they would be written.
TEST(FileWriterTest, CompositeRefusalsComeRulesFirstThenEntriesInPreOrder) {
  OwnedTensor a = owned("a", vec_bytes(16));
  const Bytes short_buffer(15, 0);
  const std::vector<ConstBytes> one{short_buffer};
  TensorDescriptor two = group_head(2), three = group_head(3);
  // Named "s" with a 15-byte buffer where 16 is needed.
  const WriteItem short_member = WriteItem::tensor("s", a.descriptor, one);
  // Correct buffers, so its only fault is the empty name.
  const WriteItem unnamed = WriteItem::tensor("", a.descriptor, a.spans());
  struct Case {
    const char* what;
    const TensorDescriptor* head;
    std::vector<WriteItem> members;
    ContainerError error;
  } cases[] = {
      {"member count before a short buffer", &three, {short_member, unnamed},
       ContainerError::Format(CoreError::CompositeMemberCountMismatch(3, 2))},
      {"first member before the second", &two, {short_member, unnamed}, ContainerError::BufferSizeMismatch(0, 16, 15)},
      {"second member after the first", &two, {unnamed, short_member}, ContainerError::EmptyTensorName()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemorySink sink;
    auto writer = must(FileWriter::create(sink));
    // Each case gets its own writer, so no name from an earlier case can interfere.
    auto r = writer.write_composite("g", *c.head, c.members);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(FileWriterTest, CompositesNestNoDeeperThanAReaderTakes) {
  // Heads at depths 0 to 63 load back; a 65th level would be written whole
  // and then refused by every load, so the writer refuses it first.
  std::vector<TensorDescriptor> heads(65, group_head(1));
  OwnedTensor leaf = owned("leaf", vec_bytes(4));
  // Builds a chain from the leaf outward. For depth 64 the loop wraps n63 down to n1, and n0 is
  // added on top, giving 64 nested heads over one leaf.
  auto tree = [&](uint32_t depth) {
    std::vector<WriteItem> inner{leaf.member()};
    for (uint32_t i = depth; i-- > 1;)
      inner = {composite_member("n" + std::to_string(i), heads[i], std::move(inner))};
    return composite_member("n0", heads[0], std::move(inner));
  };
  MemorySink sink;
  auto writer = must(FileWriter::create(sink));
  WriteItem deepest = tree(64);
  // The top item's own descriptor and members are passed in, and its name is given again.
  must(writer.write_composite("n0", deepest.descriptor(), deepest.members()));
  const uint64_t before = writer.position();
  WriteItem too_deep = tree(65);
  // The deeper tree reuses the names n1 to n63 and leaf, which the first write already took;
  // getting CompositeTooDeep rather than DuplicateTensorName shows the depth is judged first.
  auto r = writer.write_composite("m0", too_deep.descriptor(), too_deep.members());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ContainerError::CompositeTooDeep(64));
  // The refused tree wrote nothing after the 64-level one.
  EXPECT_EQ(writer.position(), before);
  must(std::move(writer).finish({}));
}

// An entry cut short by the sink is missing from the file, and an index and
// trailer written after it would pass the file off as complete: every later
// write and finish are refused.
TEST(FileWriterTest, AWriteCutShortStopsTheWriter) {
  OwnedTensor a = owned("a", vec_bytes(16));
  // As much as this goes to the sink at once rather than at finish.
  OwnedTensor big = owned("big", vec_bytes(8 << 20));
  const TensorDescriptor head = group_head(1);
  // The test expects the cut sink's failure to compare equal to this error.
  const IoError full = IoError::from_errno(ENOSPC, "write", "cut.qlx");
  // The error that every call after the cut is expected to return, carrying the original I/O
  // error.
  const ContainerError stopped = ContainerError::WriterStopped("file", full);
  struct Case {
    const char* what;
    std::function<ContainerStatus(FileWriter&)> cut_short;
    ContainerError error;
  };
  const Case cases[] = {
      {"a large entry", [&](FileWriter& w) { return w.write_tensor("big", big.descriptor, big.spans()); },
       ContainerError::Io(full)},
      // A refusal hands the entries gathered before it to the sink; that
      // write failing, the refusal still answers the call.
      {"the entries before a refused one",
       [&](FileWriter& w) {
         must(w.write_tensor("a", a.descriptor, a.spans()));
         return w.write_tensor("", a.descriptor, a.spans());
       },
       ContainerError::EmptyTensorName()},
  };
  // The first entry's data starts at 4096, so the sink stops 4 bytes into it.
  const size_t cut = 4100;  // inside the first entry's data
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::CutSink sink(cut);
    auto writer = must(FileWriter::create(sink));
    auto r = c.cut_short(writer);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    // Any later write is refused whole, even one that would be valid on its own.
    EXPECT_EQ(writer.write_tensor("b", a.descriptor, a.spans()).error(), stopped);
    EXPECT_EQ(writer.write_composite("g", head, std::vector<WriteItem>{a.member()}).error(), stopped);
    EXPECT_EQ(std::move(writer).finish({}).error(), stopped);
    // The sink holds exactly the cut prefix, and finish appended nothing to it.
    EXPECT_EQ(sink.bytes().size(), cut);  // no index, no trailer
  }
}

// A second finish used to append another, empty index and trailer and call
// that a success, and the file then opened with no entries: once finish has
// run, however it ended, the writer takes nothing more.
TEST(FileWriterTest, AFinishedWriterTakesNothingMore) {
  OwnedTensor a = owned("a", vec_bytes(16));
  const TensorDescriptor head = group_head(1);
  const IoError full = IoError::from_errno(ENOSPC, "write", "cut.qlx");
  const std::vector<KvEntry> twice{{"k", KvValue::int64(1)}, {"k", KvValue::int64(2)}};
  const ContainerError finished = ContainerError::WriterFinished("file");
  struct Case {
    const char* what;
    size_t cut;  // where the sink stops taking bytes
    std::vector<KvEntry> kv;
    std::optional<ContainerError> outcome;  // of the first finish
  };
  // A cut at SIZE_MAX never triggers, so the sink takes everything.
  const size_t whole = SIZE_MAX;
  const Case cases[] = {
      {"a finish that succeeded", whole, {}, std::nullopt},
      {"a finish whose key-value pairs were refused", whole, twice, ContainerError::DuplicateKvKey("k")},
      // The entry is gathered and goes out, cut, before the section.
      {"a finish of a writer cut inside an entry", 4100, {}, ContainerError::Io(full)},
      // The header and the entry fit; the index and trailer are cut.
      {"a finish whose index was cut", 4096 + 16 + 8, {}, ContainerError::Io(full)},
      {"a finish of a stopped writer", 4100, {}, ContainerError::WriterStopped("file", full)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::CutSink sink(c.cut);
    auto writer = must(FileWriter::create(sink));
    must(writer.write_tensor("a", a.descriptor, a.spans()));
    // Stopped before finish: a refusal hands what was gathered to the sink.
    if (c.outcome && c.outcome->kind() == ContainerErrorKind::WriterStopped) {
      EXPECT_EQ(writer.write_tensor("", a.descriptor, a.spans()).error(), ContainerError::EmptyTensorName());
    }
    // finish is called on an rvalue of the writer, but the object stays in scope, and the calls
    // below exercise it afterwards.
    auto first = std::move(writer).finish(c.kv);
    if (c.outcome) {
      EXPECT_EQ(first.error(), *c.outcome);
    } else {
      EXPECT_TRUE(first.ok());
    }
    // Whatever the first finish managed to write is the baseline that later calls must not add to.
    const size_t written = sink.bytes().size();
    EXPECT_EQ(writer.write_tensor("b", a.descriptor, a.spans()).error(), finished);
    EXPECT_EQ(writer.write_composite("g", head, std::vector<WriteItem>{a.member()}).error(), finished);
    EXPECT_EQ(std::move(writer).finish({}).error(), finished);
    // Even an empty name is answered with WriterFinished, so the finished state is checked before
    // any name rule.
    EXPECT_EQ(writer.write_tensor("", a.descriptor, a.spans()).error(), finished);
    EXPECT_EQ(sink.bytes().size(), written);
  }
}

TEST(FileWriterTest, AlignmentOptions) {
  struct Case {
    uint32_t alignment;
    bool ok;
  } cases[] = {{4096, true}, {2097152, true}, {8192, true}, {4095, false}, {0, false}, {2048, false}, {4194304, false}, {12288, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alignment);
    MemorySink sink;
    // The second option is false here; the sorted-index test passes true for it.
    auto r = FileWriter::create(sink, {c.alignment, false});
    EXPECT_EQ(r.ok(), c.ok);
    if (c.ok) continue;
    EXPECT_EQ(r.error().message(), "invalid frame header: data_buffer_alignment " + std::to_string(c.alignment) +
                                       " is invalid (must be a power of two in [4096, 2097152])");
    // A refused create puts nothing in the sink, not even the header.
    EXPECT_TRUE(must(sink.bytes()).empty());
  }
}

TEST(FileWriterTest, SortedIndexListsNamesByBytesAndKeepsEntriesInWriteOrder) {
  OwnedTensor acute = owned("\xC3\xA9", vec_bytes(4)), b = owned("b", vec_bytes(4)), ab = owned("ab", vec_bytes(4)),
              a = owned("a", vec_bytes(4));
  // Entries are written in the reverse of their sorted order.
  Bytes file = must(write_file({acute.member(), b.member(), ab.member(), a.member()}, {}, {4096, true}));
  // With the second option on, the header field at byte 12 is 6, where the default file has 4.
  EXPECT_EQ(le_at(file, 12, 4), 6u);
  MemorySource source(file);
  auto reader = must(FileReader::open(source));
  std::vector<std::string> names;
  std::vector<uint64_t> offsets;
  for (const auto& e : reader.index()) {
    names.push_back(e.name);
    offsets.push_back(e.descriptor_offset);
  }
  // Bytes compare unsigned: the two-byte "\xC3\xA9" sorts after "b".
  EXPECT_EQ(names, (std::vector<std::string>{"a", "ab", "b", "\xC3\xA9"}));
  // The index is sorted by name, while each entry keeps its place in write order, so the
  // descriptor offsets fall along the index.
  EXPECT_GT(offsets[0], offsets[1]);
  EXPECT_GT(offsets[1], offsets[2]);
  EXPECT_GT(offsets[2], offsets[3]);
}

// One key "k" and its value, as the section encodes them.
struct KvCase {
  const char* what;
  KvValue value;
  // The type tag (1 for str through 7 for array) comes first, then the value; strings and byte
  // strings carry a 4-byte length.
  Bytes encoded;  // tag byte and value
};

TEST(KvSectionTest, EveryValueKindEncodesAndParsesBack) {
  double one_and_half = 1.5;
  uint64_t bits;
  // The float's bit pattern is copied out so its expected encoding can be built with le.
  std::memcpy(&bits, &one_and_half, 8);
  const KvCase cases[] = {
      {"str", KvValue::str("h\xC3\xA9"), cat({{1}, le(3, 4), {'h', 0xC3, 0xA9}})},
      {"empty str", KvValue::str(""), cat({{1}, le(0, 4)})},
      {"int64", KvValue::int64(-2), cat({{2}, le(static_cast<uint64_t>(-2), 8)})},
      {"uint64", KvValue::uint64(~uint64_t{0}), cat({{3}, le(~uint64_t{0}, 8)})},
      {"float64", KvValue::float64(1.5), cat({{4}, le(bits, 8)})},
      {"bool", KvValue::boolean(true), {5, 1}},
      {"bytes", KvValue::bytes({0, 0xFF}), cat({{6}, le(2, 4), {0, 0xFF}})},
      {"array", KvValue::array({KvValue::int64(1), KvValue::int64(2)}),
       cat({{7, 2}, le(2, 4), le(1, 8), le(2, 8)})},
      {"array of str", KvValue::array({KvValue::str("x")}), cat({{7, 1}, le(1, 4), le(1, 4), {'x'}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<KvEntry> kv{{"k", c.value}};
    Bytes section = must(encode_kv_section(kv));
    // The section is a 4-byte entry count, then for each entry a 2-byte key length, the key bytes
    // and the encoded value.
    EXPECT_EQ(section, cat({le(1, 4), le(1, 2), {'k'}, c.encoded}));
    // Parsing the section gives back the exact entries that went in.
    EXPECT_EQ(must(parse_kv_section(section)), kv);
  }
}

TEST(KvSectionTest, WriterRefusalsKeysFirst) {
  auto frame = [](const char* t) { return ContainerError::InvalidFrameHeader(t); };
  const KvValue one = KvValue::int64(1);
  struct Case {
    const char* what;
    std::vector<KvEntry> kv;
    ContainerError error;
  } cases[] = {
      {"empty key", {{"a", one}, {"", one}}, ContainerError::EmptyKvKey()},
      {"long key", {{std::string(65536, 'k'), one}}, ContainerError::KvKeyTooLong(65536)},
      {"repeated key", {{"a", one}, {"b", one}, {"a", one}}, ContainerError::DuplicateKvKey("a")},
      {"keys before values", {{"a", KvValue::array({})}, {"", one}}, ContainerError::EmptyKvKey()},
      {"empty array", {{"a", KvValue::array({})}}, frame("KV array must not be empty")},
      {"nested first", {{"a", KvValue::array({KvValue::array({one})})}}, frame("KV array elements must not be arrays")},
      {"nested later", {{"a", KvValue::array({one, KvValue::array({one})})}},
       frame("KV array elements must all have the same type")},
      {"mixed", {{"a", KvValue::array({one, KvValue::str("x")})}}, frame("KV array elements must all have the same type")},
      {"signedness differs", {{"a", KvValue::array({one, KvValue::uint64(1)})}},
       frame("KV array elements must all have the same type")},
      {"bad UTF-8 string", {{"a", KvValue::str("\xFF")}}, frame("KV string is not valid UTF-8")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = encode_kv_section(c.kv);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(KvSectionTest, FinishRefusesTheWholeSectionBeforeWritingIt) {
  MemorySink sink;
  auto writer = must(FileWriter::create(sink));
  OwnedTensor a = owned("a", vec_bytes(16));
  must(writer.write_tensor("a", a.descriptor, a.spans()));
  const uint64_t before = writer.position();
  std::vector<KvEntry> kv{{"ok", KvValue::int64(1)}, {"bad", KvValue::array({})}};
  // The first pair is valid and the second has an empty array; the whole section is refused, not
  // just the bad pair.
  auto r = std::move(writer).finish(kv);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid frame header: KV array must not be empty");
  // The sink ends with a's bytes only: no part of the section, index or trailer went out.
  EXPECT_EQ(must(sink.bytes()).size(), before);
}

TEST(KvSectionTest, EntriesStayInTheOrderGivenAndNoneMeansNoSection) {
  OwnedTensor a = owned("a", vec_bytes(16));
  // Keys are not sorted, and a NaN value must survive the round trip.
  std::vector<KvEntry> kv{{"z", KvValue::boolean(false)}, {"a", KvValue::float64(NAN)}};
  Bytes file = must(write_file({a.member()}, kv, {4096, true}));
  MemorySource source(file);
  auto reader = must(FileReader::open(source));
  ASSERT_EQ(reader.kv().size(), 2u);
  EXPECT_EQ(reader.kv()[0].key, "z");
  EXPECT_TRUE(std::isnan(reader.kv()[1].value.as_float64()));

  Bytes bare = must(write_file({a.member()}));
  // With no key-value pairs, the trailer's offset and length fields are both zero, since no
  // section is written.
  EXPECT_EQ(le_at(bare, bare.size() - 24, 8), 0u);  // kv_offset
  EXPECT_EQ(le_at(bare, bare.size() - 16, 4), 0u);  // kv_length
}

}  // namespace
}  // namespace quilix::io
