/* The exported C interface as native code sees it: plain C, linked against
 * the shared library, no Python. Walks every function through its success
 * path, its refusals with their statuses, and counts release callbacks. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "quilix/quilix.h"

/* Count of failed checks. Each failing CHECK adds one, and main turns a non-zero count into exit
   status 1. */
static int g_failures = 0;

/* Prints the source position and the failed expression, then carries on, so one run reports every
   failing check. */
#define CHECK(cond)                                                  \
  do {                                                               \
    if (!(cond)) {                                                   \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++g_failures;                                                  \
    }                                                                \
  } while (0)

/* Evaluates expr exactly once into got_, so a call with side effects, such as a destroy, is not
   repeated when the message is printed. */
#define CHECK_STATUS(expr, expected)                                                    \
  do {                                                                                 \
    QuilixStatus got_ = (expr);                                                        \
    if (got_ != (expected)) {                                                          \
      fprintf(stderr, "%s:%d: %s returned %d, expected %d\n", __FILE__, __LINE__, #expr, \
              (int)got_, (int)(expected));                                             \
      ++g_failures;                                                                    \
    }                                                                                  \
  } while (0)

/* A function of (record, out) refuses a NULL record and a NULL out-pointer. */
#define CHECK_REFUSES_NULLS(fn, record, out)                    \
  do {                                                          \
    CHECK_STATUS(fn(NULL, out), QUILIX_STATUS_NULL_POINTER);    \
    CHECK_STATUS(fn(record, NULL), QUILIX_STATUS_NULL_POINTER); \
  } while (0)

/* ---- Release callbacks ---------------------------------------------------- */

struct ReleaseLog {
  int calls;
  void* last_data;
  void* last_ctx;
};

/* Buffer release callback. It counts calls and stores both arguments, so a test can see which data
   pointer and context the library passed back. */
static void record_buffer_release(void* data, void* release_ctx) {
  struct ReleaseLog* log = (struct ReleaseLog*)release_ctx;
  log->calls++;
  log->last_data = data;
  log->last_ctx = release_ctx;
}

struct ContextProbe {
  int calls;
  TensorContext** watched; /* the caller's pointer, which must already be NULL */
  int saw_cleared_pointer;
};

/* Context release callback. saw_cleared_pointer records whether the caller's pointer was already
   NULL when the callback ran, and is 0 when no pointer is watched. */
static void record_context_release(void* user) {
  struct ContextProbe* probe = (struct ContextProbe*)user;
  probe->calls++;
  probe->saw_cleared_pointer = probe->watched && *probe->watched == NULL;
}

/* ---- Descriptor bytes ------------------------------------------------------ */

static size_t put_u32(uint8_t* p, uint32_t v) {
  int i;
  /* Writes v least significant byte first: put_u32(p, 0x01020304) stores 04 03 02 01. The return
     value is the byte count, so calls chain into n. */
  for (i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
  return 4;
}

static size_t put_u64(uint8_t* p, uint64_t v) {
  int i;
  for (i = 0; i < 8; ++i) p[i] = (uint8_t)(v >> (8 * i));
  return 8;
}

/* One buffer-table row. build_descriptor writes these five fields plus a zero byte, 16 bytes per
   row (8+4+1+1+1+1). */
struct Row {
  uint64_t byte_size;
  uint32_t alignment;
  uint8_t device, sync, memory_class;
};

/* A version-1.0 descriptor with no optional sections; returns its length. */
static size_t build_descriptor(uint8_t* out, uint8_t type_tag, uint8_t layout_tag,
                               const uint64_t* shape, uint32_t rank, uint64_t byte_offset,
                               const struct Row* rows, uint8_t row_count) {
  size_t n = 0;
  uint32_t i;
  /* Byte layout: magic 0-3, version 4-5, length 6-9, flags 10-13, element type 14, layout 15, rank
     16-19; the shape starts at 20. */
  memcpy(out, "QLIX", 4);
  n = 4;
  out[n++] = 1; /* version 1.0 */
  out[n++] = 0;
  n += 4; /* descriptor_length, filled in below */
  n += put_u32(out + n, 0); /* flags */
  out[n++] = type_tag;
  out[n++] = layout_tag;
  n += put_u32(out + n, rank);
  for (i = 0; i < rank; ++i) n += put_u64(out + n, shape[i]);
  n += put_u64(out + n, byte_offset);
  out[n++] = row_count;
  for (i = 0; i < row_count; ++i) {
    n += put_u64(out + n, rows[i].byte_size);
    n += put_u32(out + n, rows[i].alignment);
    out[n++] = rows[i].device;
    out[n++] = rows[i].sync;
    out[n++] = rows[i].memory_class;
    out[n++] = 0;
  }
  /* Writes the final total into bytes 6-9 once the whole length is known. For the sample it is 20
     + 24 + 8 + 1 + 16 = 69. */
  put_u32(out + 6, (uint32_t)n);
  return n;
}

static const uint8_t kFloat32 = 0x03;
static const uint8_t kRowMajor = 0x01;

/* float32 [2, dynamic, 3], byte offset 8, one cpu buffer of 64 bytes. */
static size_t build_sample(uint8_t* out) {
  /* The middle extent is UINT64_MAX, the dynamic dimension; test_descriptor_accessors expects it
     back unchanged. */
  static const uint64_t shape[3] = {2, UINT64_MAX, 3};
  static const struct Row row = {64, 64, 0, 0, 0};
  return build_descriptor(out, kFloat32, kRowMajor, shape, 3, 8, &row, 1);
}

/* ---- Buffers ---------------------------------------------------------------- */

struct FromPtrCase {
  const char* what;
  uint64_t byte_size;
  uint32_t alignment;
  uint8_t device, sync, memory_class;
  QuilixStatus expected;
};

/* Each case changes the fields of one row. The expected statuses pin the order of the checks:
   device before sync, sync before memory class, and the cpu-with-event refusal only after memory
   class and alignment pass. */
static void test_buffer_from_ptr_checks(void) {
  static const struct FromPtrCase cases[] = {
      {"empty buffer, any power of two", 0, 1, 0x00, 0, 0x00, QUILIX_STATUS_OK},
      {"non-empty below 64", 1, 32, 0x00, 0, 0x00, QUILIX_STATUS_INVALID_VALUE},
      {"alignment 0", 0, 0, 0x00, 0, 0x00, QUILIX_STATUS_INVALID_VALUE},
      {"alignment 96", 128, 96, 0x00, 0, 0x00, QUILIX_STATUS_INVALID_VALUE},
      {"reserved device before bad sync", 64, 64, 0x09, 7, 0x00, QUILIX_STATUS_INVALID_TAG},
      {"device 0xFF", 64, 64, 0xFF, 0, 0x00, QUILIX_STATUS_INVALID_TAG},
      {"sync above 2 before memory class", 64, 64, 0x01, 3, 0xFF, QUILIX_STATUS_INVALID_SYNC_MODE},
      {"memory class 0xFF", 64, 64, 0x01, 0, 0xFF, QUILIX_STATUS_INVALID_TAG},
      {"reserved memory class", 64, 64, 0x01, 0, 0x04, QUILIX_STATUS_INVALID_TAG},
      {"private memory class", 64, 64, 0x01, 0, 0xF0, QUILIX_STATUS_OK},
      /* cpu with event: refused only once memory class and alignment pass */
      {"cpu event, bad memory class", 64, 64, 0x00, 1, 0x07, QUILIX_STATUS_INVALID_TAG},
      {"cpu event, bad alignment", 64, 3, 0x00, 1, 0x00, QUILIX_STATUS_INVALID_VALUE},
      {"cpu event", 64, 64, 0x00, 1, 0x00, QUILIX_STATUS_INVALID_SYNC_MODE},
      {"private device with event", 64, 64, 0xF3, 1, 0x00, QUILIX_STATUS_OK},
      {"cuda consumer stream", 64, 128, 0x01, 2, 0x02, QUILIX_STATUS_OK},
  };
  static char memory[128];
  size_t i;
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const struct FromPtrCase* c = &cases[i];
    /* The out-pointer starts at a non-NULL address no buffer could have, so the checks below can
       tell whether a refused call wrote to it. */
    QuilixBuffer* buf = (QuilixBuffer*)&memory; /* sentinel: must stay unless status 0 */
    /* A NULL release function and context: these buffers need no release callback. */
    QuilixStatus status = quilix_buffer_from_ptr(memory, c->byte_size, c->alignment, c->device,
                                                 c->sync, c->memory_class, NULL, NULL, &buf);
    if (status != c->expected) {
      fprintf(stderr, "from_ptr case '%s': status %d, expected %d\n", c->what, (int)status,
              (int)c->expected);
      ++g_failures;
    }
    /* A created buffer must be a new handle that destroys successfully; a refused call must leave
       the sentinel in place. */
    if (status == QUILIX_STATUS_OK) {
      CHECK(buf != (QuilixBuffer*)&memory);
      CHECK_STATUS(quilix_buffer_destroy(buf), QUILIX_STATUS_OK);
    } else {
      CHECK(buf == (QuilixBuffer*)&memory);
    }
  }
}

static void test_buffer_accessors_and_release(void) {
  static char memory[256];
  struct ReleaseLog log = {0, NULL, NULL};
  QuilixBuffer* buf = NULL;
  void* data = NULL;
  uint64_t size = 0;
  uint32_t alignment = 0;
  uint8_t byte = 0;

  /* NULL data is refused even for an empty buffer; NULL out likewise. */
  CHECK_STATUS(quilix_buffer_from_ptr(NULL, 0, 1, 0, 0, 0, NULL, NULL, &buf),
               QUILIX_STATUS_NULL_POINTER);
  CHECK_STATUS(quilix_buffer_from_ptr(memory, 64, 64, 0, 0, 0, NULL, NULL, NULL),
               QUILIX_STATUS_NULL_POINTER);
  /* Neither refused call produced a buffer. */
  CHECK(buf == NULL);

  /* Private device 0xF3 and memory class 0xF0 with sync 1 pass, as in the table. The buffer covers
     the last 192 bytes of the 256. */
  CHECK_STATUS(quilix_buffer_from_ptr(memory + 64, 192, 64, 0xF3, 1, 0xF0, record_buffer_release,
                                      &log, &buf),
               QUILIX_STATUS_OK);
  /* Each accessor returns the value given at creation. */
  CHECK_STATUS(quilix_buffer_data_ptr(buf, &data), QUILIX_STATUS_OK);
  CHECK(data == memory + 64);
  CHECK_STATUS(quilix_buffer_byte_size(buf, &size), QUILIX_STATUS_OK);
  CHECK(size == 192);
  CHECK_STATUS(quilix_buffer_alignment(buf, &alignment), QUILIX_STATUS_OK);
  CHECK(alignment == 64);
  CHECK_STATUS(quilix_buffer_device_tag(buf, &byte), QUILIX_STATUS_OK);
  CHECK(byte == 0xF3);
  CHECK_STATUS(quilix_buffer_memory_class(buf, &byte), QUILIX_STATUS_OK);
  CHECK(byte == 0xF0);
  CHECK_STATUS(quilix_buffer_sync_mode(buf, &byte), QUILIX_STATUS_OK);
  CHECK(byte == 1);

  /* Every accessor refuses a NULL buffer and a NULL out-pointer. */
  CHECK_REFUSES_NULLS(quilix_buffer_data_ptr, buf, &data);
  CHECK_REFUSES_NULLS(quilix_buffer_byte_size, buf, &size);
  CHECK_REFUSES_NULLS(quilix_buffer_alignment, buf, &alignment);
  CHECK_REFUSES_NULLS(quilix_buffer_device_tag, buf, &byte);
  CHECK_REFUSES_NULLS(quilix_buffer_memory_class, buf, &byte);
  CHECK_REFUSES_NULLS(quilix_buffer_sync_mode, buf, &byte);

  /* The callback must not run before destroy. It then runs once, with the original data pointer
     and the context passed at creation. */
  CHECK(log.calls == 0);
  CHECK_STATUS(quilix_buffer_destroy(buf), QUILIX_STATUS_OK);
  CHECK(log.calls == 1);
  CHECK(log.last_data == memory + 64);
  CHECK(log.last_ctx == &log);
  /* This destroy takes the handle itself and refuses NULL, unlike the list and context destroys,
     which take a pointer to the handle. */
  CHECK_STATUS(quilix_buffer_destroy(NULL), QUILIX_STATUS_NULL_POINTER);
}

static void test_handoffs(void) {
  static char memory[64];
  static char stream_token, event_token;
  QuilixBuffer* synced = NULL;
  QuilixBuffer* event = NULL;
  QuilixBuffer* stream = NULL;
  /* full_event and full_stream are complete records whose device tag 0x01 matches the three
     buffers. Each refusal below copies one and changes a single field. */
  const EventHandoff full_event = {&event_token, 0x01, &stream_token};
  const ConsumerStreamHandoff full_stream = {&stream_token, 0x01};
  EventHandoff ev;
  ConsumerStreamHandoff cs;

  /* The three buffers share one memory block and differ only in sync mode (0, 1, 2); status 0 is
     success. Each handoff function accepts only its own mode. */
  CHECK_STATUS(quilix_buffer_from_ptr(memory, 64, 64, 0x01, 0, 0, NULL, NULL, &synced), 0);
  CHECK_STATUS(quilix_buffer_from_ptr(memory, 64, 64, 0x01, 1, 0, NULL, NULL, &event), 0);
  CHECK_STATUS(quilix_buffer_from_ptr(memory, 64, 64, 0x01, 2, 0, NULL, NULL, &stream), 0);

  CHECK_STATUS(quilix_buffer_handoff_producer_synced(synced), QUILIX_STATUS_OK);
  /* A buffer of another sync mode gets HANDOFF_REFUSED, not an argument error. */
  CHECK_STATUS(quilix_buffer_handoff_producer_synced(event), QUILIX_STATUS_HANDOFF_REFUSED);
  CHECK_STATUS(quilix_buffer_handoff_producer_synced(NULL), QUILIX_STATUS_NULL_POINTER);

  CHECK_STATUS(quilix_buffer_handoff_event(event, &full_event), QUILIX_STATUS_OK);
  /* A complete record does not help a buffer of another sync mode. */
  CHECK_STATUS(quilix_buffer_handoff_event(stream, &full_event), QUILIX_STATUS_HANDOFF_REFUSED);
  CHECK_REFUSES_NULLS(quilix_buffer_handoff_event, event, &full_event);
  ev = full_event;
  ev.event = NULL;
  /* A record missing its event or its stream, or carrying another device tag, is refused even on
     the right buffer. */
  CHECK_STATUS(quilix_buffer_handoff_event(event, &ev), QUILIX_STATUS_HANDOFF_REFUSED);
  ev = full_event;
  ev.stream = NULL;
  CHECK_STATUS(quilix_buffer_handoff_event(event, &ev), QUILIX_STATUS_HANDOFF_REFUSED);
  ev = full_event;
  ev.device_tag = 0x02;
  CHECK_STATUS(quilix_buffer_handoff_event(event, &ev), QUILIX_STATUS_HANDOFF_REFUSED);

  CHECK_STATUS(quilix_buffer_handoff_consumer_stream(stream, &full_stream), QUILIX_STATUS_OK);
  CHECK_STATUS(quilix_buffer_handoff_consumer_stream(event, &full_stream),
               QUILIX_STATUS_HANDOFF_REFUSED);
  CHECK_REFUSES_NULLS(quilix_buffer_handoff_consumer_stream, stream, &full_stream);
  cs = full_stream;
  cs.stream = NULL;
  /* Likewise for the consumer stream: a missing stream or a mismatched device tag is refused. */
  CHECK_STATUS(quilix_buffer_handoff_consumer_stream(stream, &cs), QUILIX_STATUS_HANDOFF_REFUSED);
  cs = full_stream;
  cs.device_tag = 0x00;
  CHECK_STATUS(quilix_buffer_handoff_consumer_stream(stream, &cs), QUILIX_STATUS_HANDOFF_REFUSED);

  /* Statuses are not checked here; these buffers have no release callback. */
  quilix_buffer_destroy(synced);
  quilix_buffer_destroy(event);
  quilix_buffer_destroy(stream);
}

/* ---- Buffer lists ----------------------------------------------------------- */

static void test_buffer_lists(void) {
  /* 65 slots of 64 bytes, one per buffer, so each buffer can be identified by its data pointer. */
  static char memory[64 * 65];
  struct ReleaseLog logs[65];
  QuilixBufferList* list = NULL;
  QuilixBufferList* unused = NULL;
  QuilixBuffer* buf = NULL;
  const QuilixBuffer* got = NULL;
  /* Points at logs, an address no buffer has, so the test can show that refused gets leave `got`
     untouched. */
  const QuilixBuffer* sentinel = (const QuilixBuffer*)&logs;
  void* data = NULL;
  uint64_t len = 0;
  int i;

  CHECK_STATUS(quilix_buffer_list_new(1000, NULL), QUILIX_STATUS_NULL_POINTER);
  /* A hint beyond the cap reserves only the cap; the list still grows. */
  CHECK_STATUS(quilix_buffer_list_new(UINT64_MAX, &list), QUILIX_STATUS_OK);
  /* Each push hands its buffer to the list; no release callback runs until the list is destroyed. */
  for (i = 0; i < 65; ++i) {
    logs[i].calls = 0;
    CHECK_STATUS(quilix_buffer_from_ptr(memory + 64 * i, 64, 64, 0, 0, 0, record_buffer_release,
                                        &logs[i], &buf),
                 QUILIX_STATUS_OK);
    CHECK_STATUS(quilix_buffer_list_push(list, buf), QUILIX_STATUS_OK);
  }
  CHECK_STATUS(quilix_buffer_list_len(list, &len), QUILIX_STATUS_OK);
  CHECK(len == 65);
  /* Index 64 is the last of 65. get returns a const view of a buffer the list still owns, whose
     data pointer is the 65th slot. */
  CHECK_STATUS(quilix_buffer_list_get(list, 64, &got), QUILIX_STATUS_OK);
  CHECK_STATUS(quilix_buffer_data_ptr(got, &data), QUILIX_STATUS_OK);
  CHECK(data == memory + 64 * 64);

  got = sentinel;
  /* 65 equals the length and UINT64_MAX is the largest index; both are out of range and neither
     writes got. */
  CHECK_STATUS(quilix_buffer_list_get(list, 65, &got), QUILIX_STATUS_INDEX_OUT_OF_RANGE);
  CHECK_STATUS(quilix_buffer_list_get(list, UINT64_MAX, &got), QUILIX_STATUS_INDEX_OUT_OF_RANGE);
  CHECK(got == sentinel);

  /* buf is the last buffer pushed and already owned by the list. The zero counts checked next show
     that the refused pushes released nothing. */
  CHECK_REFUSES_NULLS(quilix_buffer_list_push, list, buf);
  CHECK_REFUSES_NULLS(quilix_buffer_list_len, list, &len);
  CHECK_STATUS(quilix_buffer_list_get(NULL, 0, &got), QUILIX_STATUS_NULL_POINTER);
  CHECK_STATUS(quilix_buffer_list_get(list, 0, NULL), QUILIX_STATUS_NULL_POINTER);

  for (i = 0; i < 65; ++i) CHECK(logs[i].calls == 0);
  /* Destroy runs each buffer's release once and sets the caller's pointer to NULL. */
  CHECK_STATUS(quilix_buffer_list_destroy(&list), QUILIX_STATUS_OK);
  CHECK(list == NULL);
  for (i = 0; i < 65; ++i) CHECK(logs[i].calls == 1);
  /* The pointer left behind is NULL: a second destroy does nothing. */
  CHECK_STATUS(quilix_buffer_list_destroy(&list), QUILIX_STATUS_OK);
  for (i = 0; i < 65; ++i) CHECK(logs[i].calls == 1);
  /* Only a NULL pointer-to-handle is refused; a pointer to a NULL handle succeeds, as above. */
  CHECK_STATUS(quilix_buffer_list_destroy(NULL), QUILIX_STATUS_NULL_POINTER);

  /* An empty list: get refuses index 0; destroy frees it. */
  CHECK_STATUS(quilix_buffer_list_new(0, &unused), QUILIX_STATUS_OK);
  CHECK_STATUS(quilix_buffer_list_len(unused, &len), QUILIX_STATUS_OK);
  CHECK(len == 0);
  /* With length 0, index 0 is already out of range. */
  CHECK_STATUS(quilix_buffer_list_get(unused, 0, &got), QUILIX_STATUS_INDEX_OUT_OF_RANGE);
  CHECK_STATUS(quilix_buffer_list_destroy(&unused), QUILIX_STATUS_OK);
}

/* A release callback that reads the list being destroyed, as the header
   allows, and then pushes into it, as the header forbids: enough buffers to
   make the list move its array while its destroy walks it. */
enum { kPushedByCallback = 100 };

struct Misbehaving {
  QuilixBufferList* list; /* the list being destroyed */
  uint64_t len_seen;
  int first_slot_refused;
  struct ReleaseLog pushed[kPushedByCallback];
};

/* Runs as the release callback of the list's first buffer, so it executes inside
   quilix_buffer_list_destroy. */
static void push_while_destroyed(void* data, void* release_ctx) {
  static char memory[64];
  struct Misbehaving* m = (struct Misbehaving*)release_ctx;
  const QuilixBuffer* got = NULL;
  QuilixBuffer* buf = NULL;
  int i;
  (void)data;
  /* During destroy the length still reads 2, while slot 0 already answers INDEX_OUT_OF_RANGE; the
     test checks both. */
  quilix_buffer_list_len(m->list, &m->len_seen);
  m->first_slot_refused =
      quilix_buffer_list_get(m->list, 0, &got) == QUILIX_STATUS_INDEX_OUT_OF_RANGE;
  /* All 100 buffers share one static 64-byte block. Each has its own log, so every release can be
     counted. */
  for (i = 0; i < kPushedByCallback; ++i) {
    m->pushed[i].calls = 0;
    if (quilix_buffer_from_ptr(memory, 64, 64, 0, 0, 0, record_buffer_release, &m->pushed[i],
                               &buf) == QUILIX_STATUS_OK)
      quilix_buffer_list_push(m->list, buf);
  }
}

static void test_buffer_list_destroy_survives_a_pushing_callback(void) {
  static char memory[128];
  struct Misbehaving m;
  struct ReleaseLog second = {0, NULL, NULL};
  QuilixBufferList* list = NULL;
  QuilixBuffer* buf = NULL;
  int i;

  /* A hint of 2 fits the first two buffers exactly, so the callback's 100 pushes make the list
     grow while it is being destroyed. */
  CHECK_STATUS(quilix_buffer_list_new(2, &list), QUILIX_STATUS_OK);
  m.list = list;
  CHECK_STATUS(quilix_buffer_from_ptr(memory, 64, 64, 0, 0, 0, push_while_destroyed, &m, &buf),
               QUILIX_STATUS_OK);
  CHECK_STATUS(quilix_buffer_list_push(list, buf), QUILIX_STATUS_OK);
  CHECK_STATUS(quilix_buffer_from_ptr(memory + 64, 64, 64, 0, 0, 0, record_buffer_release,
                                      &second, &buf),
               QUILIX_STATUS_OK);
  CHECK_STATUS(quilix_buffer_list_push(list, buf), QUILIX_STATUS_OK);

  /* Destroy still succeeds and clears the caller's pointer after the callback has pushed into the
     list. */
  CHECK_STATUS(quilix_buffer_list_destroy(&list), QUILIX_STATUS_OK);
  CHECK(list == NULL);
  CHECK(m.len_seen == 2);
  CHECK(m.first_slot_refused);
  /* The list owned what was pushed into it, so that went too, once each. */
  CHECK(second.calls == 1);
  for (i = 0; i < kPushedByCallback; ++i) CHECK(m.pushed[i].calls == 1);
}

/* ---- Descriptors ------------------------------------------------------------- */

static void test_descriptor_accessors(void) {
  uint8_t bytes[128];
  /* The 69-byte sample fits the 128-byte array. */
  const size_t n = build_sample(bytes);
  QuilixDescriptor* desc = NULL;
  /* Every entry starts at 7, so the shape checks can tell which slots a call wrote. */
  uint64_t shape[4] = {7, 7, 7, 7};
  size_t len = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  uint8_t byte = 0;

  CHECK_STATUS(quilix_descriptor_decode(bytes, n, &desc), QUILIX_STATUS_OK);
  CHECK_STATUS(quilix_descriptor_rank(desc, &u32), QUILIX_STATUS_OK);
  CHECK(u32 == 3);
  CHECK_STATUS(quilix_descriptor_buffer_count(desc, &u32), QUILIX_STATUS_OK);
  CHECK(u32 == 1);
  CHECK_STATUS(quilix_descriptor_byte_offset(desc, &u64), QUILIX_STATUS_OK);
  CHECK(u64 == 8);
  CHECK_STATUS(quilix_descriptor_element_type_tag(desc, &byte), QUILIX_STATUS_OK);
  CHECK(byte == kFloat32);
  CHECK_STATUS(quilix_descriptor_layout_tag(desc, &byte), QUILIX_STATUS_OK);
  CHECK(byte == kRowMajor);

  /* shape: the rank comes back through len even when the copy is refused. */
  len = 3;
  /* A NULL destination is refused as too small even when len already equals the rank, and len
     comes back as the rank, 3. */
  CHECK_STATUS(quilix_descriptor_shape(desc, NULL, &len), QUILIX_STATUS_DESTINATION_TOO_SMALL);
  CHECK(len == 3);
  len = 2;
  /* With room for only 2 of 3 extents nothing is copied, so shape[0] keeps its 7. */
  CHECK_STATUS(quilix_descriptor_shape(desc, shape, &len), QUILIX_STATUS_DESTINATION_TOO_SMALL);
  CHECK(len == 3);
  CHECK(shape[0] == 7);
  len = 3;
  CHECK_STATUS(quilix_descriptor_shape(desc, shape, &len), QUILIX_STATUS_OK);
  CHECK(len == 3);
  /* Only the first rank entries are written: shape[3] keeps its 7, and the dynamic extent returns
     as UINT64_MAX. */
  CHECK(shape[0] == 2 && shape[1] == UINT64_MAX && shape[2] == 3 && shape[3] == 7);
  CHECK_STATUS(quilix_descriptor_shape(desc, shape, NULL), QUILIX_STATUS_NULL_POINTER);
  CHECK_STATUS(quilix_descriptor_shape(NULL, shape, &len), QUILIX_STATUS_NULL_POINTER);

  CHECK_REFUSES_NULLS(quilix_descriptor_rank, desc, &u32);
  CHECK_REFUSES_NULLS(quilix_descriptor_buffer_count, desc, &u32);
  CHECK_REFUSES_NULLS(quilix_descriptor_byte_offset, desc, &u64);
  CHECK_REFUSES_NULLS(quilix_descriptor_element_type_tag, desc, &byte);
  CHECK_REFUSES_NULLS(quilix_descriptor_layout_tag, desc, &byte);

  CHECK_STATUS(quilix_descriptor_destroy(desc), QUILIX_STATUS_OK);
  CHECK_STATUS(quilix_descriptor_destroy(NULL), QUILIX_STATUS_NULL_POINTER);
}

static void test_descriptor_rank_zero(void) {
  /* An empty buffer with alignment 1, which the from_ptr table shows is allowed for a zero byte
     size. */
  static const struct Row row = {0, 1, 0, 0, 0};
  uint8_t bytes[64];
  /* A NULL shape with rank 0 writes no shape bytes, so the byte offset directly follows the
     20-byte header. */
  const size_t n = build_descriptor(bytes, 0x11, kRowMajor, NULL, 0, 0, &row, 1);
  QuilixDescriptor* desc = NULL;
  size_t len = 5;
  CHECK_STATUS(quilix_descriptor_decode(bytes, n, &desc), QUILIX_STATUS_OK);
  /* len starts at 5 and comes back 0. Even with rank 0, a NULL destination gets
     DESTINATION_TOO_SMALL, and len is set to the rank. */
  CHECK_STATUS(quilix_descriptor_shape(desc, NULL, &len), QUILIX_STATUS_DESTINATION_TOO_SMALL);
  CHECK(len == 0);
  quilix_descriptor_destroy(desc);
}

/* A private layout keeps its own tag, which is what the accessor reports. */
static void test_descriptor_private_layout(void) {
  static const uint64_t shape[1] = {4};
  static const struct Row row = {64, 64, 0, 0, 0};
  uint8_t bytes[128];
  /* A rank-1 float32 descriptor with private layout tag 0xF5; its payload is inserted by hand
     below. */
  size_t n = build_descriptor(bytes, kFloat32, 0xF5, shape, 1, 0, &row, 1);
  /* The payload (extension id 7, no data) goes between the byte offset and
     the buffer table. */
  const size_t payload_at = 20 + 8 + 8;
  QuilixDescriptor* desc = NULL;
  uint8_t byte = 0;
  /* Shifts everything from the buffer count onward by 12 bytes to make room for the payload. n
     grows from 53 to 65, inside the 128-byte array. */
  memmove(bytes + payload_at + 12, bytes + payload_at, n - payload_at);
  /* The payload is an 8-byte extension id of 7 followed by a 4-byte data length of 0. */
  put_u64(bytes + payload_at, 7);
  put_u32(bytes + payload_at + 8, 0);
  n += 12;
  /* The length field still held 53 from build_descriptor and must now read 65. */
  put_u32(bytes + 6, (uint32_t)n);
  CHECK_STATUS(quilix_descriptor_decode(bytes, n, &desc), QUILIX_STATUS_OK);
  CHECK_STATUS(quilix_descriptor_layout_tag(desc, &byte), QUILIX_STATUS_OK);
  CHECK(byte == 0xF5);
  quilix_descriptor_destroy(desc);
}

/* Bytes that decode(len) must refuse with `expected`, built from the sample. */
struct DecodeCase {
  const char* what;
  size_t offset; /* byte of the sample to overwrite, or SIZE_MAX for none */
  uint8_t value;
  size_t cut; /* bytes kept, or 0 for all */
  QuilixStatus expected;
};

static void test_descriptor_decode_refusals(void) {
  /* Sample layout: header 0-19, shape 20-43, byte offset 44-51, buffer
     count 52, row 53-68 (device 65, sync 66, memory class 67). */
  static const struct DecodeCase cases[] = {
      {"wrong magic", 0, 'X', 0, QUILIX_STATUS_INVALID_MAGIC},
      {"major version 2", 4, 2, 0, QUILIX_STATUS_UNSUPPORTED_VERSION},
      {"truncated", SIZE_MAX, 0, 40, QUILIX_STATUS_INVALID_VALUE},
      {"nine bytes", SIZE_MAX, 0, 9, QUILIX_STATUS_INVALID_VALUE},
      {"unknown element type", 14, 0x05, 0, QUILIX_STATUS_INVALID_TAG},
      {"reserved element type", 14, 0x80, 0, QUILIX_STATUS_INVALID_TAG},
      {"reserved layout tag", 15, 0x0C, 0, QUILIX_STATUS_INVALID_VALUE},
      {"layout tag 0x00", 15, 0x00, 0, QUILIX_STATUS_INVALID_VALUE},
      {"sync mode 3 in a row", 66, 3, 0, QUILIX_STATUS_INVALID_SYNC_MODE},
      {"reserved device in a row", 65, 0x20, 0, QUILIX_STATUS_INVALID_TAG},
      {"memory class 0xFF in a row", 67, 0xFF, 0, QUILIX_STATUS_INVALID_TAG},
      {"empty buffer table", 52, 0, 0, QUILIX_STATUS_INVALID_VALUE},
  };
  /* The table fixes which status each fault gets: a bad element type is INVALID_TAG, while a bad
     layout tag, an empty buffer table, or a cut to 9 or 40 bytes is INVALID_VALUE. */
  size_t i;
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const struct DecodeCase* c = &cases[i];
    /* Each case starts from a fresh copy of the sample, so one case's change never carries into
       the next. */
    uint8_t bytes[128];
    size_t n = build_sample(bytes);
    QuilixDescriptor* desc = (QuilixDescriptor*)&bytes; /* sentinel */
    QuilixStatus status;
    /* The overwrite comes before the cut; a cut of 0 keeps all 69 bytes. */
    if (c->offset != SIZE_MAX) bytes[c->offset] = c->value;
    if (c->cut) n = c->cut;
    status = quilix_descriptor_decode(bytes, n, &desc);
    if (status != c->expected) {
      fprintf(stderr, "decode case '%s': status %d, expected %d\n", c->what, (int)status,
              (int)c->expected);
      ++g_failures;
    }
    /* A refused decode must leave the out-pointer as it was. */
    CHECK(desc == (QuilixDescriptor*)&bytes);
  }
}

static void test_descriptor_decode_other_errors(void) {
  /* Two buffers on different devices: refused at assembly, an "other"
     descriptor error. */
  static const uint64_t shape[1] = {16};
  /* Each row is valid on its own; only the device tags 0x01 and 0x02 differ. */
  static const struct Row rows[2] = {{64, 64, 0x01, 0, 0}, {64, 64, 0x02, 0, 0}};
  uint8_t bytes[128];
  const size_t n = build_descriptor(bytes, kFloat32, kRowMajor, shape, 1, 0, rows, 2);
  QuilixDescriptor* desc = NULL;
  CHECK_STATUS(quilix_descriptor_decode(bytes, n, &desc), QUILIX_STATUS_INVALID_DESCRIPTOR);
  /* The refusal leaves the out-pointer NULL. */
  CHECK(desc == NULL);
  CHECK_STATUS(quilix_descriptor_decode(NULL, n, &desc), QUILIX_STATUS_NULL_POINTER);
  CHECK_STATUS(quilix_descriptor_decode(bytes, n, NULL), QUILIX_STATUS_NULL_POINTER);
  /* Zero bytes behind a valid pointer are a truncation, not a crash. */
  CHECK_STATUS(quilix_descriptor_decode(bytes, 0, &desc), QUILIX_STATUS_INVALID_VALUE);
}

/* ---- Tensor contexts ---------------------------------------------------------- */

static void test_tensor_contexts(void) {
  uint8_t bytes[128];
  const size_t n = build_sample(bytes);
  TensorContext* ctx = NULL;
  struct ContextProbe probe = {0, NULL, 0};
  const uint8_t* view = NULL;
  uint64_t view_len = 0;
  int32_t abi = 0;
  QuilixDescriptor* desc = NULL;

  /* The runtime ABI version and the header macro must agree; both are 4 here. */
  CHECK(quilix_c_abi_version() == 4);
  CHECK(QUILIX_C_ABI_VERSION == 4);

  /* Arguments are the ABI version, the descriptor bytes and their length, the pointer passed to
     the release callback, the callback itself, and the out-pointer. */
  CHECK_STATUS(quilix_tensor_context_new(4, bytes, n, &probe, record_context_release, &ctx),
               QUILIX_STATUS_OK);
  /* The context holds a copy: the caller's bytes may change afterwards. */
  bytes[0] = 0;
  CHECK_STATUS(quilix_tensor_context_abi_version(ctx, &abi), QUILIX_STATUS_OK);
  CHECK(abi == 4);
  CHECK_STATUS(quilix_tensor_context_descriptor(ctx, &view, &view_len), QUILIX_STATUS_OK);
  CHECK(view_len == n);
  /* The view differs from bytes and still starts with 'Q' after bytes[0] was zeroed, so the
     context reads from its own copy. */
  CHECK(view != NULL && view != bytes && view[0] == 'Q');
  /* The view decodes as a complete descriptor. */
  CHECK_STATUS(quilix_descriptor_decode(view, view_len, &desc), QUILIX_STATUS_OK);
  quilix_descriptor_destroy(desc);

  CHECK_REFUSES_NULLS(quilix_tensor_context_abi_version, ctx, &abi);
  CHECK_STATUS(quilix_tensor_context_descriptor(NULL, &view, &view_len),
               QUILIX_STATUS_NULL_POINTER);
  CHECK_STATUS(quilix_tensor_context_descriptor(ctx, NULL, &view_len), QUILIX_STATUS_NULL_POINTER);
  CHECK_STATUS(quilix_tensor_context_descriptor(ctx, &view, NULL), QUILIX_STATUS_NULL_POINTER);

  /* Watches the caller's own variable, so the callback can report whether destroy cleared it
     before calling back. */
  probe.watched = &ctx;
  CHECK(probe.calls == 0);
  CHECK_STATUS(quilix_tensor_context_destroy(&ctx), QUILIX_STATUS_OK);
  CHECK(ctx == NULL);
  CHECK(probe.calls == 1);
  CHECK(probe.saw_cleared_pointer);
  /* The second destroy, on a NULL handle, succeeds without calling back again. */
  CHECK_STATUS(quilix_tensor_context_destroy(&ctx), QUILIX_STATUS_OK);
  CHECK(probe.calls == 1);
  CHECK_STATUS(quilix_tensor_context_destroy(NULL), QUILIX_STATUS_NULL_POINTER);

  /* No bytes: a NULL view of length 0, and no callback to run. */
  CHECK_STATUS(quilix_tensor_context_new(3, NULL, 0, NULL, NULL, &ctx), QUILIX_STATUS_OK);
  /* view and view_len are preset to non-empty values, so the check proves the call overwrote them. */
  view = bytes;
  view_len = 99;
  CHECK_STATUS(quilix_tensor_context_descriptor(ctx, &view, &view_len), QUILIX_STATUS_OK);
  CHECK(view == NULL && view_len == 0);
  CHECK_STATUS(quilix_tensor_context_abi_version(ctx, &abi), QUILIX_STATUS_OK);
  CHECK(abi == 3);
  CHECK_STATUS(quilix_tensor_context_destroy(&ctx), QUILIX_STATUS_OK);

  ctx = NULL;
  /* NULL bytes are accepted only with length 0; with length 5 they are refused. */
  CHECK_STATUS(quilix_tensor_context_new(4, NULL, 5, NULL, NULL, &ctx), QUILIX_STATUS_NULL_POINTER);
  CHECK_STATUS(quilix_tensor_context_new(4, bytes, n, NULL, NULL, NULL), QUILIX_STATUS_NULL_POINTER);
  /* A length no allocation can hold is caught inside and reported, with
     nothing read and nothing written out. */
  CHECK_STATUS(quilix_tensor_context_new(4, bytes, UINT64_MAX, &probe, record_context_release, &ctx),
               QUILIX_STATUS_INTERNAL_FAULT);
  /* ctx stays NULL, and the count stays at 1 from the earlier destroy, so the failed creation did
     not run the callback. */
  CHECK(ctx == NULL);
  CHECK(probe.calls == 1);
}

/* Each test uses only its own locals and statics, sharing nothing but g_failures. */
int main(void) {
  test_buffer_from_ptr_checks();
  test_buffer_accessors_and_release();
  test_handoffs();
  test_buffer_lists();
  test_buffer_list_destroy_survives_a_pushing_callback();
  test_descriptor_accessors();
  test_descriptor_rank_zero();
  test_descriptor_private_layout();
  test_descriptor_decode_refusals();
  test_descriptor_decode_other_errors();
  test_tensor_contexts();
  /* Any failed check gives exit status 1; otherwise a single success line and status 0. */
  if (g_failures) {
    fprintf(stderr, "%d check(s) failed\n", g_failures);
    return 1;
  }
  printf("C interface: all checks passed\n");
  return 0;
}
