/* The exported C interface of quilix, ABI version 4.
 *
 * Native code exchanges tensor buffers and descriptors through these 29
 * functions without Python: buffers over the caller's memory, lists that own
 * buffers, decoded descriptors, and tensor contexts that carry encoded
 * descriptor bytes. The Python module's own `__quilix__` capsule is built on
 * them: its pointer is a QuilixBufferList, its context a TensorContext.
 *
 * Conventions:
 *  - Every function but quilix_c_abi_version returns a QuilixStatus and
 *    passes results through out-pointers, which are written only on success
 *    (quilix_descriptor_shape also writes the rank on -5).
 *  - A required pointer argument that is NULL gives
 *    QUILIX_STATUS_NULL_POINTER before anything else is looked at.
 *  - Whoever receives a record from a _new, _from_ptr or _decode function
 *    owns it until the matching destroy function runs. A buffer pushed into a
 *    list with status 0 belongs to the list.
 *  - Release callbacks run exactly once, synchronously, on the thread that
 *    destroys their record. A callback may read any record, the list being
 *    destroyed included (its own slot already reads as empty). It must not
 *    destroy its own record or the list that is destroying it, and must not
 *    push into that list; a buffer pushed anyway is destroyed with the list.
 *  - Nothing here takes a lock, keeps global state or needs the Python
 *    interpreter; a record must not be used by two threads at once.
 *
 * The header compiles as C (C99 and later) and as C++. */
#ifndef QUILIX_QUILIX_H
#define QUILIX_QUILIX_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(QUILIX_C_BUILDING)
#    define QUILIX_API __declspec(dllexport)
#  else
#    define QUILIX_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define QUILIX_API __attribute__((visibility("default")))
#else
#  define QUILIX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define QUILIX_C_ABI_VERSION 4

typedef int32_t QuilixStatus;

enum {
  QUILIX_STATUS_OK = 0,
  /* The descriptor bytes do not begin with the magic. */
  QUILIX_STATUS_INVALID_MAGIC = -1,
  /* The descriptor's major version is newer than this library reads. */
  QUILIX_STATUS_UNSUPPORTED_VERSION = -2,
  /* An alignment, shape, length, reserved bit or layout is refused. */
  QUILIX_STATUS_INVALID_VALUE = -3,
  /* A device, memory-class or element-type tag is invalid or reserved. */
  QUILIX_STATUS_INVALID_TAG = -4,
  /* The destination array is NULL or smaller than the rank. */
  QUILIX_STATUS_DESTINATION_TOO_SMALL = -5,
  /* A required pointer argument is NULL. */
  QUILIX_STATUS_NULL_POINTER = -6,
  /* An internal fault (an unrepresentable size, exhausted memory) was
     caught inside the library. */
  QUILIX_STATUS_INTERNAL_FAULT = -7,
  /* The sync mode is above 2, or not producer_synced on the cpu device. */
  QUILIX_STATUS_INVALID_SYNC_MODE = -8,
  /* A handoff check refused the buffer. */
  QUILIX_STATUS_HANDOFF_REFUSED = -9,
  /* Any other descriptor error. */
  QUILIX_STATUS_INVALID_DESCRIPTOR = -10,
  /* The index is not below the list's length. */
  QUILIX_STATUS_INDEX_OUT_OF_RANGE = -11
};

/* Opaque records. */
typedef struct QuilixBuffer QuilixBuffer;
typedef struct QuilixBufferList QuilixBufferList;
typedef struct QuilixDescriptor QuilixDescriptor;
typedef struct TensorContext TensorContext;

/* Called once when a buffer is destroyed, with its data pointer and the
   release context given at creation; see the conventions above for what it
   may call. */
typedef void (*QuilixBufferRelease)(void* data, void* release_ctx);
/* Called once when a tensor context is destroyed, after its record is gone. */
typedef void (*QuilixContextRelease)(void* user);

/* Filled by a caller that hands over a buffer to be read on its stream. */
typedef struct ConsumerStreamHandoff {
  void* stream;       /* the consumer's stream; must not be NULL */
  uint8_t device_tag; /* device wire byte; must equal the buffer's */
} ConsumerStreamHandoff;

/* Filled by a caller that hands over a buffer guarded by an event. */
typedef struct EventHandoff {
  void* event;        /* the event the producer records; must not be NULL */
  uint8_t device_tag; /* device wire byte; must equal the buffer's */
  void* stream;       /* the stream that will wait on the event; must not be NULL */
} EventHandoff;

/* The interface version: QUILIX_C_ABI_VERSION (4). */
QUILIX_API int quilix_c_abi_version(void);

/* ---- Buffers ------------------------------------------------------------
   A buffer describes caller memory: it never reads, owns or frees it. Device
   and memory class are wire bytes: a named value's tag or a private byte
   (0xF0-0xFE), which is kept as given. */

/* Checks, in order: device tag (-4), sync mode above 2 (-8), memory class
   (-4), alignment a power of two (-3), at least 64 for a non-empty buffer
   (-3), producer_synced on the cpu device (-8). A byte size of 0 still needs
   a non-NULL data pointer. On success *out receives a new buffer. */
QUILIX_API QuilixStatus quilix_buffer_from_ptr(void* data, uint64_t byte_size, uint32_t alignment,
                                               uint8_t device_tag, uint8_t sync_mode,
                                               uint8_t memory_class, QuilixBufferRelease release,
                                               void* release_ctx, QuilixBuffer** out);
/* Runs release(data, release_ctx) when set, then frees the record. */
QUILIX_API QuilixStatus quilix_buffer_destroy(QuilixBuffer* buf);
QUILIX_API QuilixStatus quilix_buffer_data_ptr(const QuilixBuffer* buf, void** out);
QUILIX_API QuilixStatus quilix_buffer_byte_size(const QuilixBuffer* buf, uint64_t* out);
QUILIX_API QuilixStatus quilix_buffer_alignment(const QuilixBuffer* buf, uint32_t* out);
QUILIX_API QuilixStatus quilix_buffer_device_tag(const QuilixBuffer* buf, uint8_t* out);
QUILIX_API QuilixStatus quilix_buffer_memory_class(const QuilixBuffer* buf, uint8_t* out);
QUILIX_API QuilixStatus quilix_buffer_sync_mode(const QuilixBuffer* buf, uint8_t* out);
/* The handoff checks wait on nothing and keep nothing: 0 when the buffer may
   be handed over that way, QUILIX_STATUS_HANDOFF_REFUSED otherwise. */
QUILIX_API QuilixStatus quilix_buffer_handoff_producer_synced(const QuilixBuffer* buf);
QUILIX_API QuilixStatus quilix_buffer_handoff_event(const QuilixBuffer* buf,
                                                    const EventHandoff* handoff);
QUILIX_API QuilixStatus quilix_buffer_handoff_consumer_stream(const QuilixBuffer* buf,
                                                              const ConsumerStreamHandoff* handoff);

/* ---- Buffer lists ------------------------------------------------------- */

/* An empty list with room for min(capacity_hint, 64) buffers. */
QUILIX_API QuilixStatus quilix_buffer_list_new(uint64_t capacity_hint, QuilixBufferList** out);
/* On status 0 the list owns buf; on any other status the caller still does. */
QUILIX_API QuilixStatus quilix_buffer_list_push(QuilixBufferList* list, QuilixBuffer* buf);
QUILIX_API QuilixStatus quilix_buffer_list_len(const QuilixBufferList* list, uint64_t* out);
/* A borrowed pointer, valid until the list is destroyed; *out is left alone
   on QUILIX_STATUS_INDEX_OUT_OF_RANGE. */
QUILIX_API QuilixStatus quilix_buffer_list_get(const QuilixBufferList* list, uint64_t index,
                                               const QuilixBuffer** out);
/* Sets *list to NULL, destroys every buffer in order (emptying its slot,
   then running its release callback), and frees the list. A NULL *list is a
   no-op returning 0. */
QUILIX_API QuilixStatus quilix_buffer_list_destroy(QuilixBufferList** list);

/* ---- Descriptors -------------------------------------------------------- */

/* Decodes one binary descriptor from the front of bytes[0, len). */
QUILIX_API QuilixStatus quilix_descriptor_decode(const uint8_t* bytes, uint64_t len,
                                                 QuilixDescriptor** out);
QUILIX_API QuilixStatus quilix_descriptor_destroy(QuilixDescriptor* desc);
QUILIX_API QuilixStatus quilix_descriptor_rank(const QuilixDescriptor* desc, uint32_t* out);
/* *len is the capacity of dst in elements on entry and the rank on return
   (written even when the call fails with -5). Dynamic extents are all-ones. */
QUILIX_API QuilixStatus quilix_descriptor_shape(const QuilixDescriptor* desc, uint64_t* dst,
                                                size_t* len);
QUILIX_API QuilixStatus quilix_descriptor_buffer_count(const QuilixDescriptor* desc, uint32_t* out);
QUILIX_API QuilixStatus quilix_descriptor_byte_offset(const QuilixDescriptor* desc, uint64_t* out);
/* The element type's wire tag; the raw tag for an extension type. */
QUILIX_API QuilixStatus quilix_descriptor_element_type_tag(const QuilixDescriptor* desc,
                                                           uint8_t* out);
/* The layout's wire tag; the stored tag of a private or unknown layout. */
QUILIX_API QuilixStatus quilix_descriptor_layout_tag(const QuilixDescriptor* desc, uint8_t* out);

/* ---- Tensor contexts ---------------------------------------------------- */

/* Copies len bytes of descriptor (descriptor may be NULL only when len is 0). */
QUILIX_API QuilixStatus quilix_tensor_context_new(int32_t abi_version, const uint8_t* descriptor,
                                                  uint64_t len, void* user,
                                                  QuilixContextRelease release,
                                                  TensorContext** out);
QUILIX_API QuilixStatus quilix_tensor_context_abi_version(const TensorContext* ctx, int32_t* out);
/* A borrowed view of the copied bytes, valid until the context is destroyed;
   *bytes_out is NULL when *len_out is 0. */
QUILIX_API QuilixStatus quilix_tensor_context_descriptor(const TensorContext* ctx,
                                                         const uint8_t** bytes_out,
                                                         uint64_t* len_out);
/* Frees the record, sets *ctx to NULL and only then runs release(user). A
   NULL *ctx is a no-op returning 0. */
QUILIX_API QuilixStatus quilix_tensor_context_destroy(TensorContext** ctx);

#ifdef __cplusplus
}
#endif

#endif /* QUILIX_QUILIX_H */
