// ContainerError: the one error value of the container file and stream code,
// and IoError, the platform failure it may wrap. A kind's number is its
// position in ContainerErrorKind and is part of the external contract, so
// kinds are never reordered or removed.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"

namespace quilix::io {

// A failed platform operation: what was attempted, on which path, and why.
class IoError {
 public:
  enum class Kind : uint8_t {
    Os,             // an errno value from the system
    UnexpectedEof,  // the file ended inside a read that had to be filled
    WriteZero,      // a write accepted no bytes at all
    Other,          // a failure of our own with a fixed text
  };

  // `operation` is a verb ("open", "read", "write"); `path` may be empty
  // for memory sources and sinks.
  static IoError from_errno(int code, std::string_view operation, std::string_view path);
  static IoError unexpected_eof(std::string_view operation, std::string_view path);
  static IoError write_zero(std::string_view operation, std::string_view path);
  static IoError other(std::string text);

  Kind kind() const { return kind_; }
  bool is_unexpected_eof() const { return kind_ == Kind::UnexpectedEof; }
  // The errno value for Kind::Os, 0 otherwise.
  int os_code() const { return code_; }
  const std::string& operation() const { return operation_; }
  const std::string& path() const { return path_; }

  // The platform text, e.g. "open /tmp/a.qlix: No such file or directory".
  std::string message() const;

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoError(Kind kind, int code, std::string_view operation, std::string_view path)
      : kind_(kind), code_(code), operation_(operation), path_(path) {}

  Kind kind_;
  int code_ = 0;
  std::string operation_;
  std::string path_;
  std::string text_;  // Kind::Other only
};

enum class ContainerErrorKind : uint8_t {
  Io = 0,
  Format = 1,
  UnexpectedEof = 2,
  InvalidFrameHeader = 3,
  BufferCountMismatch = 4,
  BufferSizeMismatch = 5,
  FrameTooLarge = 6,
  CrossMachineSyncMode = 7,
  TornComposite = 8,
  CompositeTooDeep = 9,
  NotCompositeHead = 10,
  InvalidFileMagic = 11,
  InvalidTrailerMagic = 12,
  UnsupportedVersion = 13,
  TensorNotFound = 14,
  DuplicateTensorName = 15,
  EmptyTensorName = 16,
  TensorNameTooLong = 17,
  IndexCrcMismatch = 18,
  DuplicateKvKey = 19,
  EmptyKvKey = 20,
  KvKeyTooLong = 21,
  ReservedFlagBits = 22,
  IndexOverrunsTrailer = 23,
};

inline constexpr int kContainerErrorKindCount = 24;

// "UnexpectedEof", "IndexCrcMismatch", ...
const char* container_error_kind_name(ContainerErrorKind kind);

// A name or key as messages show it: in double quotes, with backslash
// escapes for quotes, backslashes and control characters.
std::string quoted_name(std::string_view name);

class ContainerError {
 public:
  // One factory per kind, taking its fields in declaration order.
  static ContainerError Io(IoError error);
  static ContainerError Format(CoreError error);
  static ContainerError UnexpectedEof();
  static ContainerError InvalidFrameHeader(std::string detail);
  static ContainerError BufferCountMismatch(uint64_t declared, uint64_t got);
  static ContainerError BufferSizeMismatch(uint64_t index, uint64_t declared, uint64_t got);
  // `part` is "descriptor" or "buffer".
  static ContainerError FrameTooLarge(std::string part, uint64_t size, uint64_t limit);
  static ContainerError CrossMachineSyncMode(uint64_t index, uint8_t sync_mode);
  static ContainerError TornComposite(uint32_t declared, uint32_t read);
  static ContainerError CompositeTooDeep(uint64_t limit);
  static ContainerError NotCompositeHead(std::string name);
  static ContainerError InvalidFileMagic();
  static ContainerError InvalidTrailerMagic();
  static ContainerError UnsupportedVersion(uint8_t major);
  static ContainerError TensorNotFound(std::string name);
  static ContainerError DuplicateTensorName(std::string name);
  static ContainerError EmptyTensorName();
  static ContainerError TensorNameTooLong(uint64_t length);
  static ContainerError IndexCrcMismatch(uint32_t stored, uint32_t computed);
  static ContainerError DuplicateKvKey(std::string key);
  static ContainerError EmptyKvKey();
  static ContainerError KvKeyTooLong(uint64_t length);
  static ContainerError ReservedFlagBits(uint32_t flags);
  static ContainerError IndexOverrunsTrailer();

  // What every failed read goes through: the end of the input inside a read
  // that had to be filled is UnexpectedEof, anything else is Io.
  static ContainerError from_io_error(IoError error);

  ContainerErrorKind kind() const { return kind_; }
  uint8_t code() const { return static_cast<uint8_t>(kind_); }

  // Numeric fields in declaration order, skipping texts.
  uint64_t field(size_t i) const { return fields().num[i]; }
  // The detail, part, name or key of the kinds that carry one.
  const std::string& text() const { return fields().text; }
  // The wrapped errors of Format and Io; null for every other kind.
  const CoreError* core_error() const { return fields().core ? &*fields().core : nullptr; }
  const IoError* io_error() const { return fields().io ? &*fields().io : nullptr; }

  // The fixed English message users read. Never fails.
  std::string message() const;

  ContainerError(const ContainerError& other);
  ContainerError& operator=(const ContainerError& other);
  ContainerError(ContainerError&&) noexcept = default;
  ContainerError& operator=(ContainerError&&) noexcept = default;
  ~ContainerError() = default;

  friend bool operator==(const ContainerError& a, const ContainerError& b) {
    return a.kind_ == b.kind_ && a.fields() == b.fields();
  }

 private:
  // Behind one pointer for the same reason as CoreError's: results pass
  // errors up through many frames and must stay small.
  struct Fields {
    std::array<uint64_t, 3> num{};
    std::string text;
    std::optional<CoreError> core;
    std::optional<IoError> io;
    friend bool operator==(const Fields&, const Fields&) = default;
  };
  static const Fields kNoFields;

  explicit ContainerError(ContainerErrorKind kind)
      : kind_(kind), fields_(std::make_unique<Fields>()) {}
  static ContainerError numbers(ContainerErrorKind kind, uint64_t a, uint64_t b = 0, uint64_t c = 0);
  const Fields& fields() const { return fields_ ? *fields_ : kNoFields; }

  ContainerErrorKind kind_;
  std::unique_ptr<Fields> fields_;
};

template <class T>
using ContainerResult = Result<T, ContainerError>;
using ContainerStatus = Result<void, ContainerError>;

// A format-core result as a container result: its error becomes Format.
template <class T>
ContainerResult<T> lift(Result<T, CoreError>&& r) {
  if (!r.ok()) [[unlikely]] return ContainerError::Format(std::move(r).error());
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(r).value();
}

// A platform result as a container result, through from_io_error.
template <class T>
ContainerResult<T> lift(Result<T, IoError>&& r) {
  if (!r.ok()) [[unlikely]] return ContainerError::from_io_error(std::move(r).error());
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(r).value();
}

}  // namespace quilix::io
