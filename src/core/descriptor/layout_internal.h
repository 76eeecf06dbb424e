// Shared reading helpers of the layout payload codecs. Every list read here is
// bounded by the bytes actually present before its storage is reserved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/descriptor/cursor.h"
#include "core/hex.h"
#include "core/result.h"

namespace quilix::layout_internal {

template <class T>
Result<std::vector<T>> read_list(Cursor& cursor, uint32_t count) {
  // The whole list must be present before anything is reserved for it, so a
  // large count cannot make us allocate more than the input could fill.
  QLX_TRY(cursor.check(static_cast<size_t>(count) * sizeof(T)));
  std::vector<T> out;
  out.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    if constexpr (sizeof(T) == 8) {
      QLX_ASSIGN_OR_RETURN(uint64_t v, cursor.read_u64());
      out.push_back(static_cast<T>(v));
    } else {
      static_assert(sizeof(T) == 4);
      QLX_ASSIGN_OR_RETURN(uint32_t v, cursor.read_u32());
      out.push_back(static_cast<T>(v));
    }
  }
  return out;
}

inline Status read_reserved(Cursor& cursor, size_t n, const char* field) {
  QLX_ASSIGN_OR_RETURN(auto bytes, cursor.read_bytes(n));
  for (uint8_t b : bytes)
    if (b != 0) return CoreError::ReservedBytesNonZero(field);
  return {};
}

}  // namespace quilix::layout_internal
