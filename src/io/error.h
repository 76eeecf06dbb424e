// ContainerError: the one error value of the container file and stream code,
// and IoError, the platform failure it may wrap. A kind's number is its
// position in QLX_CONTAINER_ERRORS and is part of the external contract, so
// rows are never reordered or removed; a new kind is one row at the end. Row
// format: core/error_table.h. Field types: io (an IoError), core (a
// CoreError), u8, u32, u64, text, and name (an entry name or key, shown in
// double_quoted form).
#pragma once

#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/error_table.h"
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
  // A wait the caller asked to give up (see Runtime): EINTR.
  bool is_interrupted() const { return kind_ == Kind::Os && code_ == EINTR; }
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

// clang-format off
#define QLX_CONTAINER_ERRORS(X) \
  X(Io, "I/O error: {0}", (io, error)) \
  X(Format, "format error: {0}", (core, error)) \
  X(UnexpectedEof, "unexpected end of stream") \
  X(InvalidFrameHeader, "invalid frame header: {0}", (text, detail)) \
  X(BufferCountMismatch, "buffer count mismatch: descriptor declares {0}, got {1}", (u64, declared), (u64, got)) \
  X(BufferSizeMismatch, "buffer[{0}] size mismatch: declared {1}, got {2}", (u64, index), (u64, declared), (u64, got)) \
  X(FrameTooLarge, "frame too large: {0} = {1}, limit = {2}", (text, part), (u64, size), (u64, limit)) \
  X(CrossMachineSyncMode, "buffer[{0}] sync_mode 0x{1:02X} is invalid for cross-machine transport (must be 0x00 ProducerSynced)", (u64, index), (u8, sync_mode)) \
  X(TornComposite, "torn composite: head declares {0} member(s), stream ended after {1}", (u32, declared), (u32, read)) \
  X(CompositeTooDeep, "composite nesting too deep: exceeded limit of {0}", (u64, limit)) \
  X(NotCompositeHead, "tensor {0} is not a composite head", (name, name)) \
  X(InvalidFileMagic, "invalid file magic: expected QLIXFILE") \
  X(InvalidTrailerMagic, "invalid trailer magic") \
  X(UnsupportedVersion, "unsupported container version {0}.x (reader supports 1.x)", (u8, major)) \
  X(TensorNotFound, "tensor not found: {0}", (name, name)) \
  X(DuplicateTensorName, "duplicate tensor name: {0}", (name, name)) \
  X(EmptyTensorName, "tensor name must not be empty") \
  X(TensorNameTooLong, "tensor name too long: {0} bytes (max 65535)", (u64, length)) \
  X(IndexCrcMismatch, "index CRC-32C mismatch: stored 0x{0:08X}, computed 0x{1:08X}", (u32, stored), (u32, computed)) \
  X(DuplicateKvKey, "duplicate KV key: {0}", (name, key)) \
  X(EmptyKvKey, "KV key must not be empty") \
  X(KvKeyTooLong, "KV key too long: {0} bytes (max 65535)", (u64, length)) \
  X(ReservedFlagBits, "file header has reserved flag bits set: 0x{0:08X}", (u32, flags)) \
  X(IndexOverrunsTrailer, "index section overruns trailer boundary") \
  X(WriterStopped, "the {0} is incomplete: a write failed ({1}), so the writer takes nothing more", (text, target), (io, failure)) \
  X(WriterFinished, "the {0} has been finished, so the writer takes nothing more", (text, target))
// clang-format on

enum class ContainerErrorKind : uint8_t { QLX_CONTAINER_ERRORS(QLX_ERROR_ENUMERATOR) };

inline constexpr int kContainerErrorKindCount = 0 QLX_CONTAINER_ERRORS(QLX_ERROR_COUNT_ONE);
static_assert(static_cast<int>(ContainerErrorKind::IndexOverrunsTrailer) == 23);
static_assert(static_cast<int>(ContainerErrorKind::WriterStopped) == 24);
static_assert(static_cast<int>(ContainerErrorKind::WriterFinished) == 25);

// "UnexpectedEof", "IndexCrcMismatch", ...
const char* container_error_kind_name(ContainerErrorKind kind);

#define QLX_CONTAINER_ERROR_TYPE_io IoError
#define QLX_CONTAINER_ERROR_TYPE_core CoreError
#define QLX_CONTAINER_ERROR_TYPE_u8 uint8_t
#define QLX_CONTAINER_ERROR_TYPE_u32 uint32_t
#define QLX_CONTAINER_ERROR_TYPE_u64 uint64_t
#define QLX_CONTAINER_ERROR_TYPE_text std::string
#define QLX_CONTAINER_ERROR_TYPE_name std::string
#define QLX_CONTAINER_ERROR_PARAM(type, name) QLX_CONTAINER_ERROR_TYPE_##type name
#define QLX_CONTAINER_ERROR_FACTORY(Kind, message, ...) \
  static ContainerError Kind(QLX_ERROR_FIELDS_MAP(QLX_CONTAINER_ERROR_PARAM __VA_OPT__(, ) __VA_ARGS__));

class ContainerError {
 public:
  // One factory per kind, taking its fields in declaration order.
  // FrameTooLarge's `part` is "descriptor" or "buffer"; WriterStopped's
  // and WriterFinished's `target` is "stream" or "file".
  QLX_CONTAINER_ERRORS(QLX_CONTAINER_ERROR_FACTORY)

  // What every failed read goes through: the end of the input inside a read
  // that had to be filled is UnexpectedEof, anything else is Io.
  static ContainerError from_io_error(IoError error);

  ContainerErrorKind kind() const { return kind_; }
  uint8_t code() const { return static_cast<uint8_t>(kind_); }

  // Numeric fields in declaration order, skipping texts.
  uint64_t field(size_t i) const { return fields().num[i]; }
  // The detail, part, name, key or target of the kinds that carry one.
  const std::string& text() const { return fields().text; }
  // The wrapped errors of Format and Io, and the failure that stopped a
  // writer (WriterStopped); null for every other kind.
  const CoreError* core_error() const { return fields().core ? &*fields().core : nullptr; }
  const IoError* io_error() const { return fields().io ? &*fields().io : nullptr; }

  // The fixed English message users read. Never fails.
  std::string message() const;
  // Kind name plus fields, a wrapped CoreError by its own debug text, for
  // diagnostics only.
  std::string debug_string() const;

  friend bool operator==(const ContainerError& a, const ContainerError& b) {
    return a.kind_ == b.kind_ && a.fields() == b.fields();
  }

 private:
  struct Fields {
    std::array<uint64_t, 3> num{};
    std::string text;
    std::optional<CoreError> core;
    std::optional<IoError> io;
    void put(std::string v) { text = std::move(v); }
    void put(CoreError v) { core = std::move(v); }
    void put(IoError v) { io = std::move(v); }
    friend bool operator==(const Fields&, const Fields&) = default;
  };

  explicit ContainerError(ContainerErrorKind kind) : kind_(kind) {}
  // An error of `kind` holding `values`, the factory's arguments in order.
  template <class... V>
  static ContainerError make(ContainerErrorKind kind, V&&... values);
  // A moved-from error reads as having no fields.
  const Fields& fields() const { return fields_.get(); }

  ContainerErrorKind kind_;
  error_table::FieldsBox<Fields> fields_;
};

#undef QLX_CONTAINER_ERROR_FACTORY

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
