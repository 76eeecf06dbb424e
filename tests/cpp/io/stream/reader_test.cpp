// The stream reader: items back as written, the clean end told from a torn
// one at every byte, the caller's limits, and hostile sizes that must not
// turn into allocations.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>

#include "../../core/buffer_plan_cases.h"
#include "stream_test_util.h"

namespace quilix::io {
namespace {

using namespace stream_test;

// A tensor's frame with its buffers filled from `seed`.
struct Frame {
  Bytes wire;
  std::vector<Bytes> buffers;
  Bytes bytes() const {
    Bytes out = wire;
    for (const Bytes& b : buffers) out.insert(out.end(), b.begin(), b.end());
    return out;
  }
};

Frame tensor_frame(Wire w = {}, uint8_t seed = 1) {
  Frame f{w.build(), {}};
  const TensorDescriptor d = decoded(f.wire);
  for (const BufferHandle& r : d.buffers()) f.buffers.push_back(pattern(r.byte_size, seed++));
  return f;
}

void expect_tensor(const ContainerItem& item, const Frame& frame) {
  ASSERT_FALSE(item.is_composite());
  EXPECT_EQ(item.descriptor, decoded(frame.wire));
  ASSERT_EQ(item.buffers.size(), frame.buffers.size());
  for (size_t i = 0; i < frame.buffers.size(); ++i) {
    EXPECT_EQ(block_bytes(item.buffers[i]), frame.buffers[i]) << "buffer " << i;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(item.buffers[i].data()) % 64, 0u);
  }
}

// Every sample record (composite heads aside) as a tensor, then a composite
// holding a nested composite, all in one stream, read back whole and in
// one-byte pieces.
TEST(FrameReaderTest, EveryLayoutAndSectionComesBackEqual) {
  std::vector<std::pair<std::string, TensorDescriptor>> records;
  for (auto& [name, record] : testing::sample_records())
    if (!record.is_composite_head()) records.emplace_back(name, std::move(record));
  std::vector<std::vector<Bytes>> data;
  uint8_t seed = 0;
  for (const auto& [name, record] : records) {
    std::vector<Bytes> buffers;
    for (const BufferHandle& r : record.buffers()) buffers.push_back(pattern(r.byte_size, ++seed));
    data.push_back(std::move(buffers));
  }
  const TensorDescriptor outer = decoded(head_wire(2)), inner = decoded(head_wire(1));
  const TensorDescriptor& leaf = records[0].second;

  const Bytes stream = write_stream([&](FrameWriter& w) {
    for (size_t i = 0; i < records.size(); ++i) must(w.write_tensor(records[i].second, spans(data[i])));
    const std::vector<WriteItem> members{
        WriteItem::composite(inner, {WriteItem::tensor(leaf, spans(data[0]))}),
        WriteItem::tensor(leaf, spans(data[0]))};
    must(w.write_composite(outer, members));
  });

  for (bool one_byte : {false, true}) {
    SCOPED_TRACE(one_byte ? "one byte per read" : "whole");
    Outcome read = read_all(one_byte ? trickle(stream) : whole(stream));
    ASSERT_FALSE(read.error) << read.error->message();
    ASSERT_EQ(read.items.size(), records.size() + 1);
    for (size_t i = 0; i < records.size(); ++i) {
      SCOPED_TRACE(records[i].first);
      const ContainerItem& item = read.items[i];
      EXPECT_EQ(item.descriptor, records[i].second);
      ASSERT_EQ(item.buffers.size(), data[i].size());
      for (size_t k = 0; k < data[i].size(); ++k) EXPECT_EQ(block_bytes(item.buffers[k]), data[i][k]);
    }
    const ContainerItem& c = read.items.back();
    ASSERT_TRUE(c.is_composite());
    EXPECT_EQ(c.descriptor, outer);
    ASSERT_EQ(c.members.size(), 2u);
    ASSERT_TRUE(c.members[0].is_composite());
    EXPECT_EQ(c.members[0].descriptor, inner);
    ASSERT_EQ(c.members[0].members.size(), 1u);
    EXPECT_EQ(block_bytes(c.members[0].members[0].buffers[0]), data[0][0]);
    EXPECT_FALSE(c.members[1].is_composite());
  }
}

TEST(FrameReaderTest, StreamsOfTwoWritersConcatenate) {
  const Frame a = tensor_frame({}, 1), b = tensor_frame({}, 5);
  auto write_one = [](const Frame& f) {
    return write_stream([&](FrameWriter& w) { must(w.write_tensor(decoded(f.wire), spans(f.buffers))); });
  };
  Outcome read = read_all(whole(cat({write_one(a), write_one(b)})));
  ASSERT_FALSE(read.error);
  ASSERT_EQ(read.items.size(), 2u);
  expect_tensor(read.items[0], a);
  expect_tensor(read.items[1], b);
}

TEST(FrameReaderTest, TheCleanEndRepeatsAndLeavesTheReaderUsable) {
  FrameReader empty(whole({}));
  for (int i = 0; i < 3; ++i) {
    auto r = empty.next_item();
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
  }
}

// A stream of a tensor, a composite of two tensors and another tensor, cut
// after every byte: the cut at a top-level boundary is the clean end, the
// cut between members a torn composite, any other cut the end of the stream
// inside a frame. Whole and one byte at a time alike.
TEST(FrameReaderTest, TruncationAtEveryByteGivesItsExactError) {
  Wire two_rows;
  two_rows.shape = {10, 10};
  two_rows.layout_tag = 0x06;
  two_rows.payload = Bytes(16, 0);
  two_rows.rows = {row(16), row(8)};
  const Frame first = tensor_frame(two_rows, 1), m0 = tensor_frame({}, 3), m1 = tensor_frame({}, 4),
              last = tensor_frame({}, 5);
  const Bytes head = head_wire(2);
  const Bytes stream = cat({first.bytes(), head, m0.bytes(), m1.bytes(), last.bytes()});
  const size_t after_first = first.bytes().size();
  const size_t after_head = after_first + head.size();
  const size_t after_m0 = after_head + m0.bytes().size();
  const size_t after_composite = after_m0 + m1.bytes().size();

  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    size_t items = cut < after_first ? 0 : cut < after_composite ? 1 : cut < stream.size() ? 2 : 3;
    std::optional<ContainerError> error = ContainerError::UnexpectedEof();
    if (cut == 0 || cut == after_first || cut == after_composite || cut == stream.size()) error.reset();
    if (cut == after_head) error = ContainerError::TornComposite(2, 0);
    if (cut == after_m0) error = ContainerError::TornComposite(2, 1);

    const Bytes prefix(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
    for (bool one_byte : {false, true}) {
      Outcome read = read_all(one_byte ? trickle(prefix) : whole(prefix));
      EXPECT_EQ(read.items.size(), items) << one_byte;
      EXPECT_EQ(read.error, error) << one_byte << " " << (read.error ? read.error->message() : "end");
    }
  }
}

// The composite rules apply to what arrives: a member the head cannot take,
// and members that break the rule only as a whole.
TEST(FrameReaderTest, CompositeRulesAreCheckedAsMembersArrive) {
  Wire with_role;
  with_role.flags = HAS_COMPOSITE_MEMBER;
  with_role.sections = Bytes(16, 0);
  with_role.sections[0] = 0x01;
  Wire half;  // rows 0-1 of a [4, 4] partition
  half.shape = {2, 4};
  half.rows = {row(32)};
  half.flags = HAS_SHARD;
  for (uint64_t v : {4, 4, 0, 0}) put_le(half.sections, v, 8);

  struct Case {
    const char* name;
    Bytes stream;
    CoreError error;
  };
  const std::vector<Case> cases{
      {"a member role in a group", cat({head_wire(1), tensor_frame(with_role).bytes()}),
       CoreError::CompositeMemberFlagMismatch(0x03, true)},
      {"partition members on the same rows",
       cat({head_wire(2, 0x01, {4, 4}), tensor_frame(half).bytes(), tensor_frame(half).bytes()}),
       CoreError::CompositePartitionOverlap(0, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome read = read_all(whole(c.stream));
    EXPECT_EQ(read.error, ContainerError::Format(c.error));
  }
}

Bytes nested_groups(size_t depth) {
  Bytes stream;
  const Bytes head = head_wire(1);
  for (size_t i = 0; i < depth; ++i) stream.insert(stream.end(), head.begin(), head.end());
  const Bytes leaf = tensor_frame().bytes();
  stream.insert(stream.end(), leaf.begin(), leaf.end());
  return stream;
}

TEST(FrameReaderTest, EachLimitHoldsAtItsBoundary) {
  const Frame plain = tensor_frame();
  const uint64_t length = plain.wire.size();
  Wire mixed;
  mixed.shape = {10, 10};
  mixed.layout_tag = 0x06;
  mixed.payload = Bytes(16, 0);
  mixed.rows = {row(16, 64, 0x01), row(80, 64, 0x01, 0x02)};  // buffer 1 consumer_stream
  const Frame cross = tensor_frame(mixed);
  Bytes short_length = plain.bytes();
  short_length[6] = 5;

  auto limits = [](auto edit) {
    FrameReaderLimits l;
    edit(l);
    return l;
  };
  struct Case {
    const char* name;
    Bytes stream;
    FrameReaderLimits limits;
    std::optional<ContainerError> error;
  };
  const std::vector<Case> cases{
      {"descriptor at the limit", plain.bytes(), limits([&](auto& l) { l.max_descriptor_bytes = length; }),
       std::nullopt},
      {"descriptor over the limit", plain.bytes(),
       limits([&](auto& l) { l.max_descriptor_bytes = length - 1; }),
       ContainerError::FrameTooLarge("descriptor", length, length - 1)},
      {"descriptor_length below the frame start, whatever the limits", short_length,
       limits([](auto& l) { l.max_descriptor_bytes = 0; }),
       ContainerError::InvalidFrameHeader("descriptor_length 5 is below minimum 10")},
      {"buffer at the limit", plain.bytes(), limits([](auto& l) { l.max_buffer_bytes = 16; }), std::nullopt},
      {"buffer over the limit", plain.bytes(), limits([](auto& l) { l.max_buffer_bytes = 15; }),
       ContainerError::FrameTooLarge("buffer", 16, 15)},
      {"tensor at depth limit 0", plain.bytes(), limits([](auto& l) { l.max_composite_depth = 0; }),
       std::nullopt},
      {"composite at depth limit 0", nested_groups(1), limits([](auto& l) { l.max_composite_depth = 0; }),
       ContainerError::CompositeTooDeep(0)},
      {"64 levels under the default", nested_groups(64), {}, std::nullopt},
      {"65 levels under the default", nested_groups(65), {}, ContainerError::CompositeTooDeep(64)},
      {"consumer_stream within one machine", cross.bytes(), {}, std::nullopt},
      {"consumer_stream across machines", cross.bytes(), limits([](auto& l) { l.cross_machine = true; }),
       ContainerError::CrossMachineSyncMode(1, 2)},
      {"a buffer's sync mode is judged before its size", cross.bytes(), limits([](auto& l) {
         l.cross_machine = true;
         l.max_buffer_bytes = 16;
       }),
       ContainerError::CrossMachineSyncMode(1, 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome read = read_all(whole(c.stream), c.limits);
    EXPECT_EQ(read.error, c.error) << (read.error ? read.error->message() : "end");
    EXPECT_EQ(read.items.size(), c.error ? 0u : 1u);
  }
  EXPECT_EQ(ContainerError::InvalidFrameHeader("descriptor_length 5 is below minimum 10").message(),
            "invalid frame header: descriptor_length 5 is below minimum 10");
}

TEST(FrameReaderTest, ASyncModeRefusalComesAfterTheBuffersBeforeIt) {
  Wire mixed;
  mixed.shape = {10, 10};
  mixed.layout_tag = 0x06;
  mixed.payload = Bytes(16, 0);
  mixed.rows = {row(16, 64, 0x01), row(80, 64, 0x01, 0x02)};
  const Frame cross = tensor_frame(mixed);
  auto source = std::make_unique<TrickleSource>(cross.bytes(), 1000);
  const TrickleSource* probe = source.get();
  FrameReaderLimits limits;
  limits.cross_machine = true;
  FrameReader reader(std::move(source), limits);
  auto r = reader.next_item();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(probe->position(), cross.wire.size() + 16);  // buffer 0 read, buffer 1 untouched
}

// Caps the address space for its lifetime at what the process maps now plus
// `headroom`. Fresh memory is mapped lazily, so a reservation of gigabytes
// costs nothing a test could see; under the cap it is refused instead.
class AddressSpaceCap {
 public:
  explicit AddressSpaceCap(uint64_t headroom) {
    getrlimit(RLIMIT_AS, &saved_);
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    rlimit cap = saved_;
    cap.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
                   static_cast<rlim_t>(headroom);
    if (saved_.rlim_max != RLIM_INFINITY) cap.rlim_cur = std::min(cap.rlim_cur, saved_.rlim_max);
    applied_ = pages > 0 && setrlimit(RLIMIT_AS, &cap) == 0;
  }
  ~AddressSpaceCap() {
    if (applied_) setrlimit(RLIMIT_AS, &saved_);
  }
  bool applied() const { return applied_; }

 private:
  rlimit saved_{};
  bool applied_ = false;
};

// Sizes a stream declares are not reserved until the bytes arrive: each of
// these would ask for far more memory than exists, and must end as what it
// is, a stream cut short, with the address space capped at 256 MiB more than
// the process holds, so that reserving the declared size fails the case.
TEST(FrameReaderTest, HostileSizesInATinyStreamAllocateNothingLarge) {
  Wire huge_buffer;
  huge_buffer.rows = {row(uint64_t{1} << 62)};
  const Bytes sixty = cat({huge_buffer.build(), pattern(7)});
  ASSERT_EQ(sixty.size(), 60u);

  Bytes huge_descriptor = Wire{}.build();
  for (int i = 6; i < 10; ++i) huge_descriptor[i] = 0xFF;
  FrameReaderLimits unbounded;
  unbounded.max_descriptor_bytes = std::numeric_limits<uint64_t>::max();

  struct Case {
    const char* name;
    Bytes stream;
    FrameReaderLimits limits;
    ContainerError error;
  };
  const std::vector<Case> cases{
      {"buffer of 2^62 bytes", sixty, {}, ContainerError::UnexpectedEof()},
      {"descriptor of 4 GiB", huge_descriptor, unbounded, ContainerError::UnexpectedEof()},
      {"composite of 2^32 - 2 members", head_wire(0xFFFFFFFE), {},
       ContainerError::TornComposite(0xFFFFFFFE, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool one_byte : {false, true}) {
      std::optional<ContainerError> error;
      {
        AddressSpaceCap cap(uint64_t{256} << 20);
        ASSERT_TRUE(cap.applied());
        error = read_all(one_byte ? trickle(c.stream, 7) : whole(c.stream), c.limits).error;
      }
      EXPECT_EQ(error, c.error) << (error ? error->message() : "end");
    }
  }
}

TEST(FrameReaderTest, ItemsWhoseBuffersCannotHoldTheirDescriptorAreRefused) {
  for (const auto& c : testing::plan_refusals()) {
    SCOPED_TRACE(c.what);
    Frame frame = tensor_frame();
    frame.wire = c.wire;
    // The buffers as declared, which are never read: the item is refused on
    // its descriptor.
    const TensorDescriptor d = decoded(c.wire);
    for (const BufferHandle& r : d.buffers()) frame.buffers.push_back(pattern(r.byte_size));
    const Bytes alone = frame.bytes();
    const Bytes nested = cat({head_wire(1), alone});
    for (const Bytes& stream : {alone, nested}) {
      for (bool one_byte : {false, true}) {
        Outcome read = read_all(one_byte ? trickle(stream, 7) : whole(stream));
        EXPECT_TRUE(read.items.empty());
        EXPECT_EQ(read.error, ContainerError::Format(c.error)) << (read.error ? read.error->message() : "end");
      }
    }
  }
}

// Storage that has to grow while a buffer arrives ends up holding exactly
// the buffer, whatever size the pieces come in.
TEST(FrameReaderTest, BuffersLargerThanTheGrowthStepArriveIntact) {
  Wire big;
  big.shape = {(uint64_t{3} << 20) / 4 + 5};
  big.rows = {row(((uint64_t{3} << 20) / 4 + 5) * 4)};
  const Frame f = tensor_frame(big, 11);
  for (size_t step : {size_t{1}, size_t{4093}, size_t{1} << 22}) {
    SCOPED_TRACE(step);
    Outcome read = read_all(trickle(f.bytes(), step));
    ASSERT_FALSE(read.error);
    ASSERT_EQ(read.items.size(), 1u);
    expect_tensor(read.items[0], f);
  }
}

// A stream nested far deeper than any real one, under a limit that allows
// it: read and released without recursion.
TEST(FrameReaderTest, DeepNestingUnderAGenerousLimitDoesNotExhaustTheStack) {
  FrameReaderLimits limits;
  limits.max_composite_depth = std::numeric_limits<size_t>::max();
  const size_t depth = 200000;
  Outcome read = read_all(whole(nested_groups(depth)), limits);
  ASSERT_FALSE(read.error) << read.error->message();
  ASSERT_EQ(read.items.size(), 1u);
  const ContainerItem* item = &read.items[0];
  size_t levels = 0;
  while (item->is_composite()) {
    ASSERT_EQ(item->members.size(), 1u);
    item = &item->members[0];
    ++levels;
  }
  EXPECT_EQ(levels, depth);
}

class BrokenSource final : public ByteSource {
 public:
  BrokenSource(Bytes good, IoError error) : good_(std::move(good)), error_(std::move(error)) {}
  Result<size_t, IoError> read(std::span<uint8_t> dest) override {
    if (position_ == good_.size()) return error_;
    const size_t n = std::min(dest.size(), good_.size() - position_);
    std::memcpy(dest.data(), good_.data() + position_, n);
    position_ += n;
    return n;
  }

 private:
  Bytes good_;
  IoError error_;
  size_t position_ = 0;
};

TEST(FrameReaderTest, SourceFailuresKeepTheirKind) {
  const IoError reset = IoError::from_errno(ECONNRESET, "read", "socket");
  const IoError eof = IoError::unexpected_eof("read", "socket");
  const Bytes wire = Wire{}.build();
  const Bytes part(wire.begin(), wire.begin() + 20);
  struct Case {
    const char* name;
    Bytes before;
    IoError error;
    ContainerError expected;
  };
  const std::vector<Case> cases{
      {"at the probe", {}, reset, ContainerError::Io(reset)},
      {"inside a frame", part, reset, ContainerError::Io(reset)},
      // The probe passes any I/O error on as it is; later reads turn the
      // end of input into the stream's own error.
      {"end of input at the probe", {}, eof, ContainerError::Io(eof)},
      {"end of input inside a frame", part, eof, ContainerError::UnexpectedEof()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome read = read_all(std::make_unique<BrokenSource>(c.before, c.error));
    EXPECT_EQ(read.error, c.expected);
  }
}

// Over a pipe, an item is handed back once its own bytes are in, without
// waiting for (or taking) any byte of the next one.
TEST(FileByteSourceTest, APipeYieldsEachItemAsItArrivesWithoutReadingAhead) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  PosixFile write_end = PosixFile::adopt(fds[1], "pipe");
  FrameReader reader(std::make_unique<FileByteSource>(PosixFile::adopt(fds[0], "pipe")));
  const Frame a = tensor_frame({}, 1), b = tensor_frame({}, 2);

  const Bytes both = cat({a.bytes(), b.bytes()});
  must(write_end.write_all(ConstBytes(both.data(), a.bytes().size() + 3)));
  auto first = must(reader.next_item());
  ASSERT_TRUE(first.has_value());
  expect_tensor(*first, a);
  int pending = 0;
  ASSERT_EQ(ioctl(fds[0], FIONREAD, &pending), 0);
  EXPECT_EQ(pending, 3);

  // The rest comes later, from another thread, into a non-blocking pipe:
  // the reader waits for it instead of failing.
  ASSERT_EQ(fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK), 0);
  std::thread producer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    must(write_end.write_all(ConstBytes(both.data() + a.bytes().size() + 3, b.bytes().size() - 3)));
    must(write_end.close());
  });
  auto second = reader.next_item();
  producer.join();
  ASSERT_TRUE(second.ok()) << second.error().message();
  ASSERT_TRUE(second->has_value());
  expect_tensor(**second, b);
  auto end = must(reader.next_item());
  EXPECT_FALSE(end.has_value());
}

// A frame much larger than what the transport buffers, through descriptors
// in non-blocking mode on both ends: the writer waits for room and the
// reader for bytes, and the items arrive whole.
TEST(FileByteSourceTest, PipesAndSocketsCarryLargeFramesInEitherMode) {
  Wire big;
  big.shape = {(uint64_t{1} << 20) / 4 + 3};
  big.rows = {row(((uint64_t{1} << 20) / 4 + 3) * 4)};
  const Frame large = tensor_frame(big, 3), small = tensor_frame({}, 8);
  for (bool socket : {false, true}) {
    SCOPED_TRACE(socket ? "socket pair" : "pipe");
    int fds[2];
    ASSERT_EQ(socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : pipe(fds), 0);
    for (int fd : fds) ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
    FrameReader reader(std::make_unique<FileByteSource>(PosixFile::adopt(fds[0], "in")));
    std::thread producer([&] {
      FrameWriter writer(std::make_unique<FileSink>(PosixFile::adopt(fds[1], "out")));
      must(writer.write_tensor(decoded(large.wire), spans(large.buffers)));
      must(writer.write_tensor(decoded(small.wire), spans(small.buffers)));
      must(std::move(writer).finish());  // released here: the reader sees the end
    });
    Outcome read = read_all(std::move(reader).release_source());
    producer.join();
    ASSERT_FALSE(read.error) << read.error->message();
    ASSERT_EQ(read.items.size(), 2u);
    expect_tensor(read.items[0], large);
    expect_tensor(read.items[1], small);
  }
}

TEST(FileByteSourceTest, AFileWrittenByPathReadsBack) {
  char tmpl[] = "/tmp/quilix-stream-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string path = dir + "/s.qlxs";
  const Frame a = tensor_frame({}, 1), b = tensor_frame({}, 2);
  {
    FrameWriter writer(std::make_unique<FileSink>(must(FileSink::create(path))));
    must(writer.write_tensor(decoded(a.wire), spans(a.buffers)));
    must(writer.write_tensor(decoded(b.wire), spans(b.buffers)));
    must(std::move(writer).finish());
  }
  Outcome read = read_all(std::make_unique<FileByteSource>(must(FileByteSource::open(path))));
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(read.error);
  ASSERT_EQ(read.items.size(), 2u);
  expect_tensor(read.items[0], a);
  expect_tensor(read.items[1], b);

  auto missing = FileByteSource::open(dir + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().os_code(), ENOENT);
}


// A file in a directory of its own, removed with the object.
class ScratchFile {
 public:
  explicit ScratchFile(const Bytes& contents) {
    char tmpl[] = "/tmp/quilix-stream-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/s.qlxs";
    must(must(PosixFile::create(path_)).write_all(ConstBytes(contents)));
  }
  ~ScratchFile() { std::filesystem::remove_all(dir_); }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

// Frames of every kind of length: small ones, a buffer of several blocks
// and beyond the reader's growth step, a descriptor too long to be read on
// the stack, and a composite, so that block boundaries fall inside frame
// starts, descriptors and buffers alike.
struct MixedStream {
  Frame small = tensor_frame({}, 1);
  Frame large = tensor_frame(large_wire(), 2);
  Frame long_descriptor = tensor_frame(long_descriptor_wire(), 3);
  Frame m0 = tensor_frame({}, 4), m1 = tensor_frame({}, 5);
  Bytes head = head_wire(2);
  Bytes bytes = cat({small.bytes(), large.bytes(), long_descriptor.bytes(), head, m0.bytes(), m1.bytes()});
  static constexpr size_t kItems = 4;

  static Wire large_wire() {
    Wire w;
    w.shape = {(uint64_t{3} << 19) / 4 + 7};
    w.rows = {row(((uint64_t{3} << 19) / 4 + 7) * 4)};
    return w;
  }
  static Wire long_descriptor_wire() {
    Wire w;
    w.shape = std::vector<uint64_t>(64, 1);
    w.shape[0] = 4;
    return w;
  }
  void expect_items(const std::vector<ContainerItem>& items) const {
    ASSERT_EQ(items.size(), kItems);
    expect_tensor(items[0], small);
    expect_tensor(items[1], large);
    expect_tensor(items[2], long_descriptor);
    ASSERT_TRUE(items[3].is_composite());
    ASSERT_EQ(items[3].members.size(), 2u);
    expect_tensor(items[3].members[0], m0);
    expect_tensor(items[3].members[1], m1);
  }
};

const size_t kBlockSizes[] = {1, 7, 64, 4099, FileByteSource::kReadAhead};

TEST(FileByteSourceTest, ReadAheadHandsOutEveryFrameWhereverItsBlocksEnd) {
  const MixedStream stream;
  ASSERT_GT(stream.long_descriptor.wire.size(), 512u);
  const ScratchFile file(stream.bytes);
  for (size_t block : kBlockSizes) {
    SCOPED_TRACE("block of " + std::to_string(block));
    Outcome read = read_all(std::make_unique<FileByteSource>(must(PosixFile::open_read(file.path())), block));
    ASSERT_FALSE(read.error) << read.error->message();
    stream.expect_items(read.items);
  }
}

// A caller's descriptor shares its position with the reader's copy. Once
// the reader is gone, the position is where reading exactly would have left
// it, however far the reader had read ahead: just past the last item read,
// at the clean end, or where a failure stopped; the bytes behind it are
// still the caller's to read.
TEST(FileByteSourceTest, ACallersDescriptorIsLeftJustPastWhatWasConsumed) {
  const MixedStream stream;
  const Bytes before = {'h', 'e', 'a', 'd'};
  const Bytes after = {'a', 'f', 't', 'e', 'r'};
  const Bytes bad_start(10, 0);  // descriptor_length 0, refused once read
  const size_t cut = stream.small.bytes().size() + 1000;
  const Bytes cut_short(stream.bytes.begin(), stream.bytes.begin() + static_cast<std::ptrdiff_t>(cut));
  struct Case {
    const char* name;
    Bytes file;
    size_t reads;  // calls of next_item
    size_t items;
    std::optional<ContainerError> error;
    Bytes left;  // what the caller reads after the reader is gone
  };
  const std::vector<Case> cases{
      {"items taken, reader dropped", cat({before, stream.bytes, after}), MixedStream::kItems,
       MixedStream::kItems, std::nullopt, after},
      {"the clean end", cat({before, stream.bytes}), MixedStream::kItems + 2, MixedStream::kItems,
       std::nullopt, {}},
      {"a frame start refused", cat({before, stream.bytes, bad_start, after}), MixedStream::kItems + 1,
       MixedStream::kItems, ContainerError::InvalidFrameHeader("descriptor_length 0 is below minimum 10"),
       after},
      {"a file cut short", cat({before, cut_short}), 2, 1, ContainerError::UnexpectedEof(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScratchFile file(c.file);
    for (size_t block : kBlockSizes) {
      SCOPED_TRACE("block of " + std::to_string(block));
      PosixFile callers = must(PosixFile::open_read(file.path()));
      ASSERT_EQ(::lseek(callers.fd(), static_cast<off_t>(before.size()), SEEK_SET), off_t(before.size()));
      const int copy = ::dup(callers.fd());
      ASSERT_GE(copy, 0);
      std::vector<ContainerItem> items;
      std::optional<ContainerError> error;
      {
        FrameReader reader(std::make_unique<FileByteSource>(PosixFile::adopt(copy, "fd"), block));
        for (size_t k = 0; k < c.reads && !error; ++k) {
          auto next = reader.next_item();
          if (!next.ok()) error = std::move(next).error();
          else if (next->has_value()) items.push_back(std::move(**next));
        }
      }
      ASSERT_EQ(items.size(), c.items);
      if (c.items > 0) expect_tensor(items[0], stream.small);
      if (c.items == MixedStream::kItems) stream.expect_items(items);
      EXPECT_EQ(error, c.error) << (error ? error->message() : "end");
      EXPECT_EQ(::lseek(callers.fd(), 0, SEEK_CUR), static_cast<off_t>(c.file.size() - c.left.size()));
      Bytes left(c.left.size() + 1);
      left.resize(must(callers.read_some(left)));
      EXPECT_EQ(left, c.left);
    }
  }
}

}  // namespace
}  // namespace quilix::io
