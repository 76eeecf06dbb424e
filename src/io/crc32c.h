// CRC-32C (Castagnoli), as published: reflected polynomial 0x82F63B78,
// register starting at all ones, result complemented.
#pragma once

#include <cstdint>
#include <span>

namespace quilix::io {

// The checksum of `bytes`, continuing from `crc` (0 starts a new one).
// Uses the processor's CRC instruction when it has one.
uint32_t crc32c(std::span<const uint8_t> bytes, uint32_t crc = 0);

// The two ways of computing it, for tests that pin both down.
uint32_t crc32c_table(std::span<const uint8_t> bytes, uint32_t crc = 0);
// Falls back to the table when the instruction is missing.
uint32_t crc32c_hardware(std::span<const uint8_t> bytes, uint32_t crc = 0);
bool crc32c_hardware_available();

}  // namespace quilix::io
