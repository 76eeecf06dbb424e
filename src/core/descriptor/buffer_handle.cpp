#include "core/descriptor/buffer_handle.h"

namespace quilix {
namespace {
constexpr const char* kDeviceNames[] = {"cpu",    "cuda",    "rocm",       "metal",  "vulkan",
                                        "webgpu", "hexagon", "level_zero", "opencl", "private"};
constexpr const char* kMemoryClassNames[] = {"standard", "host_pinned", "unified", "peer", "private"};
constexpr const char* kSyncModeNames[] = {"producer_synced", "event", "consumer_stream"};
}  // namespace

Result<DeviceKind> DeviceKind::from_tag(uint8_t tag) {
  if (tag < kNamedCount) return DeviceKind(static_cast<Named>(tag));
  if (tag == 0xFF) return CoreError::InvalidDeviceTag(tag);
  if (tag >= 0xF0) return DeviceKind::private_tag(tag);
  return CoreError::ReservedDeviceTag(tag);
}

const char* DeviceKind::name() const { return kDeviceNames[index_]; }

Result<MemoryClass> MemoryClass::from_tag(uint8_t tag) {
  if (tag < kNamedCount) return MemoryClass(static_cast<Named>(tag));
  if (tag == 0xFF) return CoreError::InvalidMemoryClass(tag);
  if (tag >= 0xF0) return MemoryClass::private_tag(tag);
  return CoreError::ReservedMemoryClass(tag);
}

const char* MemoryClass::name() const { return kMemoryClassNames[index_]; }

Result<SyncMode> sync_mode_from_byte(uint8_t b) {
  if (b > 2) return CoreError::InvalidSyncMode(b);
  return static_cast<SyncMode>(b);
}

const char* sync_mode_name(SyncMode m) { return kSyncModeNames[static_cast<int>(m)]; }

Status BufferHandle::check_alignment(uint64_t byte_size, uint32_t alignment) {
  if (!is_power_of_two(alignment)) return CoreError::AlignmentNotPowerOfTwo(alignment);
  if (byte_size != 0 && alignment < MIN_BUFFER_ALIGNMENT)
    return CoreError::AlignmentBelowMinimum(alignment, MIN_BUFFER_ALIGNMENT);
  return {};
}

Result<BufferHandle> BufferHandle::make(uint64_t byte_size, uint32_t alignment, DeviceKind device,
                                        SyncMode sync_mode) {
  QLX_TRY(check_alignment(byte_size, alignment));
  if (device.is_cpu() && sync_mode != SyncMode::ProducerSynced)
    return CoreError::InvalidSyncMode(static_cast<uint8_t>(sync_mode));
  return BufferHandle{byte_size, alignment, device, sync_mode, MemoryClass::Standard};
}

}  // namespace quilix
