/*
 * Names devices, memory classes and sync modes by indexing fixed tables with each value's index,
 * and builds a checked buffer-table row.
 */
#include "core/descriptor/buffer_handle.h"

namespace quilix {
namespace {
// Entry 9 is the private index, so every private raw tag is named "private".
constexpr const char* kDeviceNames[] = {"cpu",    "cuda",    "rocm",       "metal",  "vulkan",
                                        "webgpu", "hexagon", "level_zero", "opencl", "private"};
constexpr const char* kMemoryClassNames[] = {"standard", "host_pinned", "unified", "peer", "private"};
constexpr const char* kSyncModeNames[] = {"producer_synced", "event", "consumer_stream"};
}  // namespace

const char* DeviceKind::name() const { return kDeviceNames[index_]; }

const char* MemoryClass::name() const { return kMemoryClassNames[index_]; }

const char* sync_mode_name(SyncMode m) { return kSyncModeNames[static_cast<int>(m)]; }

Result<BufferHandle> BufferHandle::make(uint64_t byte_size, uint32_t alignment, DeviceKind device,
                                        SyncMode sync_mode) {
  QLX_TRY(check_alignment(byte_size, alignment));
  // As in the decoder, a cpu row accepts only producer_synced, and this is checked after
  // alignment.
  if (device.is_cpu() && sync_mode != SyncMode::ProducerSynced)
    return CoreError::InvalidSyncMode(static_cast<uint8_t>(sync_mode));
  return BufferHandle{byte_size, alignment, device, sync_mode, MemoryClass::Standard};
}

}  // namespace quilix
