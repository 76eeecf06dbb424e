// The exported C interface. Records are plain structs behind opaque
// pointers; every entry checks its pointers first and reports through a
// status, and the entries that allocate or decode run under a guard so that
// no C++ exception ever crosses into the caller.
//
// All 29 functions live in this one translation unit: a static archive
// member is linked only when something refers to it, and the extension
// module refers to a few of them, which must bring every one along to be
// exported.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/descriptor/buffer_handle.h"
#include "core/descriptor/descriptor.h"
#include "capi/capi_internal.h"
#include "core/error.h"
#include "quilix/quilix.h"

// The documented field order; each classified tag is its named value and
// the wire byte it came from, one byte each. The last field is ours alone
// (capi_internal.h): no exported function sets or reports it.
struct QuilixBuffer {
  void* data;
  QuilixBufferRelease release;
  void* release_ctx;
  uint64_t byte_size;
  uint32_t alignment;
  quilix::MemoryClass memory_class;
  quilix::DeviceKind device;
  quilix::SyncMode sync_mode;
  bool held_on_host = false;
};
static_assert(sizeof(quilix::MemoryClass) == 2 && sizeof(quilix::DeviceKind) == 2 &&
              sizeof(quilix::SyncMode) == 1);

struct QuilixBufferList {
  std::vector<QuilixBuffer*> buffers;
};

struct QuilixDescriptor {
  quilix::TensorDescriptor descriptor;
};

struct TensorContext {
  std::vector<uint8_t> descriptor;
  void* user;
  QuilixContextRelease release;
  int32_t abi_version;
};

namespace quilix::capi {
namespace {

constexpr uint64_t kMaxReservedBuffers = 64;

// Runs `body` and turns any escaping exception into the internal-fault
// status; catching it is what releases its payload.
template <class F>
QuilixStatus guarded(F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return QUILIX_STATUS_INTERNAL_FAULT;
  }
}

// A caller's length as an allocation size; one that cannot be is a fault of
// the call, reported through the guard.
size_t allocation_size(uint64_t len) {
  if constexpr (sizeof(size_t) < sizeof(uint64_t)) {
    if (len > SIZE_MAX) throw std::length_error("length exceeds the address space");
  }
  return static_cast<size_t>(len);
}

// An accessor: both pointers checked, then one field read out.
template <class Record, class T, class Get>
QuilixStatus read_field(const Record* record, T* out, Get get) {
  if (!record || !out) return QUILIX_STATUS_NULL_POINTER;
  *out = get(*record);
  return QUILIX_STATUS_OK;
}

void destroy_buffer(QuilixBuffer* buf) {
  // Taken out first, so the callback can run only once whatever it does.
  const QuilixBufferRelease release = std::exchange(buf->release, nullptr);
  if (release) release(buf->data, buf->release_ctx);
  delete buf;
}

}  // namespace

void mark_held_on_host(QuilixBuffer* buf) noexcept { buf->held_on_host = true; }

bool held_on_host(const QuilixBuffer* buf) noexcept { return buf->held_on_host; }

}  // namespace quilix::capi

using quilix::capi::guarded;
using quilix::capi::read_field;

extern "C" {

int quilix_c_abi_version(void) { return QUILIX_C_ABI_VERSION; }

// ---- Buffers ----------------------------------------------------------------

QuilixStatus quilix_buffer_from_ptr(void* data, uint64_t byte_size, uint32_t alignment,
                                    uint8_t device_tag, uint8_t sync_mode, uint8_t memory_class,
                                    QuilixBufferRelease release, void* release_ctx,
                                    QuilixBuffer** out) {
  if (!data || !out) return QUILIX_STATUS_NULL_POINTER;
  return guarded([&]() -> QuilixStatus {
    auto row = quilix::BufferHandle::from_wire(byte_size, alignment, device_tag, sync_mode,
                                               memory_class);
    if (!row.ok()) return quilix::core_error_c_status(row.error().kind());
    *out = new QuilixBuffer{data, release, release_ctx, byte_size, alignment,
                            row->memory_class, row->device, row->sync_mode};
    return QUILIX_STATUS_OK;
  });
}

QuilixStatus quilix_buffer_destroy(QuilixBuffer* buf) {
  if (!buf) return QUILIX_STATUS_NULL_POINTER;
  quilix::capi::destroy_buffer(buf);
  return QUILIX_STATUS_OK;
}

QuilixStatus quilix_buffer_data_ptr(const QuilixBuffer* buf, void** out) {
  return read_field(buf, out, [](const QuilixBuffer& r) { return r.data; });
}

QuilixStatus quilix_buffer_byte_size(const QuilixBuffer* buf, uint64_t* out) {
  return read_field(buf, out, [](const QuilixBuffer& r) { return r.byte_size; });
}

QuilixStatus quilix_buffer_alignment(const QuilixBuffer* buf, uint32_t* out) {
  return read_field(buf, out, [](const QuilixBuffer& r) { return r.alignment; });
}

QuilixStatus quilix_buffer_device_tag(const QuilixBuffer* buf, uint8_t* out) {
  return read_field(buf, out, [](const QuilixBuffer& r) { return r.device.to_tag(); });
}

QuilixStatus quilix_buffer_memory_class(const QuilixBuffer* buf, uint8_t* out) {
  return read_field(buf, out, [](const QuilixBuffer& r) { return r.memory_class.to_tag(); });
}

QuilixStatus quilix_buffer_sync_mode(const QuilixBuffer* buf, uint8_t* out) {
  return read_field(buf, out, [](const QuilixBuffer& r) {
    return static_cast<uint8_t>(r.sync_mode);
  });
}

QuilixStatus quilix_buffer_handoff_producer_synced(const QuilixBuffer* buf) {
  if (!buf) return QUILIX_STATUS_NULL_POINTER;
  return buf->sync_mode == quilix::SyncMode::ProducerSynced ? QUILIX_STATUS_OK
                                                                : QUILIX_STATUS_HANDOFF_REFUSED;
}

QuilixStatus quilix_buffer_handoff_event(const QuilixBuffer* buf, const EventHandoff* handoff) {
  if (!buf || !handoff) return QUILIX_STATUS_NULL_POINTER;
  if (buf->sync_mode != quilix::SyncMode::Event || !handoff->event || !handoff->stream ||
      handoff->device_tag != buf->device.to_tag())
    return QUILIX_STATUS_HANDOFF_REFUSED;
  return QUILIX_STATUS_OK;
}

QuilixStatus quilix_buffer_handoff_consumer_stream(const QuilixBuffer* buf,
                                                   const ConsumerStreamHandoff* handoff) {
  if (!buf || !handoff) return QUILIX_STATUS_NULL_POINTER;
  if (buf->sync_mode != quilix::SyncMode::ConsumerStream || !handoff->stream ||
      handoff->device_tag != buf->device.to_tag())
    return QUILIX_STATUS_HANDOFF_REFUSED;
  return QUILIX_STATUS_OK;
}

// ---- Buffer lists -----------------------------------------------------------

QuilixStatus quilix_buffer_list_new(uint64_t capacity_hint, QuilixBufferList** out) {
  if (!out) return QUILIX_STATUS_NULL_POINTER;
  return guarded([&]() -> QuilixStatus {
    // The hint comes from outside: more than a few slots are grown into, not
    // reserved on trust.
    auto list = std::make_unique<QuilixBufferList>();
    list->buffers.reserve(
        static_cast<size_t>(std::min(capacity_hint, quilix::capi::kMaxReservedBuffers)));
    *out = list.release();
    return QUILIX_STATUS_OK;
  });
}

QuilixStatus quilix_buffer_list_push(QuilixBufferList* list, QuilixBuffer* buf) {
  if (!list || !buf) return QUILIX_STATUS_NULL_POINTER;
  return guarded([&]() -> QuilixStatus {
    list->buffers.push_back(buf);
    return QUILIX_STATUS_OK;
  });
}

QuilixStatus quilix_buffer_list_len(const QuilixBufferList* list, uint64_t* out) {
  return read_field(list, out, [](const QuilixBufferList& r) { return r.buffers.size(); });
}

QuilixStatus quilix_buffer_list_get(const QuilixBufferList* list, uint64_t index,
                                    const QuilixBuffer** out) {
  if (!list || !out) return QUILIX_STATUS_NULL_POINTER;
  if (index >= list->buffers.size() || !list->buffers[index])
    return QUILIX_STATUS_INDEX_OUT_OF_RANGE;
  *out = list->buffers[index];
  return QUILIX_STATUS_OK;
}

QuilixStatus quilix_buffer_list_destroy(QuilixBufferList** list) {
  if (!list) return QUILIX_STATUS_NULL_POINTER;
  QuilixBufferList* doomed = std::exchange(*list, nullptr);
  if (!doomed) return QUILIX_STATUS_OK;
  // By index, the array read afresh at every step: a callback that pushes
  // into the list anyway (the header forbids it) may move the array, and
  // what it pushed belongs to the list, so it is destroyed in turn. Each
  // slot is emptied before its callback runs, so a callback that looks at
  // the list finds its own buffer already gone.
  for (size_t i = 0; i < doomed->buffers.size(); ++i) {
    if (QuilixBuffer* buf = std::exchange(doomed->buffers[i], nullptr))
      quilix::capi::destroy_buffer(buf);
  }
  delete doomed;
  return QUILIX_STATUS_OK;
}

// ---- Descriptors ------------------------------------------------------------

QuilixStatus quilix_descriptor_decode(const uint8_t* bytes, uint64_t len, QuilixDescriptor** out) {
  if (!bytes || !out) return QUILIX_STATUS_NULL_POINTER;
  return guarded([&]() -> QuilixStatus {
    auto decoded = quilix::TensorDescriptor::decode(
        std::span<const uint8_t>(bytes, quilix::capi::allocation_size(len)));
    if (!decoded.ok()) return quilix::core_error_c_status(decoded.error().kind());
    *out = new QuilixDescriptor{std::move(decoded).value()};
    return QUILIX_STATUS_OK;
  });
}

QuilixStatus quilix_descriptor_destroy(QuilixDescriptor* desc) {
  if (!desc) return QUILIX_STATUS_NULL_POINTER;
  return guarded([&]() -> QuilixStatus {
    delete desc;
    return QUILIX_STATUS_OK;
  });
}

QuilixStatus quilix_descriptor_rank(const QuilixDescriptor* desc, uint32_t* out) {
  return read_field(desc, out, [](const QuilixDescriptor& r) { return r.descriptor.rank(); });
}

QuilixStatus quilix_descriptor_shape(const QuilixDescriptor* desc, uint64_t* dst, size_t* len) {
  if (!desc || !len) return QUILIX_STATUS_NULL_POINTER;
  const std::vector<uint64_t>& shape = desc->descriptor.shape();
  const size_t capacity = *len;
  // The rank goes back even on refusal, so a caller can size its array.
  *len = shape.size();
  if (!dst || capacity < shape.size()) return QUILIX_STATUS_DESTINATION_TOO_SMALL;
  std::copy(shape.begin(), shape.end(), dst);
  return QUILIX_STATUS_OK;
}

QuilixStatus quilix_descriptor_buffer_count(const QuilixDescriptor* desc, uint32_t* out) {
  return read_field(desc, out, [](const QuilixDescriptor& r) {
    return static_cast<uint32_t>(r.descriptor.buffers().size());
  });
}

QuilixStatus quilix_descriptor_byte_offset(const QuilixDescriptor* desc, uint64_t* out) {
  return read_field(desc, out, [](const QuilixDescriptor& r) {
    return r.descriptor.byte_offset();
  });
}

QuilixStatus quilix_descriptor_element_type_tag(const QuilixDescriptor* desc, uint8_t* out) {
  return read_field(desc, out, [](const QuilixDescriptor& r) {
    return r.descriptor.element_type().to_tag();
  });
}

QuilixStatus quilix_descriptor_layout_tag(const QuilixDescriptor* desc, uint8_t* out) {
  return read_field(desc, out, [](const QuilixDescriptor& r) {
    return r.descriptor.layout().tag();
  });
}

// ---- Tensor contexts --------------------------------------------------------

QuilixStatus quilix_tensor_context_new(int32_t abi_version, const uint8_t* descriptor,
                                       uint64_t len, void* user, QuilixContextRelease release,
                                       TensorContext** out) {
  if (!out || (!descriptor && len != 0)) return QUILIX_STATUS_NULL_POINTER;
  return guarded([&]() -> QuilixStatus {
    auto ctx = std::make_unique<TensorContext>(TensorContext{{}, user, release, abi_version});
    if (len != 0) {
      // reserve() refuses a length no vector can hold before anything is
      // allocated or read.
      const size_t n = quilix::capi::allocation_size(len);
      ctx->descriptor.reserve(n);
      ctx->descriptor.assign(descriptor, descriptor + n);
    }
    *out = ctx.release();
    return QUILIX_STATUS_OK;
  });
}

QuilixStatus quilix_tensor_context_abi_version(const TensorContext* ctx, int32_t* out) {
  return read_field(ctx, out, [](const TensorContext& r) { return r.abi_version; });
}

QuilixStatus quilix_tensor_context_descriptor(const TensorContext* ctx, const uint8_t** bytes_out,
                                              uint64_t* len_out) {
  if (!ctx || !bytes_out || !len_out) return QUILIX_STATUS_NULL_POINTER;
  *bytes_out = ctx->descriptor.empty() ? nullptr : ctx->descriptor.data();
  *len_out = ctx->descriptor.size();
  return QUILIX_STATUS_OK;
}

QuilixStatus quilix_tensor_context_destroy(TensorContext** ctx) {
  if (!ctx) return QUILIX_STATUS_NULL_POINTER;
  TensorContext* doomed = std::exchange(*ctx, nullptr);
  if (!doomed) return QUILIX_STATUS_OK;
  void* const user = doomed->user;
  const QuilixContextRelease release = doomed->release;
  delete doomed;
  // Last: the callback may free whatever the caller's pointer lived in.
  if (release) release(user);
  return QUILIX_STATUS_OK;
}

}  // extern "C"
