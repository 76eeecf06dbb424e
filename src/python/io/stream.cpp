// StreamReader and StreamWriter: the Python classes over the framed stream.
// Each object keeps its own runtime for its lifetime and runs every read,
// write and finish on it with the interpreter lock released; each is bound to
// the thread that created it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "io/posix_file.h"
#include "io/runtime.h"
#include "io/sink.h"
#include "io/stream/reader.h"
#include "io/stream/source.h"
#include "io/stream/writer.h"
#include "python/bind/bind.h"
#include "python/bind/errors.h"
#include "python/bind/registry.h"
#include "python/io/bridge.h"
#include "python/io/errors.h"
#include "python/io/items.h"
#include "python/tensor/buffer.h"
#include "python/tensor/composite.h"
#include "python/tensor/tensor.h"

namespace quilix::py {

namespace {

const char kReaderName[] = "quilix::stream::StreamReader";
const char kWriterName[] = "quilix::stream::StreamWriter";

// ---------------------------------------------------------------------------
// Descriptors

// The descriptor behind `o.fileno()`, or nullopt when `o` has none: the
// method is missing or fails, or answers something other than an int of 0 or
// more that fits 32 bits.
std::optional<int> file_descriptor_of(PyObject* o) {
  Ref result = Ref::steal(PyObject_CallMethod(o, "fileno", nullptr));
  if (!result || !PyLong_Check(result.get())) {
    PyErr_Clear();
    return std::nullopt;
  }
  const long long fd = PyLong_AsLongLong(result.get());
  if (fd < 0 || fd > INT32_MAX) {
    PyErr_Clear();
    return std::nullopt;
  }
  return static_cast<int>(fd);
}

// A file of our own over a duplicate of the caller's descriptor, so that
// closing the stream never closes the caller's object, and the caller closing
// theirs never pulls the descriptor from under the stream. The duplicate
// shares the file position with the original: reading or writing goes on
// from wherever the caller left it.
io::PosixFile duplicate_descriptor(int fd) {
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0)
    throw_error(file_error(), io::IoError::from_errno(errno, "dup", "fd " + std::to_string(fd))
                                  .message());
  return io::PosixFile::adopt(copy, "fd " + std::to_string(fd));
}

// Bytes that the caller's file object still holds in its own buffer would
// otherwise reach the descriptor after the stream's.
void flush_python_buffer(PyObject* o) {
  if (!PyObject_HasAttrString(o, "flush")) return;
  Ref done = Ref::checked(PyObject_CallMethod(o, "flush", nullptr));
}

// A source or sink opened (or created) at a str path on the object's runtime
// with the lock released; FileError "<failure><path>: <I/O error>" otherwise.
template <class T, class Open>
std::unique_ptr<T> at_path(PyObject* str, const char* param, const io::Runtime& runtime,
                           const char* failure, Open open) {
  const std::string path = path_from_python(str, param);
  auto opened = run_unlocked(runtime, [&] { return open(path); });
  if (!opened.ok()) throw_error(file_error(), failure + path + ": " + opened.error().message());
  return std::make_unique<T>(std::move(opened).value());
}

// A duplicate of a source's descriptor, placed where the source's own
// reader stands: a buffered file object reads ahead of what it has handed
// out, and the stream must begin at the first byte its caller has not seen.
// Objects that cannot seek (pipes, sockets) are read from where they are.
io::PosixFile read_from_where_it_stands(PyObject* source, int fd) {
  io::PosixFile file = duplicate_descriptor(fd);
  Ref seekable = Ref::steal(PyObject_CallMethod(source, "seekable", nullptr));
  if (!seekable || seekable.get() != Py_True) {
    PyErr_Clear();
    return file;
  }
  Ref position = Ref::checked(PyObject_CallMethod(source, "tell", nullptr));
  const auto at = with_param_note("source", [&] { return from_python<int64_t>(position.get()); });
  if (::lseek(file.fd(), static_cast<off_t>(at), SEEK_SET) < 0)
    throw_error(file_error(), io::IoError::from_errno(errno, "seek", file.path()).message());
  return file;
}

// ---------------------------------------------------------------------------
// StreamReader

struct ReaderValue {
  ReaderValue(io::Runtime r, io::FrameReader f) : runtime(std::move(r)), reader(std::move(f)) {}

  io::Runtime runtime;
  std::optional<io::FrameReader> reader;  // nothing once closed
  ThreadBound thread;
  BorrowFlag borrow;

  void release_transport() noexcept { reader.reset(); }
};
using ReaderObject = PyBox<ReaderValue>;

// A Python bytes object read in place: the source keeps it alive and drops
// it from whatever thread lets go of the source last.
std::unique_ptr<io::ByteSource> bytes_in_place(PyObject* bytes) {
  char* data = nullptr;
  Py_ssize_t length = 0;
  check_status(PyBytes_AsStringAndSize(bytes, &data, &length));
  std::shared_ptr<const void> owner(Ref::borrow(bytes).release(),
                                    [](const void* o) { release_anywhere(const_cast<PyObject*>(static_cast<const PyObject*>(o))); });
  return std::make_unique<io::BytesSource>(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(length)),
      std::move(owner));
}

// The items of a sequence as bytes, or nullopt when they are not all ints
// from 0 to 255: such a sequence is not a byte source, and the source is
// resolved further. Failures of the sequence itself are raised.
std::optional<ByteString> byte_items(PyObject* sequence) {
  try {
    return from_python<ByteString>(sequence);
  } catch (const PyErrorSet&) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_OverflowError) &&
        !PyErr_ExceptionMatches(PyExc_ValueError))
      throw;
    PyErr_Clear();
    return std::nullopt;
  }
}

std::unique_ptr<io::ByteSource> resolve_source(PyObject* source, const io::Runtime& runtime) {
  if (PyBytes_Check(source)) return bytes_in_place(source);
  // A bytearray can change under the reader, and a sequence of ints has no
  // bytes to read in place: both are copied.
  if (PyByteArray_Check(source) || (PySequence_Check(source) && !PyUnicode_Check(source))) {
    if (auto bytes = byte_items(source))
      return std::make_unique<io::BytesSource>(io::BytesSource::owning(std::move(*bytes)));
  }
  if (auto fd = file_descriptor_of(source))
    return std::make_unique<io::FileByteSource>(read_from_where_it_stands(source, *fd));
  if (PyUnicode_Check(source))
    return at_path<io::FileByteSource>(source, "source", runtime, "could not open ",
                                       &io::FileByteSource::open);
  throw_error(PyExc_TypeError,
              "expected a path, bytes, or an object with fileno(); an object without a file "
              "descriptor (io.BytesIO) must be passed as .getvalue()");
}

Ref reader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("StreamReader", args, kwargs,
         {"source", "max_descriptor_bytes", "max_buffer_bytes", "max_composite_depth",
          "cross_machine"},
         1, 1);
  io::FrameReaderLimits limits;
  if (auto v = a.opt<uint64_t>(1)) limits.max_descriptor_bytes = *v;
  if (auto v = a.opt<uint64_t>(2)) limits.max_buffer_bytes = *v;
  if (auto v = a.opt<size_t>(3)) limits.max_composite_depth = *v;
  if (a.given(4)) limits.cross_machine = a.get<bool>(4);

  io::Runtime runtime = io::Runtime::build();
  std::unique_ptr<io::ByteSource> source = resolve_source(a[0], runtime);
  return box_new<ReaderValue>(type, std::move(runtime),
                              io::FrameReader(std::move(source), limits));
}

ReaderValue& reader_of(ReaderObject* self) {
  self->value.thread.check(kReaderName);
  return self->value;
}

// iter(reader) and `with reader` both hand back the reader itself.
Ref reader_self(ReaderObject* self) {
  ReaderValue& r = reader_of(self);
  BorrowFlag::Shared borrow(r.borrow);
  return Ref::borrow(reinterpret_cast<PyObject*>(self));
}

[[noreturn]] void stop_iteration() {
  PyErr_SetNone(PyExc_StopIteration);
  throw_error_already_set();
}

Ref reader_next(ReaderObject* self) {
  ReaderValue& r = reader_of(self);
  BorrowFlag::Exclusive borrow(r.borrow);
  if (!r.reader) stop_iteration();
  io::FrameReader& reader = *r.reader;
  auto next = run_unlocked(r.runtime, [&] { return reader.next_item(); });
  if (!next.ok()) stream_error_to_exception(next.error());
  std::optional<io::ContainerItem>& item = *next;
  if (!item) stop_iteration();
  return stream_item_to_object(std::move(*item));
}

Ref reader_close(ReaderObject* self) {
  ReaderValue& r = reader_of(self);
  BorrowFlag::Exclusive borrow(r.borrow);
  r.reader.reset();
  return none();
}

Ref reader_exit(ReaderObject* self, CallArgs) {
  reader_close(self);
  return bool_object(false);
}

// An object dropped on a thread other than its creator's is reported, as
// every other use from there is; its source or sink is still released, so a
// pipe's peer sees the end and no descriptor is lost.
template <class T>
void stream_dealloc(PyObject* o, const char* name) {
  // The report below sets and clears an error of its own; one already in
  // flight (the object went while an exception unwound its frame) is kept.
  PreservedError in_flight;
  if (!unbox<T>(o).thread.on_owner_thread()) {
    PyErr_SetString(PyExc_RuntimeError,
                    (std::string(name) + " is unsendable, but is being dropped on another thread")
                        .c_str());
    PyErr_WriteUnraisable(nullptr);
  }
  unbox<T>(o).release_transport();
  box_destroy<T>(o);
}

// ---------------------------------------------------------------------------
// StreamWriter

struct WriterValue {
  WriterValue(io::Runtime r, io::FrameWriter w, std::shared_ptr<io::SharedStreamBuffer> b)
      : runtime(std::move(r)), writer(std::move(w)), buffer(std::move(b)) {}

  io::Runtime runtime;
  std::optional<io::FrameWriter> writer;  // nothing once finished
  // The in-memory stream, kept beyond the sink so getvalue works after finish.
  std::shared_ptr<io::SharedStreamBuffer> buffer;
  ThreadBound thread;
  BorrowFlag borrow;

  void release_transport() noexcept { writer.reset(); }
};
using WriterObject = PyBox<WriterValue>;

std::unique_ptr<io::WriteSink> resolve_destination(PyObject* destination,
                                                   const io::Runtime& runtime) {
  if (auto fd = file_descriptor_of(destination)) {
    flush_python_buffer(destination);
    return std::make_unique<io::FileSink>(duplicate_descriptor(*fd));
  }
  if (PyUnicode_Check(destination))
    return at_path<io::FileSink>(destination, "destination", runtime, "could not create ",
                                     &io::FileSink::create);
  throw_error(PyExc_TypeError,
              "expected a path or an object with fileno(); omit the argument to build the "
              "stream in memory");
}

Ref writer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("StreamWriter", args, kwargs, {"destination", "cross_machine"}, 1, 0);
  const bool cross_machine = a.given(1) ? a.get<bool>(1) : false;
  io::Runtime runtime = io::Runtime::build();
  std::shared_ptr<io::SharedStreamBuffer> buffer;
  std::unique_ptr<io::WriteSink> sink;
  if (a.present(0)) {
    sink = resolve_destination(a[0], runtime);
  } else {
    buffer = std::make_shared<io::SharedStreamBuffer>();
    sink = std::make_unique<io::MemorySink>(buffer);
  }
  return box_new<WriterValue>(type, std::move(runtime),
                              io::FrameWriter(std::move(sink), cross_machine), std::move(buffer));
}

WriterValue& writer_of(WriterObject* self) {
  self->value.thread.check(kWriterName);
  return self->value;
}

const char kInterruptedText[] =
    "a write to this stream was interrupted part-way, so the stream may end inside a frame";

[[noreturn]] void refuse_finished() {
  throw_error(stream_error(), "this stream has been finished; create a new StreamWriter to write more");
}

// The refusal of a writer that a failed write stopped (FrameWriter::usable).
// One that a signal stopped keeps its own words, with `then` after them: the
// signal may have come between two frames, so that stream only may end
// inside one.
[[noreturn]] void refuse_stopped(const io::ContainerError& stopped, const char* then) {
  const io::IoError* failure = stopped.io_error();
  if (failure && failure->is_interrupted()) throw_error(stream_error(), std::string(kInterruptedText) + then);
  stream_error_to_exception(stopped);
}

// The writer of an object that can still take frames.
io::FrameWriter& usable_writer(WriterValue& w) {
  if (!w.writer) refuse_finished();
  auto usable = w.writer->usable();
  if (!usable.ok()) refuse_stopped(usable.error(), "; create a new StreamWriter to write more");
  return *w.writer;
}

// Runs one write on the object's runtime, on the writer that usable_writer
// gave before the write's arguments were read.
template <class F>
void run_write(WriterValue& w, F&& write) {
  auto written = run_unlocked(w.runtime, write);
  if (!written.ok()) stream_error_to_exception(written.error());
}

void write_composite_to(WriterValue& w, PyObject* composite) {
  io::FrameWriter& writer = usable_writer(w);
  // The tree borrows from the composite, which the caller keeps referenced
  // while the lock is released.
  const io::WriteItem tree = composite_write_item(composite);
  run_write(w, [&] { return writer.write_composite(tree.descriptor(), tree.members()); });
}

Ref writer_write(WriterObject* self, PyObject* item) {
  WriterValue& w = writer_of(self);
  BorrowFlag::Exclusive borrow(w.borrow);
  Ref keep = Ref::borrow(item);
  if (is_composite(item)) {
    write_composite_to(w, item);
    return none();
  }
  if (!is_tensor(item)) throw_error(PyExc_TypeError, "expected a quilix.Tensor or a quilix.Composite");
  // A finished or stopped writer says so before anything about the tensor.
  io::FrameWriter& writer = usable_writer(w);
  const TensorRecord& t = tensor_record(item);
  const std::vector<std::span<const uint8_t>> views = t.buffer_views();
  run_write(w, [&] { return writer.write_tensor(t.descriptor, views); });
  return none();
}

Ref writer_write_composite(WriterObject* self, CallArgs call) {
  WriterValue& w = writer_of(self);
  Args a("write_composite", call, {"composite"}, 1, 1);
  BorrowFlag::Exclusive borrow(w.borrow);
  PyObject* composite = a[0];
  if (!is_composite(composite))
    with_param_note("composite", [&] { throw_cannot_convert(composite, "Composite"); });
  Ref keep = Ref::borrow(composite);
  write_composite_to(w, composite);
  return none();
}

// `report_stopped`: whether a stream that a failed write left incomplete
// raises here.
void finish(WriterValue& w, bool report_stopped = true) {
  if (!w.writer) return;
  // Finished from here on, whatever the outcome.
  io::FrameWriter writer = std::move(*w.writer);
  w.writer.reset();
  auto finished = run_unlocked(w.runtime, [&] {
    auto sink = std::move(writer).finish();
    if (sink.ok()) sink->reset();  // closed already; the memory sink lets go of the buffer
    return sink;
  });
  // The transport is released either way; a stream that may end inside a
  // frame is no clean finish.
  if (finished.ok()) return;
  if (finished.error().kind() != io::ContainerErrorKind::WriterStopped) stream_error_to_exception(finished.error());
  if (report_stopped) refuse_stopped(finished.error(), "");
}

Ref writer_finish(WriterObject* self) {
  WriterValue& w = writer_of(self);
  BorrowFlag::Exclusive borrow(w.borrow);
  finish(w);
  return none();
}

Ref writer_getvalue(WriterObject* self) {
  WriterValue& w = writer_of(self);
  BorrowFlag::Shared borrow(w.borrow);
  if (!w.buffer)
    throw_error(stream_error(),
                "this writer has a destination; its bytes were written there, not buffered in "
                "memory");
  Ref bytes;
  auto visited = w.buffer->visit([&](std::span<const uint8_t> data) {
    bytes = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()),
                                                 static_cast<Py_ssize_t>(data.size())));
  });
  if (!visited.ok()) stream_error_to_exception(io::ContainerError::Io(std::move(visited).error()));
  return Ref::checked(bytes.release());
}

Ref writer_enter(WriterObject* self) {
  WriterValue& w = writer_of(self);
  BorrowFlag::Shared borrow(w.borrow);
  return Ref::borrow(reinterpret_cast<PyObject*>(self));
}

Ref writer_exit(WriterObject* self, CallArgs call) {
  WriterValue& w = writer_of(self);
  BorrowFlag::Exclusive borrow(w.borrow);
  // A block left on an exception, most often the very Ctrl-C or I/O failure
  // that cut a write short, ends on that exception rather than on a second
  // one about the stream it left behind.
  const bool block_raised = call.nargs > 0 && call.args[0] != Py_None;
  finish(w, !block_raised);
  return bool_object(false);
}

// ---------------------------------------------------------------------------
// Types

const char kReaderDoc[] =
    "StreamReader(source, *, max_descriptor_bytes=None, max_buffer_bytes=None, "
    "max_composite_depth=None, cross_machine=False)\n--\n\n"
    "Reads a quilix stream one item at a time: iterating yields a Tensor or a\n"
    "Composite per item on the wire and stops at a clean end of the stream. Only\n"
    "the item being read is held in memory, so an item is available as soon as\n"
    "its bytes have arrived.\n"
    "\n"
    "source: a path (str); bytes, a bytearray or a sequence of ints 0-255; or an\n"
    "object with fileno() (an open file, a pipe, a socket), read through a\n"
    "duplicate of its descriptor from the first byte the object has not handed\n"
    "out yet. An object without a descriptor (io.BytesIO) must be passed as\n"
    ".getvalue().\n"
    "\n"
    "The limits bound what untrusted input can make the reader allocate:\n"
    "max_descriptor_bytes (default 16 MiB), max_buffer_bytes (default none) and\n"
    "max_composite_depth (default 64); cross_machine=True refuses buffers that are\n"
    "not producer-synced. Framing failures raise StreamError; a descriptor that\n"
    "fails to decode, or whose buffers do not match its layout or quantization,\n"
    "InvalidDescriptorError; a buffer too small for what its descriptor addresses\n"
    "BufferError; I/O failures FileError. Buffers are checked for their sizes,\n"
    "not their contents: the indices and pointers of a sparse tensor come as the\n"
    "stream carries them (Tensor.to_scipy checks them before SciPy indexes with\n"
    "them), and quantization parameter buffers are checked for their place in\n"
    "the buffer table, not for their size. The interpreter lock is released while\n"
    "the reader waits. A reader may be used only on the thread that created it;\n"
    "it is a context manager that closes its source.";

const char kWriterDoc[] =
    "StreamWriter(destination=None, *, cross_machine=False)\n--\n\n"
    "Writes tensors and composites as a quilix stream, each as soon as it is\n"
    "given, straight from the tensors' own memory.\n"
    "\n"
    "destination: a path (str), created or truncated at once; an object with\n"
    "fileno() (an open file, a pipe, a socket), written through a duplicate of its\n"
    "descriptor after the object's own buffer is flushed; or nothing, in which\n"
    "case the stream is built in memory and getvalue() returns it, as often as\n"
    "asked. cross_machine=True refuses buffers that are not producer-synced.\n"
    "\n"
    "write(item) sends one Tensor or Composite; write_composite(composite) sends a\n"
    "Composite only. A composite nested more than 64 levels deep is refused before\n"
    "any of it is written, as save refuses it: a reader with the default limit\n"
    "would refuse the stream. finish() flushes the transport and releases it, and\n"
    "the context manager finishes on exit. For a path, that closes the file, and\n"
    "an error that only the close reports (a quota, a network file system) raises\n"
    "FileError. For an object with fileno(), only the writer's duplicate is closed\n"
    "(its errors raised alike): the caller's file, pipe or socket stays open, and a\n"
    "reader on the far end of a pipe sees the end of the stream only once the\n"
    "caller closes its own end too. The interpreter lock is released while bytes\n"
    "are written, and Ctrl-C stops a write that waits. A write that fails part-way\n"
    "(a full disk, a file size limit) or that Ctrl-C stops may leave the stream\n"
    "ending inside a frame: the writer then takes nothing more, and every later\n"
    "write and finish() raise (FileError naming the failure, or StreamError after\n"
    "Ctrl-C). A writer may be used only on the thread that created it.";

PyMethodDef g_reader_methods[] = {
    method<&reader_close>("close", "close($self)\n--\n\nReleases the source now; closing again does nothing."),
    method<&reader_self>("__enter__", "__enter__($self)\n--\n\nReturns the reader itself."),
    method<&reader_exit>("__exit__", "__exit__($self, *_args)\n--\n\nCloses the reader; returns False."),
    kMethodEnd,
};

void reader_dealloc(PyObject* o) { stream_dealloc<ReaderValue>(o, kReaderName); }

PyType_Slot g_reader_slots[] = {
    {Py_tp_doc, const_cast<char*>(kReaderDoc)},
    {Py_tp_new, slot_new<&reader_new>()},
    {Py_tp_dealloc, reinterpret_cast<void*>(&reader_dealloc)},
    {Py_tp_iter, slot_unary<&reader_self>()},
    {Py_tp_iternext, slot_unary<&reader_next>()},
    {Py_tp_methods, g_reader_methods},
    {0, nullptr},
};

PyType_Spec g_reader_spec = {
    "builtins.StreamReader",
    static_cast<int>(sizeof(ReaderObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    g_reader_slots,
};
TypeCell g_reader_type(&g_reader_spec);

PyMethodDef g_writer_methods[] = {
    method<&writer_write>("write", "write($self, item)\n--\n\nWrites a Tensor or a Composite."),
    method<&writer_write_composite>("write_composite",
                                    "write_composite($self, composite)\n--\n\nWrites a Composite: "
                                    "its head, then every member in order."),
    method<&writer_finish>("finish", "finish($self)\n--\n\nFlushes and closes the destination (the "
                                     "writer's own duplicate of a caller's descriptor, never the "
                                     "caller's object), raising FileError when either fails; "
                                     "finishing again does nothing."),
    method<&writer_getvalue>("getvalue", "getvalue($self)\n--\n\nThe whole stream written so far, "
                                         "as bytes (in-memory writers only)."),
    method<&writer_enter>("__enter__", "__enter__($self)\n--\n\nReturns the writer itself."),
    method<&writer_exit>("__exit__", "__exit__($self, *_args)\n--\n\nFinishes the writer; returns False."),
    kMethodEnd,
};

void writer_dealloc(PyObject* o) { stream_dealloc<WriterValue>(o, kWriterName); }

PyType_Slot g_writer_slots[] = {
    {Py_tp_doc, const_cast<char*>(kWriterDoc)},
    {Py_tp_new, slot_new<&writer_new>()},
    {Py_tp_dealloc, reinterpret_cast<void*>(&writer_dealloc)},
    {Py_tp_methods, g_writer_methods},
    {0, nullptr},
};

PyType_Spec g_writer_spec = {
    "builtins.StreamWriter",
    static_cast<int>(sizeof(WriterObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    g_writer_slots,
};
TypeCell g_writer_type(&g_writer_spec);

}  // namespace

void register_stream_classes(PyObject* module) {
  add_type(module, g_reader_type.get());
  add_type(module, g_writer_type.get());
}

}  // namespace quilix::py
