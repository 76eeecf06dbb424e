/*
 * Tests ContainerError, the container layer's error type: each kind's fixed number, name and
 * message, and its debug text. It also covers how the type wraps a CoreError or IoError and turns
 * an IoError into a kind, copying and moving, and lift, which turns failed core and I/O Results
 * into ContainerError. kCases holds one error per kind, and its size is checked against
 * kContainerErrorKindCount, so a kind added without a case fails the first test.
 */
#include "io/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "core/quoting.h"

namespace quilix::io {
namespace {

// number is the value code() must return, and name is what container_error_kind_name gives for the
// kind.
struct MessageCase {
  ContainerError error;
  int number;
  const char* name;
  const char* message;
};

// Every kind with its number and its message, values inserted. The numbers
// are an external contract.
const MessageCase kCases[] = {
    {ContainerError::Io(IoError::other("disk on fire")), 0, "Io", "I/O error: disk on fire"},
    {ContainerError::Format(CoreError::DescriptorTooShort(12)), 1, "Format",
     "format error: descriptor_length 12 is below the minimum of 20 bytes"},
    {ContainerError::UnexpectedEof(), 2, "UnexpectedEof", "unexpected end of stream"},
    {ContainerError::InvalidFrameHeader("truncated field (u16)"), 3, "InvalidFrameHeader",
     "invalid frame header: truncated field (u16)"},
    {ContainerError::BufferCountMismatch(2, 1), 4, "BufferCountMismatch",
     "buffer count mismatch: descriptor declares 2, got 1"},
    {ContainerError::BufferSizeMismatch(1, 40, 39), 5, "BufferSizeMismatch",
     "buffer[1] size mismatch: declared 40, got 39"},
    {ContainerError::FrameTooLarge("buffer", 4097, 4096), 6, "FrameTooLarge",
     "frame too large: buffer = 4097, limit = 4096"},
    {ContainerError::CrossMachineSyncMode(0, 0x01), 7, "CrossMachineSyncMode",
     "buffer[0] sync_mode 0x01 is invalid for cross-machine transport (must be 0x00 "
     "ProducerSynced)"},
    {ContainerError::TornComposite(3, 2), 8, "TornComposite",
     "torn composite: head declares 3 member(s), stream ended after 2"},
    {ContainerError::CompositeTooDeep(64), 9, "CompositeTooDeep",
     "composite nesting too deep: exceeded limit of 64"},
    {ContainerError::NotCompositeHead("w"), 10, "NotCompositeHead",
     "tensor \"w\" is not a composite head"},
    {ContainerError::InvalidFileMagic(), 11, "InvalidFileMagic",
     "invalid file magic: expected QLIXFILE"},
    {ContainerError::InvalidTrailerMagic(), 12, "InvalidTrailerMagic", "invalid trailer magic"},
    {ContainerError::UnsupportedVersion(2), 13, "UnsupportedVersion",
     "unsupported container version 2.x (reader supports 1.x)"},
    {ContainerError::TensorNotFound("gamma"), 14, "TensorNotFound", "tensor not found: \"gamma\""},
    {ContainerError::DuplicateTensorName("w.0"), 15, "DuplicateTensorName",
     "duplicate tensor name: \"w.0\""},
    {ContainerError::EmptyTensorName(), 16, "EmptyTensorName", "tensor name must not be empty"},
    {ContainerError::TensorNameTooLong(65536), 17, "TensorNameTooLong",
     "tensor name too long: 65536 bytes (max 65535)"},
    {ContainerError::IndexCrcMismatch(0xDEADBEEF, 0x0000ABCD), 18, "IndexCrcMismatch",
     "index CRC-32C mismatch: stored 0xDEADBEEF, computed 0x0000ABCD"},
    {ContainerError::DuplicateKvKey("k"), 19, "DuplicateKvKey", "duplicate KV key: \"k\""},
    {ContainerError::EmptyKvKey(), 20, "EmptyKvKey", "KV key must not be empty"},
    {ContainerError::KvKeyTooLong(70000), 21, "KvKeyTooLong",
     "KV key too long: 70000 bytes (max 65535)"},
    {ContainerError::ReservedFlagBits(8), 22, "ReservedFlagBits",
     "file header has reserved flag bits set: 0x00000008"},
    {ContainerError::IndexOverrunsTrailer(), 23, "IndexOverrunsTrailer",
     "index section overruns trailer boundary"},
    {ContainerError::WriterStopped("stream", IoError::from_errno(EFBIG, "write", "/tmp/s.qlxs")), 24,
     "WriterStopped",
     "the stream is incomplete: a write failed (write /tmp/s.qlxs: File too large), so the writer "
     "takes nothing more"},
    {ContainerError::WriterFinished("file"), 25, "WriterFinished",
     "the file has been finished, so the writer takes nothing more"},
};

TEST(ContainerErrorTest, EveryKindHasItsNumberNameAndMessage) {
  // A kind added to the enum without a matching case here fails this check.
  ASSERT_EQ(std::size(kCases), static_cast<size_t>(kContainerErrorKindCount));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.code(), c.number);
    EXPECT_STREQ(container_error_kind_name(c.error.kind()), c.name);
    EXPECT_EQ(c.error.message(), c.message);
  }
}

// Debug text is the kind name, then its fields in braces with their own names. Numbers print in
// decimal, so the CRC 0xDEADBEEF shows as 3735928559, unlike the hex in its message. Strings are
// double-quoted with escapes, and a kind without fields prints its name alone.
TEST(ContainerErrorTest, DebugTextNamesKindAndFields) {
  EXPECT_EQ(ContainerError::BufferSizeMismatch(1, 40, 39).debug_string(),
            "BufferSizeMismatch { index: 1, declared: 40, got: 39 }");
  EXPECT_EQ(ContainerError::UnexpectedEof().debug_string(), "UnexpectedEof");
  EXPECT_EQ(ContainerError::IndexCrcMismatch(0xDEADBEEF, 1).debug_string(),
            "IndexCrcMismatch { stored: 3735928559, computed: 1 }");
  EXPECT_EQ(ContainerError::FrameTooLarge("buffer", 4097, 4096).debug_string(),
            "FrameTooLarge { part: \"buffer\", size: 4097, limit: 4096 }");
  EXPECT_EQ(ContainerError::TensorNotFound("a\"b").debug_string(),
            "TensorNotFound { name: \"a\\\"b\" }");
  // A wrapped error shows by its own debug text, not by its message.
  EXPECT_EQ(ContainerError::Format(CoreError::DescriptorTooShort(12)).debug_string(),
            "Format { error: DescriptorTooShort { length: 12 } }");
  EXPECT_EQ(ContainerError::Io(IoError::other("disk on fire")).debug_string(),
            "Io { error: \"disk on fire\" }");
  EXPECT_EQ(ContainerError::WriterStopped("file", IoError::other("disk on fire")).debug_string(),
            "WriterStopped { target: \"file\", failure: \"disk on fire\" }");
}

// Quote, backslash, tab, CR and LF get two-character escapes. Other control bytes, 0x7F included,
// get \x and two lowercase hex digits.
TEST(ContainerErrorTest, QuotedNamesEscapeQuotesBackslashesAndControls) {
  EXPECT_EQ(ContainerError::TensorNotFound("a\"b\\c\td\re\nf\x01g\x1b\x7f").message(),
            "tensor not found: \"a\\\"b\\\\c\\td\\re\\nf\\x01g\\x1b\\x7f\"");
  // Other bytes, UTF-8 included, print as they are.
  EXPECT_EQ(double_quoted("gr\xC3\xBC\xC3\x9F"), "\"gr\xC3\xBC\xC3\x9F\"");
}

// An IoError for end of file becomes the UnexpectedEof kind and keeps no IoError. Any other
// IoError becomes the Io kind and keeps its OS code. The message joins the operation, the path and
// the system's text for the code.
TEST(ContainerErrorTest, FromIoErrorTurnsOnlyEndOfFileIntoUnexpectedEof) {
  auto eof = ContainerError::from_io_error(IoError::unexpected_eof("read", "/x"));
  EXPECT_EQ(eof.kind(), ContainerErrorKind::UnexpectedEof);
  EXPECT_EQ(eof.io_error(), nullptr);

  auto os = ContainerError::from_io_error(IoError::from_errno(ENOENT, "open", "/no/such.qlix"));
  ASSERT_EQ(os.kind(), ContainerErrorKind::Io);
  ASSERT_NE(os.io_error(), nullptr);
  EXPECT_EQ(os.io_error()->os_code(), ENOENT);
  EXPECT_EQ(os.message(), "I/O error: open /no/such.qlix: No such file or directory");
}

// The message reads "operation path: text". An empty path drops the path and its space, and
// other() prints only its own text.
TEST(ContainerErrorTest, IoErrorTextsNameOperationAndPath) {
  EXPECT_EQ(IoError::write_zero("write", "/f").message(), "write /f: write zero");
  EXPECT_EQ(IoError::unexpected_eof("read", "").message(), "read: unexpected end of file");
  EXPECT_EQ(IoError::other("stream buffer poisoned").message(), "stream buffer poisoned");
}

// A copy compares equal and keeps its own CoreError. After a move, the source has no CoreError,
// and its message is the kind's prefix with nothing after it.
TEST(ContainerErrorTest, CopiesKeepFieldsAndMovedFromErrorsStaySafe) {
  auto e = ContainerError::Format(CoreError::EmptyBufferTable());
  ContainerError copy = e;
  EXPECT_EQ(copy, e);
  ASSERT_NE(copy.core_error(), nullptr);
  EXPECT_EQ(copy.core_error()->kind(), CoreErrorKind::EmptyBufferTable);
  ContainerError moved = std::move(e);
  EXPECT_EQ(moved, copy);
  // A moved-from error reads as having no fields, and still renders.
  EXPECT_EQ(e.core_error(), nullptr);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(e.message(), "format error: ");
}

// A CoreError becomes the Format kind, and an end-of-file IoError becomes UnexpectedEof. A success
// passes its value through unchanged.
TEST(ContainerErrorTest, LiftWrapsCoreAndIoFailures) {
  Result<int> core = CoreError::EmptyBufferTable();
  auto lifted = lift(std::move(core));
  ASSERT_FALSE(lifted.ok());
  EXPECT_EQ(lifted.error().kind(), ContainerErrorKind::Format);

  Result<void, IoError> io = IoError::unexpected_eof("read", "");
  auto lifted_io = lift(std::move(io));
  ASSERT_FALSE(lifted_io.ok());
  EXPECT_EQ(lifted_io.error().kind(), ContainerErrorKind::UnexpectedEof);

  EXPECT_EQ(*lift(Result<int>(7)), 7);
}

}  // namespace
}  // namespace quilix::io
