/*
 * Reads, writes and compares the fixed 72-byte statistics record. It is laid out as 4 + 4 bytes of
 * mask and reserved word, 8 of nnz, 6 x 8 of doubles carried as raw bits, four single bytes and a
 * closing 4-byte reserved word.
 */
#include "core/descriptor/statistics.h"

#include <bit>

namespace quilix {

Result<Statistics> Statistics::decode(Cursor& in) {
  Statistics s;
  QLX_ASSIGN_OR_RETURN(s.computed_mask, in.read_u32());
  QLX_ASSIGN_OR_RETURN(const uint32_t reserved, in.read_u32());
  QLX_ASSIGN_OR_RETURN(s.nnz, in.read_u64());
  double* const floats[] = {&s.sparsity_ratio, &s.value_min,  &s.value_max,
                            &s.value_abs_max,  &s.value_mean, &s.value_stddev};
  for (double* f : floats) {
    QLX_ASSIGN_OR_RETURN(const uint64_t bits, in.read_u64());
    *f = std::bit_cast<double>(bits);
  }
  QLX_ASSIGN_OR_RETURN(s.nm_n, in.read_u8());
  QLX_ASSIGN_OR_RETURN(s.nm_m, in.read_u8());
  QLX_ASSIGN_OR_RETURN(const uint8_t has_nan, in.read_u8());
  QLX_ASSIGN_OR_RETURN(const uint8_t has_inf, in.read_u8());
  QLX_ASSIGN_OR_RETURN(const uint32_t reserved2, in.read_u32());

  // Every field is read before any check, so a refused record has already been read in full. The
  // known bits are the low six, so any higher bit makes the mask exceed 0x3F.
  if (s.computed_mask > kKnownMask) return CoreError::StatisticsReservedMaskBitsSet(s.computed_mask);
  if (reserved != 0) return CoreError::ReservedBytesNonZero("statistics._reserved");
  if (reserved2 != 0) return CoreError::ReservedBytesNonZero("statistics._reserved2");
  // Any nonzero byte reads as true and encode writes it back as 1, so a flag byte of 2 does not
  // come back unchanged after a decode and encode.
  s.has_nan = has_nan != 0;
  s.has_inf = has_inf != 0;
  return s;
}

void Statistics::encode(ByteWriter& out) const {
  out.u32(computed_mask);
  out.u32(0);
  out.u64(nnz);
  for (double f : {sparsity_ratio, value_min, value_max, value_abs_max, value_mean, value_stddev})
    out.u64(std::bit_cast<uint64_t>(f));
  out.u8(nm_n);
  out.u8(nm_m);
  out.u8(has_nan ? 1 : 0);
  out.u8(has_inf ? 1 : 0);
  out.u32(0);
}

bool operator==(const Statistics& a, const Statistics& b) {
  auto same = [](double x, double y) {
    return std::bit_cast<uint64_t>(x) == std::bit_cast<uint64_t>(y);
  };
  return a.computed_mask == b.computed_mask && a.nnz == b.nnz &&
         same(a.sparsity_ratio, b.sparsity_ratio) && same(a.value_min, b.value_min) &&
         same(a.value_max, b.value_max) && same(a.value_abs_max, b.value_abs_max) &&
         same(a.value_mean, b.value_mean) && same(a.value_stddev, b.value_stddev) &&
         a.nm_n == b.nm_n && a.nm_m == b.nm_m && a.has_nan == b.has_nan && a.has_inf == b.has_inf;
}

}  // namespace quilix
