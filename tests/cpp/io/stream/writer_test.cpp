// The stream writer: exact frames, the checks that refuse a frame before any
// of it is written, and the in-memory buffer.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "io/runtime.h"
#include "stream_test_util.h"

namespace quilix::io {
namespace {

using namespace stream_test;

TEST(FrameWriterTest, TensorIsItsDescriptorThenItsBuffer) {
  const Bytes wire = Wire{}.build();  // float32 [4], one 16-byte row
  const Bytes data = pattern(16);
  const Bytes stream = write_stream([&](FrameWriter& w) {
    const std::vector<Bytes> buffers{data};
    must(w.write_tensor(decoded(wire), spans(buffers)));
  });
  EXPECT_EQ(stream, cat({wire, data}));
  EXPECT_EQ(stream.size(), 53u + 16u);
}

TEST(FrameWriterTest, CompositeIsItsHeadThenEachMemberInOrder) {
  const Bytes head = head_wire(2);
  Wire second;
  second.rows = {row(8)};
  second.shape = {2};
  const Bytes m0 = Wire{}.build(), m1 = second.build();
  const Bytes d0 = pattern(16, 3), d1 = pattern(8, 7);
  const TensorDescriptor t0 = decoded(m0), t1 = decoded(m1);
  const std::vector<Bytes> b0{d0}, b1{d1};
  const std::vector<WriteItem> members{WriteItem::tensor(t0, spans(b0)),
                                         WriteItem::tensor(t1, spans(b1))};

  const Bytes stream = write_stream([&](FrameWriter& w) { must(w.write_composite(decoded(head), members)); });
  EXPECT_EQ(stream, cat({head, m0, d0, m1, d1}));
}

// The example of the format document, built through the encoder: a float32
// [4] tensor with one 16-byte cpu buffer is a frame of 53 + 16 bytes, and a
// group of two of them is 45 + 69 + 69 bytes, the head spelled out below.
TEST(FrameWriterTest, TheDocumentedExampleHasItsStatedBytes) {
  testing::Parts tensor_parts;
  const TensorDescriptor t = testing::take(tensor_parts.assemble());
  testing::Parts head_parts;
  head_parts.layout = CompositeLayout{CompositionRule::group(), 2};
  head_parts.buffers = {};
  const TensorDescriptor head = testing::take(head_parts.assemble());
  const Bytes data = pattern(16);
  const std::vector<Bytes> b{data};

  const Bytes frame = write_stream([&](FrameWriter& w) { must(w.write_tensor(t, spans(b))); });
  ASSERT_EQ(frame.size(), 69u);
  EXPECT_EQ(Bytes(frame.begin() + 6, frame.begin() + 10), (Bytes{53, 0, 0, 0}));
  EXPECT_EQ(Bytes(frame.begin() + 53, frame.end()), data);

  const Bytes group = write_stream([&](FrameWriter& w) {
    const std::vector<WriteItem> members{WriteItem::tensor(t, spans(b)), WriteItem::tensor(t, spans(b))};
    must(w.write_composite(head, members));
  });
  const Bytes head_bytes{0x51, 0x4C, 0x49, 0x58, 0x01, 0x00, 0x2D, 0x00, 0x00, 0x00,  // magic, 1.0, 45
                         0x00, 0x00, 0x00, 0x00, 0x03, 0x0B,                          // flags, float32, 0x0B
                         0x01, 0x00, 0x00, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0,           // rank 1, [4]
                         0, 0, 0, 0, 0, 0, 0, 0,                                      // byte_offset
                         0x03, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,              // group of 2
                         0x00};                                                       // buffer_count
  EXPECT_EQ(group, cat({head_bytes, frame, frame}));
  EXPECT_EQ(group.size(), 183u);
}

TEST(FrameWriterTest, NestedCompositeIsWrittenInPreOrder) {
  const Bytes outer = head_wire(2), inner = head_wire(1), leaf = Wire{}.build();
  const Bytes d0 = pattern(16, 1), d1 = pattern(16, 2);
  const TensorDescriptor t = decoded(leaf), inner_head = decoded(inner);
  const std::vector<Bytes> b0{d0}, b1{d1};
  const std::vector<WriteItem> members{
      WriteItem::composite(inner_head, {WriteItem::tensor(t, spans(b0))}),
      WriteItem::tensor(t, spans(b1))};
  const Bytes stream = write_stream([&](FrameWriter& w) { must(w.write_composite(decoded(outer), members)); });
  EXPECT_EQ(stream, cat({outer, inner, leaf, d0, leaf, d1}));
}

// Each refused frame leaves the stream as it was: an earlier good frame is
// all that is there.
TEST(FrameWriterTest, RefusedFramesWriteNothing) {
  Wire two;
  two.shape = {10, 10};
  two.layout_tag = 0x06;  // COO: values and indices
  two.payload = Bytes(16, 0);
  two.payload[0] = 5;
  two.payload[8] = 1;
  two.rows = {row(16, 64, 0x01), row(80, 64, 0x01, 0x02)};  // cuda; buffer 1 consumer_stream
  const TensorDescriptor coo = decoded(two.build());
  Wire event;
  event.rows = {row(16, 64, 0x01, 0x01)};  // cuda, event
  const TensorDescriptor synced = decoded(event.build());

  struct Case {
    const char* name;
    const TensorDescriptor* descriptor;
    std::vector<Bytes> buffers;
    bool cross_machine;
    ContainerError error;
  };
  const std::vector<Case> cases{
      {"one buffer for two rows", &coo, {pattern(16)}, false, ContainerError::BufferCountMismatch(2, 1)},
      {"size of buffer 0 before sync mode of buffer 1", &coo, {pattern(15), pattern(80)}, true,
       ContainerError::BufferSizeMismatch(0, 16, 15)},
      {"second buffer too long", &coo, {pattern(16), pattern(81)}, false,
       ContainerError::BufferSizeMismatch(1, 80, 81)},
      {"consumer_stream across machines", &coo, {pattern(16), pattern(80)}, true,
       ContainerError::CrossMachineSyncMode(1, 2)},
      {"event across machines", &synced, {pattern(16)}, true, ContainerError::CrossMachineSyncMode(0, 1)},
  };
  const Bytes good = Wire{}.build();
  const Bytes good_data = pattern(16, 9);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes stream = write_stream(
        [&](FrameWriter& w) {
          const std::vector<Bytes> b{good_data};
          must(w.write_tensor(decoded(good), spans(b)));
          auto r = w.write_tensor(*c.descriptor, spans(c.buffers));
          ASSERT_FALSE(r.ok());
          EXPECT_EQ(r.error(), c.error) << r.error().message();
        },
        c.cross_machine);
    EXPECT_EQ(stream, cat({good, good_data}));
  }
  EXPECT_EQ(ContainerError::CrossMachineSyncMode(0, 1).message(),
            "buffer[0] sync_mode 0x01 is invalid for cross-machine transport (must be 0x00 ProducerSynced)");
}

TEST(FrameWriterTest, SyncModesPassWithinOneMachine) {
  Wire event;
  event.rows = {row(16, 64, 0x01, 0x01)};
  const Bytes wire = event.build(), data = pattern(16);
  const Bytes stream = write_stream([&](FrameWriter& w) {
    const std::vector<Bytes> b{data};
    must(w.write_tensor(decoded(wire), spans(b)));
  });
  EXPECT_EQ(stream, cat({wire, data}));
}

TEST(FrameWriterTest, CompositeBreakingARuleWritesNothingAtAll) {
  const Bytes leaf = Wire{}.build();
  const TensorDescriptor t = decoded(leaf);
  const std::vector<Bytes> b{pattern(16)};
  // The outer level is sound; the nested head declares two members and gets one.
  const TensorDescriptor outer = decoded(head_wire(1)), inner = decoded(head_wire(2));
  const std::vector<WriteItem> members{
      WriteItem::composite(inner, {WriteItem::tensor(t, spans(b))})};
  const Bytes stream = write_stream([&](FrameWriter& w) {
    auto r = w.write_composite(outer, members);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ContainerErrorKind::Format);
    EXPECT_EQ(*r.error().core_error(), CoreError::CompositeMemberCountMismatch(2, 1));
  });
  EXPECT_TRUE(stream.empty());
}

TEST(FrameWriterTest, CompositesNestNoDeeperThanADefaultReaderTakes) {
  // Heads at depths 0 to 63 read back under the default limits; a 65th
  // level would be written whole and then refused by every default reader,
  // so the writer refuses it first and writes nothing.
  const TensorDescriptor head = decoded(head_wire(1)), leaf = decoded(Wire{}.build());
  const std::vector<Bytes> b{pattern(16)};
  // The members of the outermost of `levels` nested heads.
  auto tree = [&](size_t levels) {
    std::vector<WriteItem> members{WriteItem::tensor(leaf, spans(b))};
    for (size_t i = 1; i < levels; ++i) members = {WriteItem::composite(head, std::move(members))};
    return members;
  };
  const Bytes deepest = write_stream([&](FrameWriter& w) { must(w.write_composite(head, tree(64))); });
  Outcome read = read_all(whole(deepest));
  ASSERT_FALSE(read.error) << read.error->message();
  EXPECT_EQ(read.items.size(), 1u);

  const Bytes refused = write_stream([&](FrameWriter& w) {
    auto r = w.write_composite(head, tree(65));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ContainerError::CompositeTooDeep(64));
    EXPECT_EQ(r.error().message(), "composite nesting too deep: exceeded limit of 64");
  });
  EXPECT_TRUE(refused.empty());
}

// A member that fails its own frame checks refuses the whole composite
// before its head is written: a head left behind would take the writer's
// next frames as its missing members, and the stream would read back as
// something never written.
TEST(FrameWriterTest, CompositeWithARefusedMemberFrameWritesNothingAtAll) {
  const TensorDescriptor head = decoded(head_wire(2)), inner = decoded(head_wire(1));
  const TensorDescriptor plain = decoded(Wire{}.build());
  Wire event;
  event.rows = {row(16, 64, 0x01, 0x01)};  // cuda, event
  const TensorDescriptor synced = decoded(event.build());
  const std::vector<Bytes> good{pattern(16)}, short_buffer{pattern(15)};
  struct Case {
    const char* name;
    std::vector<WriteItem> members;
    ContainerError error;
  };
  const std::vector<Case> cases{
      {"second member not producer-synced",
       {WriteItem::tensor(plain, spans(good)), WriteItem::tensor(synced, spans(good))},
       ContainerError::CrossMachineSyncMode(0, 1)},
      {"second member's buffer short",
       {WriteItem::tensor(plain, spans(good)), WriteItem::tensor(plain, spans(short_buffer))},
       ContainerError::BufferSizeMismatch(0, 16, 15)},
      {"a nested member's buffer missing",
       {WriteItem::tensor(plain, spans(good)),
        WriteItem::composite(inner, {WriteItem::tensor(plain, {})})},
       ContainerError::BufferCountMismatch(1, 0)},
      // The composite rules are judged before any frame's own checks.
      {"member count before a short buffer", {WriteItem::tensor(plain, spans(short_buffer))},
       ContainerError::Format(CoreError::CompositeMemberCountMismatch(2, 1))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes stream = write_stream(
        [&](FrameWriter& w) {
          auto r = w.write_composite(head, c.members);
          ASSERT_FALSE(r.ok());
          EXPECT_EQ(r.error(), c.error) << r.error().message();
          must(w.write_tensor(plain, spans(good)));  // the writer goes on
        },
        true);
    EXPECT_EQ(stream, cat({Wire{}.build(), good[0]}));
  }
}

TEST(FrameWriterTest, FinishAddsNothingAndHandsTheSinkBack) {
  auto buffer = std::make_shared<SharedStreamBuffer>();
  FrameWriter writer(std::make_unique<MemorySink>(buffer));
  auto sink = must(std::move(writer).finish());
  EXPECT_EQ(static_cast<MemorySink*>(sink.get())->buffer(), buffer);
  sink.reset();
  EXPECT_TRUE(must(buffer->contents()).empty());  // still readable without the sink
}

class FailingSink final : public WriteSink {
 public:
  explicit FailingSink(IoError error) : error_(std::move(error)) {}
  Result<void, IoError> write_all(std::span<const ConstBytes>) override { return error_; }
  Result<void, IoError> flush() override { return error_; }
  Result<void, IoError> close() override { return {}; }

 private:
  IoError error_;
};

TEST(FrameWriterTest, SinkFailuresAreIoErrors) {
  const IoError broken = IoError::from_errno(EPIPE, "write", "pipe:[7]");
  {
    FrameWriter writer(std::make_unique<FailingSink>(broken));
    const std::vector<Bytes> b{pattern(16)};
    auto r = writer.write_tensor(decoded(Wire{}.build()), spans(b));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ContainerError::Io(broken));
  }
  FrameWriter writer(std::make_unique<FailingSink>(broken));
  auto finished = std::move(writer).finish();
  ASSERT_FALSE(finished.ok());
  EXPECT_EQ(finished.error(), ContainerError::Io(broken));
}

// The writes a writer that takes nothing more must refuse: a tensor, a
// composite of one member, and a tensor with too few buffers.
struct LaterWrites {
  using Write = std::function<ContainerStatus(FrameWriter&)>;
  const Bytes leaf = Wire{}.build(), head = head_wire(1);
  const TensorDescriptor t = decoded(leaf), h = decoded(head);
  const std::vector<Bytes> b{pattern(16)};
  const std::vector<WriteItem> members{WriteItem::tensor(t, spans(b))};
  const Write write_tensor = [this](FrameWriter& w) { return w.write_tensor(t, spans(b)); };
  const Write write_composite = [this](FrameWriter& w) { return w.write_composite(h, members); };
  const Write write_malformed = [this](FrameWriter& w) { return w.write_tensor(t, {}); };
};

// A frame cut short by the sink leaves the stream ending inside it, and
// whatever came next would read back as its missing bytes: every later
// write is refused, a malformed one included, and so is finish, which must
// not pass the stream off as complete.
TEST(FrameWriterTest, AWriteCutShortStopsTheWriter) {
  const LaterWrites writes;
  const auto& [leaf, head, t, h, b, members, write_tensor, write_composite, write_malformed] = writes;
  using Write = LaterWrites::Write;
  const size_t frame = leaf.size() + 16;
  const IoError full = IoError::from_errno(ENOSPC, "write", "cut.qlx");
  const ContainerError stopped = ContainerError::WriterStopped("stream", full);

  struct Case {
    const char* name;
    Write cut_short;
    size_t cut;
  };
  const Case cases[] = {
      {"a tensor", write_tensor, frame + 60},
      {"a composite's member after its head", write_composite, frame + head.size() + 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_unique<test_support::CutSink>(c.cut);
    const test_support::CutSink& out = *sink;
    FrameWriter writer(std::move(sink));
    must(write_tensor(writer));
    auto r = c.cut_short(writer);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ContainerError::Io(full));
    for (const Write& later : {write_tensor, write_composite, write_malformed}) {
      auto refused = later(writer);
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error(), stopped);
    }
    EXPECT_EQ(out.bytes().size(), c.cut);
    auto finished = std::move(writer).finish();
    ASSERT_FALSE(finished.ok());
    EXPECT_EQ(finished.error(), stopped);
  }
}

// finish gives the sink away: a write after it used to reach for the sink
// the writer no longer holds. Once finish has run, however it ended, every
// write and finish is refused and the stream gains nothing.
TEST(FrameWriterTest, AFinishedWriterTakesNothingMore) {
  const LaterWrites writes;
  const auto& [leaf, head, t, h, b, members, write_tensor, write_composite, write_malformed] = writes;
  using Write = LaterWrites::Write;
  const ContainerError finished = ContainerError::WriterFinished("stream");
  struct Case {
    const char* what;
    size_t cut;
    std::optional<ContainerError> outcome;
  };
  const Case cases[] = {
      {"a finish that succeeded", SIZE_MAX, std::nullopt},
      {"a finish of a stopped writer", leaf.size() + 8,
       ContainerError::WriterStopped("stream", IoError::from_errno(ENOSPC, "write", "cut.qlx"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto sink = std::make_unique<test_support::CutSink>(c.cut);
    const test_support::CutSink& out = *sink;
    FrameWriter writer(std::move(sink));
    (void)write_tensor(writer);
    // A stopped writer lets its sink go; a finished one hands it back.
    std::unique_ptr<WriteSink> kept;
    auto first = std::move(writer).finish();
    if (c.outcome) {
      EXPECT_EQ(first.error(), *c.outcome);
    } else {
      ASSERT_TRUE(first.ok());
      kept = std::move(*first);
      const size_t written = out.bytes().size();
      for (const Write& later : {write_tensor, write_composite, write_malformed})
        EXPECT_EQ(later(writer).error(), finished);
      EXPECT_EQ(out.bytes().size(), written);
    }
    for (const Write& later : {write_tensor, write_composite, write_malformed})
      EXPECT_EQ(later(writer).error(), finished);
    EXPECT_EQ(std::move(writer).finish().error(), finished);
    EXPECT_EQ(writer.usable().error(), finished);
  }
}

// A composite of millions of members goes out as millions of frames, a
// system call each to a file, and nothing asked whether to stop between
// them once the checks had passed. The frames ask the running wait's check
// as they go now: before the first, then whenever 1024 small frames or
// 16 MiB of large ones have gone out since the last ask. A stop before the
// first frame leaves the sink untouched and the writer usable, as a
// refused check does; a later one ends the stream inside the group, and
// the writer stops as after a write that failed part-way.
TEST(FrameWriterTest, AGroupsFramesAskAsTheyGoOut) {
  struct Case {
    const char* what;
    uint32_t members;
    uint64_t member_bytes;
  };
  const Case cases[] = {{"small frames", 2100, 16}, {"16 MiB frames", 3, uint64_t{16} << 20}};
  const ContainerError stop = ContainerError::Io(interrupted("write", {}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Wire leaf;
    leaf.shape = {c.member_bytes / 4};
    leaf.rows = {row(c.member_bytes)};
    const Bytes head = head_wire(c.members), member = leaf.build(), data = pattern(c.member_bytes);
    const TensorDescriptor h = decoded(head), t = decoded(member);
    const std::vector<Bytes> b{data};
    const std::vector<WriteItem> members(c.members, WriteItem::tensor(t, spans(b)));
    const size_t frame = member.size() + data.size();
    const size_t group = head.size() + c.members * frame;

    // The write, under a check that every ask reaches (a step asks only once
    // a slice has passed since the last ask, so the check waits one out
    // before it answers) and that says stop at ask `stop_at` (never when
    // 0): the bytes out at each ask, and the write's outcome.
    struct Run {
      std::vector<size_t> out_at;
      ContainerStatus written;
    };
    const auto run = [&](FrameWriter& writer, const SharedStreamBuffer& out, size_t stop_at) {
      Run r;
      r.written = Runtime::build(1).block_on(
          [&] {
            std::this_thread::sleep_for(Runtime::kWaitSlice);
            return writer.write_composite(h, members);
          },
          [&] {
            std::this_thread::sleep_for(Runtime::kWaitSlice);
            size_t n = 0;
            must(out.visit([&](std::span<const uint8_t> bytes) { n = bytes.size(); }));
            r.out_at.push_back(n);
            return r.out_at.size() == stop_at;
          });
      return r;
    };
    const auto fresh = [] {
      auto buffer = std::make_shared<SharedStreamBuffer>();
      return std::pair{buffer, std::make_unique<FrameWriter>(std::make_unique<MemorySink>(buffer))};
    };

    auto [out, writer] = fresh();
    const Run whole = run(*writer, *out, 0);
    ASSERT_TRUE(whole.written.ok()) << whole.written.error().message();
    ASSERT_EQ(must(out->contents()).size(), group);
    // The first ask with frames out, and the asks after it, come between
    // two frames, no more than 1024 frames or 16 MiB and a frame apart.
    const auto first_out = std::find_if(whole.out_at.begin(), whole.out_at.end(), [](size_t n) { return n > 0; });
    ASSERT_NE(first_out, whole.out_at.end());
    std::vector<size_t> between{0};
    for (auto at = first_out; at != whole.out_at.end(); ++at) {
      ASSERT_EQ((*at - head.size()) % frame, 0u) << *at;
      between.push_back(*at);
    }
    between.push_back(group);
    const auto frames = [&](size_t bytes) { return bytes == 0 ? 0 : 1 + (bytes - head.size()) / frame; };
    for (size_t k = 1; k < between.size(); ++k) {
      EXPECT_LE(frames(between[k]) - frames(between[k - 1]), 1024u) << k;
      EXPECT_LE(between[k] - between[k - 1], (size_t{16} << 20) + frame) << k;
    }

    // Stopped with frames out: the stream ends inside the group, and the
    // writer takes nothing more.
    const size_t late = static_cast<size_t>(first_out - whole.out_at.begin()) + 1;
    std::tie(out, writer) = fresh();
    const Run cut = run(*writer, *out, late);
    ASSERT_FALSE(cut.written.ok());
    EXPECT_EQ(cut.written.error(), stop);
    EXPECT_EQ(must(out->contents()).size(), *first_out);
    const ContainerError stopped = ContainerError::WriterStopped("stream", interrupted("write", {}));
    EXPECT_EQ(writer->write_tensor(t, spans(b)).error(), stopped);
    EXPECT_EQ(writer->write_composite(h, members).error(), stopped);
    EXPECT_EQ(std::move(*writer).finish().error(), stopped);

    // Stopped at the ask before the first frame: nothing is out, and the
    // writer goes on.
    std::tie(out, writer) = fresh();
    const Run early = run(*writer, *out, late - 1);
    ASSERT_FALSE(early.written.ok());
    EXPECT_EQ(early.written.error(), stop);
    EXPECT_TRUE(must(out->contents()).empty());
    must(writer->usable());
    must(writer->write_composite(h, members));
    EXPECT_EQ(must(out->contents()).size(), group);
  }
}

// An error that only the close of a file reports (NFS, a quota) is the
// stream's last word: finish says so instead of handing back a stream that
// looks complete. Closing the descriptor behind the writer's back makes its
// own close fail (EBADF), as such an error would.
TEST(FrameWriterTest, FinishReportsAFailedClose) {
  char tmpl[] = "/tmp/quilix-stream-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string path = dir + "/out.qlxs";
  auto sink = std::make_unique<FileSink>(must(FileSink::create(path)));
  const int fd = sink->file().fd();
  FrameWriter writer(std::move(sink));
  const std::vector<Bytes> b{pattern(16)};
  must(writer.write_tensor(decoded(Wire{}.build()), spans(b)));
  ASSERT_EQ(::close(fd), 0);
  auto finished = std::move(writer).finish();
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(finished.ok());
  EXPECT_EQ(finished.error(), ContainerError::Io(IoError::from_errno(EBADF, "close", path)));
  EXPECT_EQ(finished.error().message(), "I/O error: close " + path + ": Bad file descriptor");
}

// A fault while the buffer is locked poisons it. Before the mend the bytes
// were then handed out as an empty stream; now every read and append says
// what happened.
TEST(SharedStreamBufferTest, APoisonedBufferReportsItselfInsteadOfLookingEmpty) {
  auto buffer = std::make_shared<SharedStreamBuffer>();
  FrameWriter writer(std::make_unique<MemorySink>(buffer));
  const std::vector<Bytes> b{pattern(16)};
  const TensorDescriptor t = decoded(Wire{}.build());
  must(writer.write_tensor(t, spans(b)));

  EXPECT_THROW((void)buffer->visit([](std::span<const uint8_t>) { throw std::runtime_error("fault"); }),
               std::runtime_error);
  EXPECT_TRUE(buffer->poisoned());

  auto contents = buffer->contents();
  ASSERT_FALSE(contents.ok());
  EXPECT_EQ(contents.error().message(), "stream buffer poisoned");
  auto write = writer.write_tensor(t, spans(b));
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error().message(), "I/O error: stream buffer poisoned");
}

TEST(SharedStreamBufferTest, AnAppendThatCannotBeStoredLeavesTheStreamAsItWas) {
  SharedStreamBuffer buffer;
  const Bytes first = pattern(10);
  must(buffer.append(std::vector<ConstBytes>{first}));
  // Never read: the size alone is refused.
  const std::vector<ConstBytes> huge{first, ConstBytes(first.data(), SIZE_MAX / 2)};
  auto r = buffer.append(huge);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().os_code(), ENOMEM);
  EXPECT_FALSE(buffer.poisoned());
  EXPECT_EQ(must(buffer.contents()), first);
}

}  // namespace
}  // namespace quilix::io
