/*
 * Builds the constant tables behind CoreError from the QLX_CORE_ERRORS rows, one entry per kind in
 * row order. The tables hold field specs with message templates, C statuses and Python exceptions.
 * The factories store their arguments into an error's fields, and message and debug_string print
 * those fields back through append_field. append_field finds a numeric field's slot by counting
 * only the numeric fields before it. Lookups by kind are bounds-checked against
 * kCoreErrorKindCount and fall back to fixed answers past the table.
 */
#include "core/error.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "core/descriptor/layout.h"
#include "core/hex.h"
#include "core/quoting.h"
#include "quilix/quilix.h"

namespace quilix {
namespace {

// The printing class of a field: every unsigned width shares one class, because each is stored in
// a 64-bit slot.
enum class FieldType : uint8_t { Unsigned, Signed, Flag, Text, Bytes, Count255, Layout };

// Maps each field-type token of a row to its printing class.
#define QLX_CORE_FIELD_TYPE_u8 FieldType::Unsigned
#define QLX_CORE_FIELD_TYPE_u16 FieldType::Unsigned
#define QLX_CORE_FIELD_TYPE_u32 FieldType::Unsigned
#define QLX_CORE_FIELD_TYPE_u64 FieldType::Unsigned
#define QLX_CORE_FIELD_TYPE_i32 FieldType::Signed
#define QLX_CORE_FIELD_TYPE_i64 FieldType::Signed
#define QLX_CORE_FIELD_TYPE_flag FieldType::Flag
#define QLX_CORE_FIELD_TYPE_text FieldType::Text
#define QLX_CORE_FIELD_TYPE_bytes FieldType::Bytes
#define QLX_CORE_FIELD_TYPE_count255 FieldType::Count255
#define QLX_CORE_FIELD_TYPE_layout FieldType::Layout

struct FieldSpec {
  FieldType type;
  const char* name;
};

using KindSpec = error_table::KindSpec<FieldSpec, 5>;

#define QLX_CORE_FIELD_SPEC(type, name) FieldSpec{QLX_CORE_FIELD_TYPE_##type, #name}
#define QLX_CORE_KIND_SPEC(Kind, status, exception, ...) \
  QLX_ERROR_KIND_SPEC(QLX_CORE_FIELD_SPEC, Kind, __VA_ARGS__),
// Indexed by kind number, which the row order fixes. The static_asserts keep this table and the
// enum the same length and reject a bad message template at compile time.
constexpr KindSpec kKinds[] = {QLX_CORE_ERRORS(QLX_CORE_KIND_SPEC)};
static_assert(std::size(kKinds) == kCoreErrorKindCount);
static_assert(error_table::every_message_template_ok(kKinds));

#define QLX_CORE_KIND_STATUS(Kind, status, ...) QuilixStatus{status},
constexpr QuilixStatus kStatuses[] = {QLX_CORE_ERRORS(QLX_CORE_KIND_STATUS)};
// A failed call that read as success would leave its out-pointer unwritten.
static_assert(std::none_of(std::begin(kStatuses), std::end(kStatuses),
                           [](QuilixStatus s) { return s == QUILIX_STATUS_OK; }));

#define QLX_CORE_KIND_EXCEPTION(Kind, status, exception, ...) PythonException::exception,
constexpr PythonException kExceptions[] = {QLX_CORE_ERRORS(QLX_CORE_KIND_EXCEPTION)};

// The slot of field i in the num array is its position among the fields that are neither text nor
// bytes. For LayoutBufferTooSmall (index, role, size, layout, minimum), size lands in slot 1 and
// minimum in slot 3.
size_t number_slot(const KindSpec& spec, size_t i) {
  return error_table::number_slot(spec, i, [](const FieldSpec& f) {
    return f.type != FieldType::Text && f.type != FieldType::Bytes;
  });
}

std::string byte_list(const std::array<uint8_t, 4>& b, bool hex) {
  std::string out = "[";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out += ", ";
    // Hex for messages and decimal for debug text, as append_field chooses.
    out += hex ? hex_digits(b[i], 2) : std::to_string(b[i]);
  }
  return out + "]";
}

}  // namespace

template <class... V>
CoreError CoreError::make(CoreErrorKind kind, V&&... values) {
  CoreError e(kind);
  error_table::store_fields(e.fields_.set(), std::forward<V>(values)...);
  const KindSpec& spec = kKinds[static_cast<size_t>(kind)];
  for (size_t i = 0; i < spec.field_count; ++i) {
    // Count255 fields are clamped after storing, so a composite head with 300 buffers reports 255.
    if (spec.fields[i].type != FieldType::Count255) continue;
    uint64_t& n = e.fields_.set().num[number_slot(spec, i)];
    if (n > 255) n = 255;
  }
  return e;
}

#define QLX_CORE_ERROR_DEFINE(Kind, status, exception, message, ...)                               \
  CoreError CoreError::Kind(QLX_ERROR_FIELDS_MAP(QLX_CORE_ERROR_PARAM __VA_OPT__(, ) __VA_ARGS__)) { \
    return make(CoreErrorKind::Kind __VA_OPT__(, QLX_ERROR_FIELDS_MAP(QLX_ERROR_FIELD_MOVE, __VA_ARGS__))); \
  }
QLX_CORE_ERRORS(QLX_CORE_ERROR_DEFINE)
#undef QLX_CORE_ERROR_DEFINE

const char* core_error_kind_name(CoreErrorKind kind) {
  auto i = static_cast<size_t>(kind);
  return i < kCoreErrorKindCount ? kKinds[i].name : "Unknown";
}

// A kind past the table is never built by a factory; it reads as the C
// interface's catch-all and the plain descriptor error.
int32_t core_error_c_status(CoreErrorKind kind) {
  auto i = static_cast<size_t>(kind);
  return i < kCoreErrorKindCount ? kStatuses[i] : QUILIX_STATUS_INVALID_DESCRIPTOR;
}

PythonException core_error_python_exception(CoreErrorKind kind) {
  auto i = static_cast<size_t>(kind);
  return i < kCoreErrorKindCount ? kExceptions[i] : PythonException::InvalidDescriptorError;
}

namespace {

// Field `i` of an error as messages and debug text print it; `debug` quotes
// texts and lists bytes in decimal.
void append_field(std::string& out, const KindSpec& spec, size_t i, int hex_width,
                  const std::array<uint64_t, 4>& num, const std::string& text,
                  const std::array<uint8_t, 4>& bytes, bool debug) {
  const FieldType type = spec.fields[i].type;
  if (type == FieldType::Text) {
    out += debug ? double_quoted(text) : text;
    return;
  }
  if (type == FieldType::Bytes) {
    out += byte_list(bytes, !debug);
    return;
  }
  const uint64_t v = num[number_slot(spec, i)];
  // Layout numbers past LayoutKind::Unknown are clamped to it, so any stored byte prints some
  // layout name.
  if (type == FieldType::Layout)
    out += layout_kind_name(static_cast<LayoutKind>(std::min<uint64_t>(v, static_cast<uint64_t>(LayoutKind::Unknown))));
  else if (type == FieldType::Flag) out += v ? "true" : "false";
  else if (type == FieldType::Signed) out += std::to_string(static_cast<int64_t>(v));
  else if (hex_width) out += hex_digits(v, hex_width);
  else out += std::to_string(v);
}

}  // namespace

std::string CoreError::message() const {
  const auto i = static_cast<size_t>(kind_);
  if (i >= kCoreErrorKindCount) return "unknown core error";
  const KindSpec& spec = kKinds[i];
  const Fields& f = fields();
  return error_table::format_message(spec.message, [&](std::string& out, size_t field, int hex) {
    append_field(out, spec, field, hex, f.num, f.text, f.bytes, false);
  });
}

std::string CoreError::debug_string() const {
  const auto i = static_cast<size_t>(kind_);
  if (i >= kCoreErrorKindCount) return "Unknown";
  const KindSpec& spec = kKinds[i];
  const Fields& f = fields();
  return error_table::format_debug(spec, [&](std::string& out, size_t field) {
    append_field(out, spec, field, 0, f.num, f.text, f.bytes, true);
  });
}

}  // namespace quilix
