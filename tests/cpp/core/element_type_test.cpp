/*
 * Checks the tag decoders of element types, device kinds, memory classes and sync modes against
 * tables of accepted and refused bytes. It also checks element-type names and debug text, and the
 * order in which BufferHandle::make validates its arguments. Each row expects one of two outcomes:
 * a value whose to_tag gives back the same byte, or an error of one named kind.
 */
#include "core/descriptor/element_type.h"

#include <gtest/gtest.h>

#include "core/descriptor/buffer_handle.h"

namespace quilix {
namespace {

// (byte, accepted kind index or -1, error kind when refused)
struct TagCase {
  uint8_t tag;
  // Index of the ElementKind the tag decodes to. 0xF0 and 0xFE both give 26, the single extension
  // kind.
  int kind;
  CoreErrorKind error;
};

TEST(ElementType, TagClassification) {
  // Refusals fall into three error kinds. 0x00 and 0xFF are invalid, and the reserved and unknown
  // tags lie between them, so nearby bytes can be refused for different reasons.
  const TagCase cases[] = {
      {0x00, -1, CoreErrorKind::InvalidTypeTag},   {0xFF, -1, CoreErrorKind::InvalidTypeTag},
      {0x47, -1, CoreErrorKind::ReservedTypeTag},  {0x80, -1, CoreErrorKind::ReservedTypeTag},
      {0xEF, -1, CoreErrorKind::ReservedTypeTag},  {0x4C, -1, CoreErrorKind::UnknownTypeTag},
      {0x05, -1, CoreErrorKind::UnknownTypeTag},   {0x18, -1, CoreErrorKind::UnknownTypeTag},
      {0x21, -1, CoreErrorKind::UnknownTypeTag},   {0x52, -1, CoreErrorKind::UnknownTypeTag},
      {0x7F, -1, CoreErrorKind::UnknownTypeTag},   {0x01, 0, {}},
      {0x03, 2, {}},                               {0x20, 12, {}},
      {0x46, 19, {}},                              {0x48, 20, {}},
      {0x51, 25, {}},                              {0xF0, 26, {}},
      {0xFE, 26, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.tag));
    auto r = ElementType::from_tag(c.tag);
    if (c.kind < 0) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), c.error);
      // field(0) of the error carries the refused byte, so the caller can tell which tag failed.
      EXPECT_EQ(r.error().field(0), c.tag);
    } else {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->index(), c.kind);
      // to_tag must give back the decoded byte. This holds even in the extension range, where
      // several tags share one kind.
      EXPECT_EQ(r->to_tag(), c.tag);
    }
  }
}

TEST(ElementType, EveryAcceptedTagRoundTrips) {
  int accepted = 0;
  // The counter is an int so the loop ends after 255. A uint8_t counter would wrap to 0 and never
  // stop.
  for (int t = 0; t < 256; ++t) {
    auto r = ElementType::from_tag(static_cast<uint8_t>(t));
    if (!r.ok()) continue;
    ++accepted;
    EXPECT_EQ(r->to_tag(), t);
  }
  // The 15 are the tags 0xF0 through 0xFE inclusive, each accepted as the extension kind. The
  // other 26 accepted tags belong to the fixed kinds.
  EXPECT_EQ(accepted, 26 + 15);
}

TEST(ElementType, NamesAndDebugText) {
  EXPECT_STREQ(ElementType(ElementKind::Float8E4M3).canonical_name(), "float8_e4m3");
  // Index 26 names the extension kind, whose debug text shows its tag in decimal.
  EXPECT_STREQ(ElementType::name(26), "extension");
  EXPECT_EQ(ElementType::extension(0xF0).debug_string(), "Extension(240)");
  EXPECT_EQ(ElementType(ElementKind::BFloat16).debug_string(), "BFloat16");
  // Bool is one bit wide, and is_tier1 separates it from Float8E4M3.
  EXPECT_EQ(ElementType(ElementKind::Bool).bits(), 1u);
  EXPECT_TRUE(ElementType(ElementKind::Bool).is_tier1());
  EXPECT_FALSE(ElementType(ElementKind::Float8E4M3).is_tier1());
}

TEST(DeviceAndMemoryClass, TagClassification) {
  struct Case {
    uint8_t tag;
    bool ok;
    CoreErrorKind error;
  };
  // DeviceKind and MemoryClass classify their tags alike.
  auto expect_classified = [](const auto& cases, auto from_tag) {
    for (const Case& c : cases) {
      auto r = from_tag(c.tag);
      // The ASSERT ends the row before value or error is read from the wrong side of the Result. A
      // debug build treats such a read as fatal.
      ASSERT_EQ(r.ok(), c.ok) << int(c.tag);
      if (c.ok)
        EXPECT_EQ(r->to_tag(), c.tag);
      else
        EXPECT_EQ(r.error().kind(), c.error);
    }
  };
  const Case devices[] = {{0x00, true, {}},
                          {0x08, true, {}},
                          {0xF7, true, {}},
                          {0x09, false, CoreErrorKind::ReservedDeviceTag},
                          {0xEF, false, CoreErrorKind::ReservedDeviceTag},
                          {0xFF, false, CoreErrorKind::InvalidDeviceTag}};
  expect_classified(devices, &DeviceKind::from_tag);
  // 0xF7 decodes successfully but is flagged private.
  EXPECT_TRUE(DeviceKind::from_tag(0xF7)->is_private());
  const Case classes[] = {{0x00, true, {}},
                          {0x03, true, {}},
                          {0xF0, true, {}},
                          {0x04, false, CoreErrorKind::ReservedMemoryClass},
                          {0xFF, false, CoreErrorKind::InvalidMemoryClass}};
  expect_classified(classes, &MemoryClass::from_tag);
  // Byte 3 is refused, and the message shows it as two uppercase hex digits.
  EXPECT_EQ(sync_mode_from_byte(3).error().message(),
            "invalid sync mode byte: 0x03 (reserved or invalid)");
  EXPECT_STREQ(sync_mode_name(SyncMode::ConsumerStream), "consumer_stream");
}

// The rows show the order of the checks. Size 0 with alignment 1 passes because the 64-byte
// minimum applies only to non-empty buffers. Alignment 0 is reported as not a power of two rather
// than below the minimum, so that check runs first. 32 is a power of two, so it reaches the
// minimum check.
TEST(BufferHandle, ConstructorChecksInOrder) {
  struct Case {
    uint64_t size;
    uint32_t alignment;
    DeviceKind device;
    SyncMode sync;
    const char* error;  // nullptr: valid
  };
  // Event is refused on a Cpu device with the sync-mode message but accepted on Cuda, so whether a
  // sync mode is allowed depends on the device.
  const Case cases[] = {
      {0, 1, DeviceKind::Cpu, SyncMode::ProducerSynced, nullptr},
      {1, 64, DeviceKind::Cpu, SyncMode::ProducerSynced, nullptr},
      {1, 32, DeviceKind::Cpu, SyncMode::ProducerSynced,
       "alignment 32 is below the minimum of 64 bytes required for non-empty buffers"},
      {1, 0, DeviceKind::Cpu, SyncMode::ProducerSynced, "alignment 0 is not a power of two"},
      {1, 96, DeviceKind::Cpu, SyncMode::ProducerSynced, "alignment 96 is not a power of two"},
      {64, 64, DeviceKind::Cpu, SyncMode::Event, "invalid sync mode byte: 0x01 (reserved or invalid)"},
      {64, 64, DeviceKind::Cuda, SyncMode::Event, nullptr},
  };
  for (const auto& c : cases) {
    auto r = BufferHandle::make(c.size, c.alignment, c.device, c.sync);
    if (!c.error) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      // make is called without a memory class, and the handle ends up with Standard.
      EXPECT_EQ(r->memory_class, MemoryClass(MemoryClass::Standard));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace quilix
