/*
 * Tests that the table and hardware CRC-32C routines match the standard check value for
 * "123456789" and agree on every length from 0 to 300. They also test that crc32c, given an
 * earlier checksum as its second argument, carries on from where that checksum stopped.
 */
#include "io/crc32c.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace quilix::io {
namespace {

std::span<const uint8_t> text(const char* s) {
  return {reinterpret_cast<const uint8_t*>(s), std::strlen(s)};
}

TEST(Crc32cTest, BothWaysGiveThePublishedCheckValue) {
  EXPECT_EQ(crc32c_table(text("123456789")), 0xE3069283u);
  EXPECT_EQ(crc32c_hardware(text("123456789")), 0xE3069283u);
  EXPECT_EQ(crc32c(text("")), 0u);
}

TEST(Crc32cTest, WaysAgreeOnEveryLengthAndContinue) {
  std::vector<uint8_t> bytes(300);
  // Multiplying by 131 and adding 7, then keeping the low byte, gives varied bytes without any
  // fixed table.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + 7);
  for (size_t n = 0; n <= bytes.size(); ++n) {
    std::span<const uint8_t> s(bytes.data(), n);
    ASSERT_EQ(crc32c_table(s), crc32c_hardware(s)) << n;
    // A checksum continued over a split equals the one over the whole.
    size_t cut = n / 3;
    // For n = 10 the cut is 3, so bytes 3 to 9 are continued from the checksum of bytes 0 to 2.
    EXPECT_EQ(crc32c(s.subspan(cut), crc32c(s.first(cut))), crc32c(s)) << n;
  }
}

}  // namespace
}  // namespace quilix::io
