// What CoreError and ContainerError share: each is generated from one list of
// rows, one row per kind, so the enum, the names, the factories and the
// messages cannot drift apart. A row reads
//
//   X(Kind, "message with {0} and 0x{1:02X}", (type, field0), (type, field1))
//
// with the fields in declaration order (CoreError's rows carry two more
// columns after the kind, core/error.h). In a message, {i} prints field i in
// its natural form (numbers in decimal, flags as true/false, texts as they
// are) and {i:02X}, {i:04X}, {i:08X} print a number as that many upper-case
// hexadecimal digits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

// QLX_ERROR_FIELDS_MAP(M, (t, a), (t, b)) is `M (t, a), M (t, b)`: up to five
// fields, nothing for none.
#define QLX_ERROR_FIELDS_PICK(_1, _2, _3, _4, _5, N, ...) N
#define QLX_ERROR_FIELDS_MAP(M, ...)                                                        \
  __VA_OPT__(QLX_ERROR_FIELDS_PICK(__VA_ARGS__, QLX_ERROR_FIELDS_MAP5, QLX_ERROR_FIELDS_MAP4, \
                                   QLX_ERROR_FIELDS_MAP3, QLX_ERROR_FIELDS_MAP2,              \
                                   QLX_ERROR_FIELDS_MAP1, )(M, __VA_ARGS__))
#define QLX_ERROR_FIELDS_MAP1(M, a) M a
#define QLX_ERROR_FIELDS_MAP2(M, a, b) M a, M b
#define QLX_ERROR_FIELDS_MAP3(M, a, b, c) M a, M b, M c
#define QLX_ERROR_FIELDS_MAP4(M, a, b, c, d) M a, M b, M c, M d
#define QLX_ERROR_FIELDS_MAP5(M, a, b, c, d, e) M a, M b, M c, M d, M e

// A row as an error_table::KindSpec initialiser, each field through
// FieldMacro(type, name).
#define QLX_ERROR_KIND_SPEC(FieldMacro, Kind, message, ...)                          \
  {#Kind, message, {QLX_ERROR_FIELDS_MAP(FieldMacro __VA_OPT__(, ) __VA_ARGS__)}, \
   QLX_ERROR_FIELD_COUNT(__VA_ARGS__)}

// Pieces of a row for the generating macros.
#define QLX_ERROR_ENUMERATOR(Kind, ...) Kind,
#define QLX_ERROR_COUNT_ONE(Kind, ...) +1
#define QLX_ERROR_FIELD_MOVE(type, name) std::move(name)
#define QLX_ERROR_FIELD_COUNT(...) \
  (0 __VA_OPT__(+QLX_ERROR_FIELDS_PICK(__VA_ARGS__, 5, 4, 3, 2, 1, )))

namespace quilix::error_table {

// Whether a message template only names fields its row has and only uses the
// formats above; checked at compile time for every row.
constexpr bool message_template_ok(std::string_view tmpl, size_t field_count) {
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '}') return false;
    if (tmpl[i] != '{') continue;
    if (++i >= tmpl.size() || tmpl[i] < '0' || tmpl[i] > '9') return false;
    if (static_cast<size_t>(tmpl[i] - '0') >= field_count) return false;
    if (++i >= tmpl.size()) return false;
    if (tmpl.substr(i, 5) == ":02X}" || tmpl.substr(i, 5) == ":04X}" ||
        tmpl.substr(i, 5) == ":08X}")
      i += 4;
    else if (tmpl[i] != '}')
      return false;
  }
  return true;
}

// An error's fields behind one pointer: every Result holds room for an
// error, and errors pass up through many of them, so an error must stay
// small and cheap to move. Copies are deep; a moved-from box reads as
// fields left at their defaults.
template <class Fields>
class FieldsBox {
 public:
  FieldsBox() : fields_(std::make_unique<Fields>()) {}
  FieldsBox(const FieldsBox& other)
      : fields_(other.fields_ ? std::make_unique<Fields>(*other.fields_) : nullptr) {}
  FieldsBox& operator=(const FieldsBox& other) {
    if (this != &other) *this = FieldsBox(other);
    return *this;
  }
  FieldsBox(FieldsBox&&) noexcept = default;
  FieldsBox& operator=(FieldsBox&&) noexcept = default;

  const Fields& get() const {
    static const Fields kDefaults{};
    return fields_ ? *fields_ : kDefaults;
  }
  // Only while the error is being built, before it can have been moved from.
  Fields& set() { return *fields_; }

 private:
  std::unique_ptr<Fields> fields_;
};

// One row as data: the kind's name, its message template and its fields.
template <class Field, size_t MaxFields>
struct KindSpec {
  const char* name;
  const char* message;
  std::array<Field, MaxFields> fields;
  size_t field_count;
};

// Where field `i` of a row lives in the fields' `num`: the count of numeric
// fields before it, `is_number` telling them from texts and wrapped errors.
template <class Spec, class IsNumber>
size_t number_slot(const Spec& spec, size_t i, IsNumber is_number) {
  size_t slot = 0;
  for (size_t j = 0; j < i; ++j) slot += is_number(spec.fields[j]) ? 1 : 0;
  return slot;
}

template <class Spec, size_t N>
constexpr bool every_message_template_ok(const Spec (&kinds)[N]) {
  for (const Spec& spec : kinds)
    if (!message_template_ok(spec.message, spec.field_count)) return false;
  return true;
}

// A factory's arguments into an error's fields: integers, flags and signed
// values (sign-extended) fill `num` in order; anything else goes to the
// fields' own `put`. Every row's factory comes here, so a row with more
// numbers than `num` has slots does not compile.
template <class Fields, class... V>
void store_fields(Fields& fields, V&&... values) {
  static_assert((size_t{0} + ... + size_t{std::is_integral_v<std::remove_cvref_t<V>>}) <=
                    std::tuple_size_v<decltype(fields.num)>,
                "a row has more numeric fields than its error's num has slots");
  size_t slot = 0;
  [[maybe_unused]] auto store = [&](auto&& v) {
    using T = std::remove_cvref_t<decltype(v)>;
    if constexpr (std::is_integral_v<T> && std::is_signed_v<T>)
      fields.num[slot++] = static_cast<uint64_t>(static_cast<int64_t>(v));
    else if constexpr (std::is_integral_v<T>)
      fields.num[slot++] = static_cast<uint64_t>(v);
    else
      fields.put(std::forward<decltype(v)>(v));
  };
  (store(std::forward<V>(values)), ...);
}

// The message of a template, `render(out, field, hex_width)` appending field
// `field`; hex_width is 0 for the natural form. Templates are checked by
// message_template_ok, so no malformed placeholder reaches here.
template <class Render>
std::string format_message(std::string_view tmpl, Render&& render) {
  std::string out;
  size_t i = 0;
  while (i < tmpl.size()) {
    const size_t open = tmpl.find('{', i);
    out.append(tmpl.substr(i, open - i));
    if (open == std::string_view::npos) break;
    const auto field = static_cast<size_t>(tmpl[open + 1] - '0');
    int hex_width = 0;
    i = open + 3;
    if (tmpl[open + 2] == ':') {
      hex_width = tmpl[open + 4] - '0';
      i = open + 7;
    }
    render(out, field, hex_width);
  }
  return out;
}

// The debug text of an error: its kind name, then its fields as
// `{ name: value, ... }`, or a lone field named `value` in parentheses;
// `render(out, field)` appends field `field` in its debug form.
template <class Spec, class Render>
std::string format_debug(const Spec& spec, Render&& render) {
  std::string out = spec.name;
  const size_t count = spec.field_count;
  if (count == 1 && std::string_view(spec.fields[0].name) == "value") {
    out += '(';
    render(out, size_t{0});
    return out + ')';
  }
  for (size_t j = 0; j < count; ++j) {
    out += j ? ", " : " { ";
    out += spec.fields[j].name;
    out += ": ";
    render(out, j);
  }
  return count ? out + " }" : out;
}

}  // namespace quilix::error_table
