/*
 * Builds the texts of IoError and ContainerError. IoError::message puts operation and path before
 * a reason taken from errno or a fixed phrase; Other returns its stored text alone. For
 * ContainerError the QLX_CONTAINER_ERRORS rows expand twice here. First they fill kKinds with each
 * kind's name, message template and field types. Then they give one factory per kind, storing its
 * arguments through make(). append_field renders each field by its type in that table for both the
 * message and the debug text. Compile-time checks tie the table's size to the enum and test every
 * template.
 */
#include "io/error.h"

#include <cstring>
#include <type_traits>
#include <utility>

#include "core/hex.h"
#include "core/quoting.h"

namespace quilix::io {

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
      // If the int-returning form fails without writing, buf stays empty and the check below gives
      // "error N".
      buf[0] = '\0';
      auto r = strerror_r(code_, buf, sizeof buf);
      // decltype settles the branch at compile time, so only the form this C library declares is
      // compiled in.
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
  // An empty operation leaves the path alone before the colon; with both empty the reason comes
  // back bare.
  if (!path_.empty()) out += (out.empty() ? "" : " ") + path_;
  return out.empty() ? reason : out + ": " + reason;
}

namespace {

enum class FieldType : uint8_t { Io, Core, Number, Text, Name };

// Token pasting in QLX_CONTAINER_FIELD_SPEC maps each row's field tokens here. u8, u32 and u64 all
// become Number, and name differs from text only in always being quoted.
#define QLX_CONTAINER_FIELD_TYPE_io FieldType::Io
#define QLX_CONTAINER_FIELD_TYPE_core FieldType::Core
#define QLX_CONTAINER_FIELD_TYPE_u8 FieldType::Number
#define QLX_CONTAINER_FIELD_TYPE_u32 FieldType::Number
#define QLX_CONTAINER_FIELD_TYPE_u64 FieldType::Number
#define QLX_CONTAINER_FIELD_TYPE_text FieldType::Text
#define QLX_CONTAINER_FIELD_TYPE_name FieldType::Name

struct FieldSpec {
  FieldType type;
  const char* name;
};

using KindSpec = error_table::KindSpec<FieldSpec, 3>;

#define QLX_CONTAINER_FIELD_SPEC(type, name) FieldSpec{QLX_CONTAINER_FIELD_TYPE_##type, #name}
#define QLX_CONTAINER_KIND_SPEC(...) QLX_ERROR_KIND_SPEC(QLX_CONTAINER_FIELD_SPEC, __VA_ARGS__),
// One entry per row, in row order, so kKinds[i] describes the kind whose enumerator value is i.
constexpr KindSpec kKinds[] = {QLX_CONTAINER_ERRORS(QLX_CONTAINER_KIND_SPEC)};
static_assert(std::size(kKinds) == kContainerErrorKindCount);
static_assert(error_table::every_message_template_ok(kKinds));

}  // namespace

const char* container_error_kind_name(ContainerErrorKind kind) {
  auto i = static_cast<size_t>(kind);
  // A value outside the table, such as a byte cast in from elsewhere, gives "Unknown" instead of
  // reading past the end.
  return i < kContainerErrorKindCount ? kKinds[i].name : "Unknown";
}

// Defined here because only the factories expanded below in this file instantiate it.
template <class... V>
ContainerError ContainerError::make(ContainerErrorKind kind, V&&... values) {
  ContainerError e(kind);
  error_table::store_fields(e.fields_.set(), std::forward<V>(values)...);
  return e;
}

#define QLX_CONTAINER_ERROR_DEFINE(Kind, message, ...)                                        \
  ContainerError ContainerError::Kind(                                                        \
      QLX_ERROR_FIELDS_MAP(QLX_CONTAINER_ERROR_PARAM __VA_OPT__(, ) __VA_ARGS__)) {           \
    return make(ContainerErrorKind::Kind __VA_OPT__(                                          \
        , QLX_ERROR_FIELDS_MAP(QLX_ERROR_FIELD_MOVE, __VA_ARGS__)));                          \
  }
// One factory definition per row, passing its parameters to make() with the kind of the same name.
QLX_CONTAINER_ERRORS(QLX_CONTAINER_ERROR_DEFINE)
#undef QLX_CONTAINER_ERROR_DEFINE

ContainerError ContainerError::from_io_error(IoError error) {
  // An end of input becomes the dedicated kind, dropping the IoError's operation and path. Every
  // other failure is kept whole inside Io.
  if (error.is_unexpected_eof()) return UnexpectedEof();
  return Io(std::move(error));
}

namespace {

// Field `i` of an error as its message and its debug text print it; `debug`
// quotes texts and shows a wrapped error by its own debug text.
template <class Fields>
void append_field(std::string& out, const KindSpec& spec, size_t i, int hex_width,
                  const Fields& f, bool debug) {
  switch (spec.fields[i].type) {
    case FieldType::Io: {
      // A missing io field renders as an empty text.
      const std::string text = f.io ? f.io->message() : std::string();
      out += debug ? double_quoted(text) : text;
      break;
    }
    case FieldType::Core:
      if (f.core) out += debug ? f.core->debug_string() : f.core->message();
      break;
    case FieldType::Text: out += debug ? double_quoted(f.text) : f.text; break;
    // Names are quoted in the message as well, not only in the debug text.
    case FieldType::Name: out += double_quoted(f.text); break;
    case FieldType::Number: {
      // num holds only the numeric fields, in order, so the slot counts the Number fields before
      // i. For FrameTooLarge (text, u64, u64), field 1 reads num[0].
      const uint64_t v = f.num[error_table::number_slot(
          spec, i, [](const FieldSpec& field) { return field.type == FieldType::Number; })];
      // Debug text always passes 0 here, so its numbers are decimal.
      out += hex_width ? hex_digits(v, hex_width) : std::to_string(v);
      break;
    }
  }
}

}  // namespace

std::string ContainerError::message() const {
  const auto i = static_cast<size_t>(kind_);
  // The same bound as container_error_kind_name, so a stray kind byte yields fixed text.
  if (i >= kContainerErrorKindCount) return "unknown container error";
  const KindSpec& spec = kKinds[i];
  return error_table::format_message(spec.message, [&](std::string& out, size_t field, int hex) {
    // debug false: texts appear bare and wrapped errors by their messages.
    append_field(out, spec, field, hex, fields(), false);
  });
}

std::string ContainerError::debug_string() const {
  const auto i = static_cast<size_t>(kind_);
  if (i >= kContainerErrorKindCount) return "Unknown";
  const KindSpec& spec = kKinds[i];
  return error_table::format_debug(spec, [&](std::string& out, size_t field) {
    append_field(out, spec, field, 0, fields(), true);
  });
}

}  // namespace quilix::io
