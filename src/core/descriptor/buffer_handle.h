// Devices, memory classes, sync modes and the buffer-table row built from
// them. Private device and memory-class tags keep their raw byte so they
// round-trip unchanged.
#pragma once

#include <cstdint>

#include "core/result.h"

namespace quilix {

inline constexpr uint64_t DYNAMIC = ~uint64_t{0};
inline constexpr uint32_t MIN_BUFFER_ALIGNMENT = 64;

class DeviceKind {
 public:
  static constexpr uint8_t kPrivateIndex = 9;
  static constexpr int kNamedCount = 9;
  enum Named : uint8_t { Cpu = 0, Cuda, Rocm, Metal, Vulkan, Webgpu, Hexagon, LevelZero, OpenCl };

  constexpr DeviceKind() = default;
  constexpr DeviceKind(Named n) : index_(n), raw_(n) {}  // NOLINT
  static constexpr DeviceKind private_tag(uint8_t raw) { return DeviceKind(kPrivateIndex, raw); }

  static Result<DeviceKind> from_tag(uint8_t tag);
  uint8_t to_tag() const { return is_private() ? raw_ : index_; }

  uint8_t index() const { return index_; }
  uint8_t raw() const { return raw_; }
  bool is_private() const { return index_ == kPrivateIndex; }
  bool is_cpu() const { return index_ == Cpu; }
  // "cpu", "cuda", ...; "private" for a private tag.
  const char* name() const;

  friend bool operator==(const DeviceKind& a, const DeviceKind& b) {
    return a.index_ == b.index_ && (!a.is_private() || a.raw_ == b.raw_);
  }

 private:
  constexpr DeviceKind(uint8_t index, uint8_t raw) : index_(index), raw_(raw) {}
  uint8_t index_ = Cpu;
  uint8_t raw_ = 0;
};

class MemoryClass {
 public:
  static constexpr uint8_t kPrivateIndex = 4;
  static constexpr int kNamedCount = 4;
  enum Named : uint8_t { Standard = 0, HostPinned, Unified, Peer };

  constexpr MemoryClass() = default;
  constexpr MemoryClass(Named n) : index_(n), raw_(n) {}  // NOLINT
  static constexpr MemoryClass private_tag(uint8_t raw) { return MemoryClass(kPrivateIndex, raw); }

  static Result<MemoryClass> from_tag(uint8_t tag);
  uint8_t to_tag() const { return is_private() ? raw_ : index_; }

  uint8_t index() const { return index_; }
  uint8_t raw() const { return raw_; }
  bool is_private() const { return index_ == kPrivateIndex; }
  const char* name() const;

  friend bool operator==(const MemoryClass& a, const MemoryClass& b) {
    return a.index_ == b.index_ && (!a.is_private() || a.raw_ == b.raw_);
  }

 private:
  constexpr MemoryClass(uint8_t index, uint8_t raw) : index_(index), raw_(raw) {}
  uint8_t index_ = Standard;
  uint8_t raw_ = 0;
};

enum class SyncMode : uint8_t { ProducerSynced = 0, Event = 1, ConsumerStream = 2 };

Result<SyncMode> sync_mode_from_byte(uint8_t b);
const char* sync_mode_name(SyncMode m);

inline bool is_power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

struct BufferHandle {
  uint64_t byte_size = 0;
  uint32_t alignment = MIN_BUFFER_ALIGNMENT;
  DeviceKind device;
  SyncMode sync_mode = SyncMode::ProducerSynced;
  MemoryClass memory_class;

  // The checked constructor: memory class is always "standard".
  static Result<BufferHandle> make(uint64_t byte_size, uint32_t alignment, DeviceKind device,
                                   SyncMode sync_mode);
  // The checks shared by make() and the decoder, in their fixed order.
  static Status check_alignment(uint64_t byte_size, uint32_t alignment);
  // A row from its wire bytes under the decoder's rules, in its order:
  // device, sync mode, memory class, alignment, then cpu needing
  // producer_synced. The C interface judges a caller's buffer by it too.
  static Result<BufferHandle> from_wire(uint64_t byte_size, uint32_t alignment,
                                        uint8_t device_byte, uint8_t sync_byte,
                                        uint8_t class_byte);
  // from_wire writing the row to `out` (left unspecified on failure), for
  // the decoder: a row handed back through a Result was read out of it in
  // pieces that straddled the stores it had just been written with, and each
  // such load waited for them.
  static Status from_wire_into(uint64_t byte_size, uint32_t alignment, uint8_t device_byte,
                               uint8_t sync_byte, uint8_t class_byte, BufferHandle& out);

  friend bool operator==(const BufferHandle&, const BufferHandle&) = default;
};

// The classifiers below run on every buffer-table row the decoder reads and
// every row assembly checks; inline, their Results never reach memory.

inline Result<DeviceKind> DeviceKind::from_tag(uint8_t tag) {
  if (tag < kNamedCount) return DeviceKind(static_cast<Named>(tag));
  if (tag == 0xFF) return CoreError::InvalidDeviceTag(tag);
  if (tag >= 0xF0) return DeviceKind::private_tag(tag);
  return CoreError::ReservedDeviceTag(tag);
}

inline Result<MemoryClass> MemoryClass::from_tag(uint8_t tag) {
  if (tag < kNamedCount) return MemoryClass(static_cast<Named>(tag));
  if (tag == 0xFF) return CoreError::InvalidMemoryClass(tag);
  if (tag >= 0xF0) return MemoryClass::private_tag(tag);
  return CoreError::ReservedMemoryClass(tag);
}

inline Result<SyncMode> sync_mode_from_byte(uint8_t b) {
  if (b > 2) return CoreError::InvalidSyncMode(b);
  return static_cast<SyncMode>(b);
}

inline Status BufferHandle::check_alignment(uint64_t byte_size, uint32_t alignment) {
  if (!is_power_of_two(alignment)) return CoreError::AlignmentNotPowerOfTwo(alignment);
  if (byte_size != 0 && alignment < MIN_BUFFER_ALIGNMENT)
    return CoreError::AlignmentBelowMinimum(alignment, MIN_BUFFER_ALIGNMENT);
  return {};
}

inline Status BufferHandle::from_wire_into(uint64_t byte_size, uint32_t alignment,
                                           uint8_t device_byte, uint8_t sync_byte,
                                           uint8_t class_byte, BufferHandle& out) {
  QLX_ASSIGN_OR_RETURN(const DeviceKind device, DeviceKind::from_tag(device_byte));
  QLX_ASSIGN_OR_RETURN(const SyncMode sync_mode, sync_mode_from_byte(sync_byte));
  QLX_ASSIGN_OR_RETURN(const MemoryClass memory_class, MemoryClass::from_tag(class_byte));
  QLX_TRY(check_alignment(byte_size, alignment));
  if (device.is_cpu() && sync_mode != SyncMode::ProducerSynced)
    return CoreError::InvalidSyncMode(sync_byte);
  out.byte_size = byte_size;
  out.alignment = alignment;
  out.device = device;
  out.sync_mode = sync_mode;
  out.memory_class = memory_class;
  return {};
}

inline Result<BufferHandle> BufferHandle::from_wire(uint64_t byte_size, uint32_t alignment,
                                                   uint8_t device_byte, uint8_t sync_byte,
                                                   uint8_t class_byte) {
  BufferHandle row;
  QLX_TRY(from_wire_into(byte_size, alignment, device_byte, sync_byte, class_byte, row));
  return row;
}

}  // namespace quilix
