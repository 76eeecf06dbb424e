#include "io/error.h"

#include <cstring>
#include <type_traits>
#include <utility>

#include "core/hex.h"

namespace quilix::io {
namespace {

constexpr const char* kKindNames[kContainerErrorKindCount] = {
    "Io",
    "Format",
    "UnexpectedEof",
    "InvalidFrameHeader",
    "BufferCountMismatch",
    "BufferSizeMismatch",
    "FrameTooLarge",
    "CrossMachineSyncMode",
    "TornComposite",
    "CompositeTooDeep",
    "NotCompositeHead",
    "InvalidFileMagic",
    "InvalidTrailerMagic",
    "UnsupportedVersion",
    "TensorNotFound",
    "DuplicateTensorName",
    "EmptyTensorName",
    "TensorNameTooLong",
    "IndexCrcMismatch",
    "DuplicateKvKey",
    "EmptyKvKey",
    "KvKeyTooLong",
    "ReservedFlagBits",
    "IndexOverrunsTrailer",
};

std::string num(uint64_t v) { return std::to_string(v); }

}  // namespace

IoError IoError::from_errno(int code, std::string_view operation, std::string_view path) {
  return IoError(Kind::Os, code, operation, path);
}

IoError IoError::unexpected_eof(std::string_view operation, std::string_view path) {
  return IoError(Kind::UnexpectedEof, 0, operation, path);
}

IoError IoError::write_zero(std::string_view operation, std::string_view path) {
  return IoError(Kind::WriteZero, 0, operation, path);
}

IoError IoError::other(std::string text) {
  IoError e(Kind::Other, 0, {}, {});
  e.text_ = std::move(text);
  return e;
}

std::string IoError::message() const {
  std::string reason;
  switch (kind_) {
    case Kind::Os: {
      // strerror_r comes in two flavours; strerrordesc_np is neither
      // portable nor needed, so go through the thread-safe buffer form and
      // accept whichever pointer comes back.
      char buf[256];
      buf[0] = '\0';
      auto r = strerror_r(code_, buf, sizeof buf);
      if constexpr (std::is_same_v<decltype(r), char*>) reason = r;
      else reason = buf;
      if (reason.empty()) reason = "error " + std::to_string(code_);
      break;
    }
    case Kind::UnexpectedEof:
      reason = "unexpected end of file";
      break;
    case Kind::WriteZero:
      reason = "write zero";
      break;
    case Kind::Other:
      return text_;
  }
  std::string out = operation_;
  if (!path_.empty()) out += (out.empty() ? "" : " ") + path_;
  return out.empty() ? reason : out + ": " + reason;
}

const char* container_error_kind_name(ContainerErrorKind kind) {
  auto i = static_cast<size_t>(kind);
  return i < kContainerErrorKindCount ? kKindNames[i] : "Unknown";
}

std::string quoted_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (b < 0x20 || b == 0x7F) out += "\\x" + hex_digits(b, 2);
        else out += c;
    }
  }
  return out + "\"";
}

const ContainerError::Fields ContainerError::kNoFields{};

ContainerError::ContainerError(const ContainerError& other)
    : kind_(other.kind_),
      fields_(other.fields_ ? std::make_unique<Fields>(*other.fields_) : nullptr) {}

ContainerError& ContainerError::operator=(const ContainerError& other) {
  if (this != &other) *this = ContainerError(other);
  return *this;
}

ContainerError ContainerError::Io(IoError error) {
  ContainerError e(ContainerErrorKind::Io);
  e.fields_->io = std::move(error);
  return e;
}

ContainerError ContainerError::Format(CoreError error) {
  ContainerError e(ContainerErrorKind::Format);
  e.fields_->core = std::move(error);
  return e;
}

ContainerError ContainerError::from_io_error(IoError error) {
  if (error.is_unexpected_eof()) return UnexpectedEof();
  return Io(std::move(error));
}

#define QLX_TEXT_KIND(Kind, param)                \
  ContainerError ContainerError::Kind(std::string param) { \
    ContainerError e(ContainerErrorKind::Kind);   \
    e.fields_->text = std::move(param);           \
    return e;                                     \
  }
#define QLX_EMPTY_KIND(Kind) \
  ContainerError ContainerError::Kind() { return ContainerError(ContainerErrorKind::Kind); }

QLX_EMPTY_KIND(UnexpectedEof)
QLX_TEXT_KIND(InvalidFrameHeader, detail)
QLX_TEXT_KIND(NotCompositeHead, name)
QLX_EMPTY_KIND(InvalidFileMagic)
QLX_EMPTY_KIND(InvalidTrailerMagic)
QLX_TEXT_KIND(TensorNotFound, name)
QLX_TEXT_KIND(DuplicateTensorName, name)
QLX_EMPTY_KIND(EmptyTensorName)
QLX_TEXT_KIND(DuplicateKvKey, key)
QLX_EMPTY_KIND(EmptyKvKey)
QLX_EMPTY_KIND(IndexOverrunsTrailer)

#undef QLX_TEXT_KIND
#undef QLX_EMPTY_KIND

ContainerError ContainerError::numbers(ContainerErrorKind kind, uint64_t a, uint64_t b, uint64_t c) {
  ContainerError e(kind);
  e.fields_->num = {a, b, c};
  return e;
}

ContainerError ContainerError::BufferCountMismatch(uint64_t declared, uint64_t got) {
  return numbers(ContainerErrorKind::BufferCountMismatch, declared, got);
}
ContainerError ContainerError::BufferSizeMismatch(uint64_t index, uint64_t declared, uint64_t got) {
  return numbers(ContainerErrorKind::BufferSizeMismatch, index, declared, got);
}
ContainerError ContainerError::FrameTooLarge(std::string part, uint64_t size, uint64_t limit) {
  ContainerError e = numbers(ContainerErrorKind::FrameTooLarge, size, limit);
  e.fields_->text = std::move(part);
  return e;
}
ContainerError ContainerError::CrossMachineSyncMode(uint64_t index, uint8_t sync_mode) {
  return numbers(ContainerErrorKind::CrossMachineSyncMode, index, sync_mode);
}
ContainerError ContainerError::TornComposite(uint32_t declared, uint32_t read) {
  return numbers(ContainerErrorKind::TornComposite, declared, read);
}
ContainerError ContainerError::CompositeTooDeep(uint64_t limit) {
  return numbers(ContainerErrorKind::CompositeTooDeep, limit);
}
ContainerError ContainerError::UnsupportedVersion(uint8_t major) {
  return numbers(ContainerErrorKind::UnsupportedVersion, major);
}
ContainerError ContainerError::TensorNameTooLong(uint64_t length) {
  return numbers(ContainerErrorKind::TensorNameTooLong, length);
}
ContainerError ContainerError::IndexCrcMismatch(uint32_t stored, uint32_t computed) {
  return numbers(ContainerErrorKind::IndexCrcMismatch, stored, computed);
}
ContainerError ContainerError::KvKeyTooLong(uint64_t length) {
  return numbers(ContainerErrorKind::KvKeyTooLong, length);
}
ContainerError ContainerError::ReservedFlagBits(uint32_t flags) {
  return numbers(ContainerErrorKind::ReservedFlagBits, flags);
}

std::string ContainerError::message() const {
  const Fields& f = fields();
  const auto& n = f.num;
  switch (kind_) {
    case ContainerErrorKind::Io:
      return "I/O error: " + (f.io ? f.io->message() : std::string());
    case ContainerErrorKind::Format:
      return "format error: " + (f.core ? f.core->message() : std::string());
    case ContainerErrorKind::UnexpectedEof:
      return "unexpected end of stream";
    case ContainerErrorKind::InvalidFrameHeader:
      return "invalid frame header: " + f.text;
    case ContainerErrorKind::BufferCountMismatch:
      return "buffer count mismatch: descriptor declares " + num(n[0]) + ", got " + num(n[1]);
    case ContainerErrorKind::BufferSizeMismatch:
      return "buffer[" + num(n[0]) + "] size mismatch: declared " + num(n[1]) + ", got " +
             num(n[2]);
    case ContainerErrorKind::FrameTooLarge:
      return "frame too large: " + f.text + " = " + num(n[0]) + ", limit = " + num(n[1]);
    case ContainerErrorKind::CrossMachineSyncMode:
      return "buffer[" + num(n[0]) + "] sync_mode " + hex_byte(static_cast<uint8_t>(n[1])) +
             " is invalid for cross-machine transport (must be 0x00 ProducerSynced)";
    case ContainerErrorKind::TornComposite:
      return "torn composite: head declares " + num(n[0]) + " member(s), stream ended after " +
             num(n[1]);
    case ContainerErrorKind::CompositeTooDeep:
      return "composite nesting too deep: exceeded limit of " + num(n[0]);
    case ContainerErrorKind::NotCompositeHead:
      return "tensor " + quoted_name(f.text) + " is not a composite head";
    case ContainerErrorKind::InvalidFileMagic:
      return "invalid file magic: expected QLIXFILE";
    case ContainerErrorKind::InvalidTrailerMagic:
      return "invalid trailer magic";
    case ContainerErrorKind::UnsupportedVersion:
      return "unsupported container version " + num(n[0]) + ".x (reader supports 1.x)";
    case ContainerErrorKind::TensorNotFound:
      return "tensor not found: " + quoted_name(f.text);
    case ContainerErrorKind::DuplicateTensorName:
      return "duplicate tensor name: " + quoted_name(f.text);
    case ContainerErrorKind::EmptyTensorName:
      return "tensor name must not be empty";
    case ContainerErrorKind::TensorNameTooLong:
      return "tensor name too long: " + num(n[0]) + " bytes (max 65535)";
    case ContainerErrorKind::IndexCrcMismatch:
      return "index CRC-32C mismatch: stored 0x" + hex_digits(n[0], 8) + ", computed 0x" +
             hex_digits(n[1], 8);
    case ContainerErrorKind::DuplicateKvKey:
      return "duplicate KV key: " + quoted_name(f.text);
    case ContainerErrorKind::EmptyKvKey:
      return "KV key must not be empty";
    case ContainerErrorKind::KvKeyTooLong:
      return "KV key too long: " + num(n[0]) + " bytes (max 65535)";
    case ContainerErrorKind::ReservedFlagBits:
      return "file header has reserved flag bits set: 0x" + hex_digits(n[0], 8);
    case ContainerErrorKind::IndexOverrunsTrailer:
      return "index section overruns trailer boundary";
  }
  return "unknown container error";
}

}  // namespace quilix::io
