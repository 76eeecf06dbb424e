/*
 * Tests check_compressed_indices, which checks the index and pointer buffers of a CSR or CSC
 * layout against a two-extent shape and the layout's stored-element count. Each case gives its
 * entries as 64-bit values. check packs them with u64s into the little-endian bytes a handed-over
 * buffer would hold, then calls the checker. Passing cases must return ok. Failing ones must
 * return the exact CoreError for the first fault: extents are judged before pointers and pointers
 * before indices, and a buffer too small for what the layout promises is refused before any entry
 * is read.
 */
#include "core/descriptor/sparse_indices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/descriptor/buffer_handle.h"

namespace quilix {
namespace {

// The error constructors take the layout tag as a raw byte, not as the enum.
constexpr uint8_t kCsr = static_cast<uint8_t>(LayoutKind::Csr);
constexpr uint8_t kCsc = static_cast<uint8_t>(LayoutKind::Csc);
// 2^63 - 1 is accepted as an extent and 2^63 is refused, as the cases below show.
constexpr uint64_t kTwoTo63 = uint64_t{1} << 63;

// Least significant byte first, eight bytes per value: {1, 256} gives 01 then seven zeros, then 00
// 01 then six zeros, 16 bytes in all.
std::vector<uint8_t> u64s(const std::vector<uint64_t>& values) {
  std::vector<uint8_t> out;
  for (uint64_t v : values)
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

struct Case {
  const char* what;
  TensorLayout layout;
  std::vector<uint64_t> shape;
  std::vector<uint64_t> indices;
  std::vector<uint64_t> pointers;
};

// The packed vectors are locals that outlive the call, so the bytes the checker reads stay valid
// throughout.
Status check(const Case& c) {
  const std::vector<uint8_t> indices = u64s(c.indices);
  const std::vector<uint8_t> pointers = u64s(c.pointers);
  return check_compressed_indices(c.layout, c.shape, indices, pointers);
}

TEST(SparseIndicesTest, IndicesAConsumerCanFollowPass) {
  // Pointers hold one entry per row (CSR) or column (CSC) plus one. For shape {4, 2} under CSR
  // that is 5 pointers, and row r owns indices [ptr[r], ptr[r+1]). Buffers may run past what nnz
  // and the pointer count need, and those extra entries are not checked ("entries past those
  // addressed").
  const Case cases[] = {
      {"csr diagonal", CsrLayout{2}, {2, 2}, {0, 1}, {0, 1, 2}},
      {"csc", CscLayout{3}, {2, 3}, {1, 0, 1}, {0, 1, 1, 3}},
      {"empty rows and repeated indices", CsrLayout{3}, {4, 2}, {1, 1, 0}, {0, 0, 2, 2, 3}},
      {"no stored element", CsrLayout{0}, {3, 5}, {}, {0, 0, 0, 0}},
      {"a zero extent", CscLayout{0}, {0, 2}, {}, {0, 0, 0}},
      // SciPy reads only up to the last pointer; nnz may promise more.
      {"last pointer below nnz", CsrLayout{2}, {1, 2}, {0, 1}, {0, 1}},
      {"largest extent", CsrLayout{1}, {1, kTwoTo63 - 1}, {kTwoTo63 - 2}, {0, 1}},
      {"entries past those addressed", CsrLayout{1}, {1, 2}, {0, 99}, {0, 1, 7}},
      // Nothing here to check: COO coordinates are not this function's.
      {"coo", CooLayout{1, false}, {2, 2}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Status s = check(c);
    EXPECT_TRUE(s.ok()) << s.error().message();
  }
}

// Each error carries the buffer's name, the bad entry's position and its value. For indices the
// last field is the extent the index must stay below: shape[1] for CSR col_indices, shape[0] for
// CSC row_indices. For pointers the last field is nnz for a pointer past it, or the previous
// pointer when they decrease.
TEST(SparseIndicesTest, TheFirstBadEntryIsNamed) {
  const struct {
    Case c;
    CoreError error;
  } cases[] = {
      {{"index past the columns", CsrLayout{2}, {2, 2}, {0, 700000}, {0, 1, 2}},
       CoreError::SparseIndexOutOfRange("col_indices", 1, 700000, 1, 2)},
      {{"index equal to the rows", CscLayout{2}, {3, 2}, {3, 0}, {0, 1, 2}},
       CoreError::SparseIndexOutOfRange("row_indices", 0, 3, 0, 3)},
      // An index no stored element's pointer reaches is still one SciPy keeps.
      {{"index behind the last pointer", CsrLayout{2}, {1, 2}, {0, 2}, {0, 1}},
       CoreError::SparseIndexOutOfRange("col_indices", 1, 2, 1, 2)},
      {{"pointer past nnz", CsrLayout{2}, {2, 2}, {0, 1}, {0, 5, 2}},
       CoreError::SparsePointerPastNnz("row_ptr", 1, 5, 2)},
      {{"last pointer past nnz", CscLayout{1}, {2, 2}, {0}, {0, 1, 2}},
       CoreError::SparsePointerPastNnz("col_ptr", 2, 2, 1)},
      {{"pointers decrease", CsrLayout{2}, {2, 2}, {0, 1}, {0, 2, 1}},
       CoreError::SparsePointerDecreases("row_ptr", 2, 1, 2)},
      {{"first pointer not 0", CsrLayout{2}, {2, 2}, {0, 1}, {1, 1, 2}},
       CoreError::SparsePointerNotAtZero("row_ptr", 1)},
      // Pointers are judged before indices, extents before both.
      {{"bad pointer and bad index", CsrLayout{2}, {2, 2}, {9, 9}, {0, 3, 2}},
       CoreError::SparsePointerPastNnz("row_ptr", 1, 3, 2)},
      {{"dynamic other extent", CsrLayout{2}, {2, DYNAMIC}, {0, 1}, {0, 1, 2}},
       CoreError::SparseExtentUnindexable(kCsr, 1, "dynamic")},
      {{"dynamic pointer extent", CscLayout{2}, {2, DYNAMIC}, {0, 1}, {0, 1, 2}},
       CoreError::SparseExtentUnindexable(kCsc, 1, "dynamic")},
      {{"extent of 2^63", CsrLayout{1}, {kTwoTo63, 2}, {0}, {0, 1}},
       CoreError::SparseExtentUnindexable(kCsr, 0, "9223372036854775808")},
      {{"extent of 2^64 - 2", CscLayout{1}, {1, ~uint64_t{0} - 1}, {0}, {0, 1}},
       CoreError::SparseExtentUnindexable(kCsc, 1, "18446744073709551614")},
  };
  // ASSERT stops this case before error() is read from a status that turned out ok.
  for (const auto& t : cases) {
    SCOPED_TRACE(t.c.what);
    const Status s = check(t.c);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), t.error) << s.error().message();
  }
}

// LayoutBufferTooSmall gives the buffer slot (indices 1, pointers 2), the name, the bytes present,
// the layout tag and the bytes needed. For "pointers short", 3 rows need (3 + 1) × 8 = 32 bytes
// against 16. For "indices short", nnz 3 needs 24 against 16. A need too large for 64 bits is
// reported as the 64-bit maximum.
TEST(SparseIndicesTest, ShortBuffersAndUnsuitedShapesAreRefusedUnread) {
  const struct {
    Case c;
    CoreError error;
  } cases[] = {
      {{"pointers short", CsrLayout{1}, {3, 2}, {0}, {0, 1}},
       CoreError::LayoutBufferTooSmall(2, "row_ptr", 16, kCsr, 32)},
      {{"indices short", CscLayout{3}, {2, 2}, {0, 1}, {0, 1, 3}},
       CoreError::LayoutBufferTooSmall(1, "row_indices", 16, kCsc, 24)},
      {{"nnz past any buffer", CsrLayout{~uint64_t{0}}, {1, 2}, {0}, {0, 1}},
       CoreError::LayoutBufferTooSmall(1, "col_indices", 8, kCsr, ~uint64_t{0})},
      // 2^62 + 1 pointers need 2^65 + 8 bytes, which the message holds at
      // the 64-bit maximum instead of wrapping to 8.
      {{"pointers past any buffer", CsrLayout{0}, {uint64_t{1} << 62, 2}, {}, {0}},
       CoreError::LayoutBufferTooSmall(2, "row_ptr", 8, kCsr, ~uint64_t{0})},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.c.what);
    const Status s = check(t.c);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), t.error) << s.error().message();
  }
  // A shape without the second extent has nothing to hold the indices to.
  const Status rank_1 = check({"rank 1", CsrLayout{1}, {2}, {0}, {0, 1, 1}});
  ASSERT_FALSE(rank_1.ok());
  EXPECT_EQ(rank_1.error().kind(), CoreErrorKind::LayoutShapeMismatch);
}

// One 0xAA byte is placed in front of each buffer, so both spans start one byte past the vector's
// start. The index 5 is still reported with the right value, so entries are assembled correctly
// from odd addresses.
TEST(SparseIndicesTest, EntriesAreReadFromUnalignedBytes) {
  // The hand-off may be any memory; entries are not assumed to be aligned.
  std::vector<uint8_t> indices = u64s({0, 5});
  std::vector<uint8_t> pointers = u64s({0, 2});
  indices.insert(indices.begin(), 0xAA);
  pointers.insert(pointers.begin(), 0xAA);
  const std::span<const uint8_t> idx(indices.data() + 1, 16);
  const std::span<const uint8_t> ptr(pointers.data() + 1, 16);
  EXPECT_EQ(check_compressed_indices(CsrLayout{2}, {1, 5}, idx, ptr).error(),
            CoreError::SparseIndexOutOfRange("col_indices", 1, 5, 1, 5));
}

}  // namespace
}  // namespace quilix
