// Compiled only when QUILIX_TEST_HOOKS is on: lets the Python tests drive the
// internal-fault boundary, which no real operation should ever reach, and the
// internal pieces (buffer stores, shape parsing) that have no Python name of
// their own.
#ifdef QUILIX_TEST_HOOKS
#include <csignal>
#include <memory>
#include <stdexcept>
#include <thread>

#include "core/descriptor/layout.h"
#include "io/file/save_internal.h"
#include "python/bind/errors.h"
#include "python/bind/registry.h"
#include "python/bind/shape.h"
#include "python/layout/layout.h"
#include "python/tensor/buffer.h"
#include "python/tensor/print_options.h"
#include "python/values/buffer_handle.h"
#include "python/values/device.h"
#include "python/values/quantization.h"

namespace quilix::py {
namespace {

Ref raise_internal_fault(PyObject*, CallArgs call) {
  Args a("_test_raise_internal_fault", call, {"what"}, 1, 1);
  auto what = a.get<std::string>(0);
  if (what == "bad_alloc") throw std::bad_alloc();
  if (what == "other") throw 42;
  throw std::logic_error(what);
}

// A BufferStore handed to Python inside a capsule; dropping the capsule
// releases the store.
const char kStoreCapsule[] = "quilix._test_store";

void destroy_store_capsule(PyObject* capsule) {
  auto* store = static_cast<BufferStore*>(PyCapsule_GetPointer(capsule, kStoreCapsule));
  if (!store) {
    PyErr_Clear();
    return;
  }
  delete store;
}

BufferStore& store_from_capsule(PyObject* capsule) {
  void* store = PyCapsule_GetPointer(capsule, kStoreCapsule);
  if (!store) throw_error_already_set();
  return *static_cast<BufferStore*>(store);
}

void set_item(PyObject* dict, const char* key, Ref value) {
  check_status(PyDict_SetItemString(dict, key, value.get()));
}

Ref bytes_at(const uint8_t* p, uint64_t n) {
  return Ref::checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(p),
                                                static_cast<Py_ssize_t>(n)));
}

// {"borrowed", "address", "length", "block_size", "read_only", "data",
//  "padding", "store"}: what a test needs to see of one store.
Ref describe_store(BufferStore store) {
  Ref info = Ref::checked(PyDict_New());
  set_item(info.get(), "borrowed", bool_object(store.is_borrowed()));
  set_item(info.get(), "address",
           to_python(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(store.data()))));
  set_item(info.get(), "length", to_python(store.length()));
  set_item(info.get(), "block_size", to_python(store.block_size()));
  set_item(info.get(), "read_only", bool_object(store.read_only()));
  set_item(info.get(), "data", bytes_at(store.data(), store.length()));
  set_item(info.get(), "padding",
           bytes_at(store.data() + store.length(), store.block_size() - store.length()));
  auto held = std::make_unique<BufferStore>(std::move(store));
  Ref capsule = Ref::checked(PyCapsule_New(held.get(), kStoreCapsule, &destroy_store_capsule));
  held.release();
  set_item(info.get(), "store", std::move(capsule));
  return info;
}

BufferView view_or_raise(PyObject* obj) {
  auto view = BufferView::acquire(obj);
  if (!view) throw_error(buffer_error(), "expected bytes, bytearray, or buffer-compatible object");
  return std::move(*view);
}

// The copy rule applied to an export of `obj` (the export is the owner).
Ref test_buffer_store(PyObject*, CallArgs call) {
  Args a("_test_buffer_store", call, {"obj", "copy", "what"}, 2, 1);
  CopyMode copy = copy_mode(a.opt<bool>(1));
  std::string what = a.given(2) ? a.get<std::string>(2) : std::string("buffer");
  return describe_store(borrow_or_copy_view(view_or_raise(a[0]), copy, what));
}

// The copy rule applied to `obj`'s memory with `obj` itself as the owner, as
// the interchange imports call it with an array object.
Ref test_borrow_foreign(PyObject*, CallArgs call) {
  Args a("_test_borrow_foreign", call, {"obj", "copy", "what"}, 2, 1);
  CopyMode copy = copy_mode(a.opt<bool>(1));
  std::string what = a.given(2) ? a.get<std::string>(2) : std::string("buffer");
  BufferView view = view_or_raise(a[0]);
  return describe_store(borrow_or_copy_foreign(view.data(), view.length(), Ref::borrow(a[0]),
                                               copy, what, view.read_only()));
}

// Releases a store now, on this thread or on a thread that does not hold
// the interpreter lock. Returns whether a reference now waits for the next
// entry from Python (the queue was drained on the way in).
Ref test_release_store(PyObject*, CallArgs call) {
  Args a("_test_release_store", call, {"store", "off_thread"}, 2, 1);
  BufferStore& store = store_from_capsule(a[0]);
  bool off_thread = a.given(1) && a.get<bool>(1);
  if (!off_thread) {
    store.release();
  } else {
    AllowThreads unlocked;
    std::thread([&store] { store.release(); }).join();
  }
  return bool_object(detail::g_have_deferred.load(std::memory_order_acquire));
}

// The value every hash slot hands the interpreter for a 64-bit digest.
Ref test_hash_value(PyObject*, CallArgs call) {
  Args a("_test_hash_value", call, {"digest"}, 1, 1);
  return to_python(static_cast<int64_t>(python_hash_value(a.get<uint64_t>(0))));
}

Ref test_aligned_block_size(PyObject*, CallArgs call) {
  Args a("_test_aligned_block_size", call, {"n"}, 1, 1);
  return to_python(aligned_block_size(a.get<uint64_t>(0)));
}

Ref test_parse_shape(PyObject*, CallArgs call) {
  Args a("_test_parse_shape", call, {"shape"}, 1, 1);
  return ints_to_list(parse_shape(a.get<ShapeItems>(0)));
}

// A layout payload of `tag` in a descriptor of `rank`, decoded by the core
// and handed to Python; every byte must be consumed.
Ref test_layout_from_payload(PyObject*, CallArgs call) {
  Args a("_test_layout_from_payload", call, {"tag", "rank", "payload"}, 3, 3);
  const auto tag = a.get<uint8_t>(0);
  const auto rank = a.get<uint32_t>(1);
  const auto payload = a.get<ByteString>(2);
  Cursor cursor(payload, payload.size());
  auto layout = TensorLayout::decode_payload(tag, rank, cursor, 0);
  if (!layout.ok()) throw_core_error(layout.error());
  if (cursor.position() != payload.size())
    throw_error(PyExc_ValueError, std::to_string(payload.size() - cursor.position()) +
                                      " payload bytes left over");
  return layout_to_object(*layout);
}

// The payload the core encodes for a layout object's value.
Ref test_layout_to_payload(PyObject*, CallArgs call) {
  Args a("_test_layout_to_payload", call, {"layout", "rank"}, 2, 2);
  const TensorLayout layout = layout_from_object(a[0]);
  const auto rank = a.get<uint32_t>(1);
  ByteWriter out;
  const Status status = TensorLayout::encode_payload(layout, rank, out);
  if (!status.ok()) throw_core_error(status.error());
  return to_python(out.take());
}

// What the tensor text form reads of the print option.
Ref test_sparse_display_is_content(PyObject*) { return bool_object(sparse_display_is_content()); }
// A BufferHandle over a row built from the arguments, unchecked, so tests
// can reach rows the constructors would refuse (an empty buffer, any sync
// mode on any device). The row's device kind and memory class are those of
// `row_device` (default: `device`); the handle reports `device` itself.
Ref test_buffer_handle(PyObject*, CallArgs call) {
  Args a("_test_buffer_handle", call,
         {"byte_size", "alignment", "sync_mode", "device", "row_device"}, 5, 4);
  BufferHandle row;
  row.byte_size = a.get<uint64_t>(0);
  row.alignment = a.get<uint32_t>(1);
  auto sync_mode = sync_mode_from_byte(a.get<uint8_t>(2));
  if (!sync_mode.ok()) throw_core_error(sync_mode.error());
  row.sync_mode = *sync_mode;
  a.get<DeviceValue>(3);  // must be a Device
  const DeviceValue row_device = a.present(4) ? a.get<DeviceValue>(4) : a.get<DeviceValue>(3);
  row.device = row_device.kind;
  row.memory_class = row_device.memory_class;
  return buffer_handle_object(row, Ref::borrow(a[3]));
}

// The crossing a tensor makes with a quantization argument and back.
Ref test_quantization_crossing(PyObject*, PyObject* obj) {
  return quantization_to_object(quantization_from_object(obj));
}

// fn(*args, **kwargs) with SIGINT caught by the interpreter's handler but
// not yet handled, as if Ctrl-C came just as the call began: no bytecode
// runs in between, so only the call's own asks of the signal handlers can
// take it (fn must be a callable of C code). What the call leaves untaken
// is handled once it returns and dropped, so the outcome says whether the
// call itself stopped: its KeyboardInterrupt, or what it returned or raised.
Ref test_call_with_sigint_pending(PyObject*, CallArgs call) {
  Args a("_test_call_with_sigint_pending", call, {"fn", "args", "kwargs"}, 3, 2);
  if (!PyTuple_Check(a[1])) throw_error(PyExc_TypeError, "args must be a tuple");
  PyObject* kwargs = a.present(2) ? a[2] : nullptr;
  if (std::raise(SIGINT) != 0) throw_error(PyExc_OSError, "raise(SIGINT) failed");
  Ref result = Ref::steal(PyObject_Call(a[0], a[1], kwargs));
  {
    PreservedError outcome;
    (void)PyErr_CheckSignals();
    PyErr_Clear();
  }
  if (!result) throw_error_already_set();
  return result;
}

// Until the next call: raises SIGINT on the saving thread when a save
// reaches the step `at` (see save_internal.h), once; None ends it.
Ref test_signal_at_save_step(PyObject*, CallArgs call) {
  Args a("_test_signal_at_save_step", call, {"at"}, 1, 1);
  if (a[0] == Py_None) {
    io::test_support::at_save_step({});
    return none();
  }
  io::test_support::at_save_step([at = from_python<std::string>(a[0]), done = false](std::string_view step) mutable {
    if (done || step != at) return;
    done = true;
    std::raise(SIGINT);
  });
  return none();
}

PyMethodDef g_hooks[] = {
    method<&test_signal_at_save_step>("_test_signal_at_save_step",
                                      "Raises SIGINT once when a save reaches a step; None ends it."),
    method<&test_call_with_sigint_pending>(
        "_test_call_with_sigint_pending",
        "Calls fn(*args, **kwargs) with SIGINT pending; drops what the call leaves untaken."),
    method<&raise_internal_fault>("_test_raise_internal_fault",
                                  "Throws a C++ exception inside a Python-called function."),
    method<&test_buffer_store>("_test_buffer_store",
                               "Borrows or copies an object's exported buffer by the copy rule."),
    method<&test_borrow_foreign>("_test_borrow_foreign",
                                 "Borrows or copies an object's memory, owned by the object."),
    method<&test_release_store>("_test_release_store", "Releases a store from _test_buffer_store."),
    method<&test_hash_value>("_test_hash_value", "A digest as the hash slots report it."),
    method<&test_aligned_block_size>("_test_aligned_block_size",
                                     "The owned block size for a buffer length."),
    method<&test_parse_shape>("_test_parse_shape", "Parses a shape; DYNAMIC comes back as 2**64-1."),
    method<&test_layout_from_payload>("_test_layout_from_payload",
                                      "Decodes a layout payload into a layout object."),
    method<&test_layout_to_payload>("_test_layout_to_payload",
                                    "Encodes a layout object's value into its payload."),
    method<&test_sparse_display_is_content>("_test_sparse_display_is_content",
                                            "Whether the print option reads \"content\"."),
    method<&test_buffer_handle>("_test_buffer_handle",
                                "A BufferHandle over an unchecked row built from the arguments."),
    method<&test_quantization_crossing>(
        "_test_quantization_crossing",
        "quantization_to_object(quantization_from_object(obj)): a new equal object."),
    kMethodEnd,
};

}  // namespace

void add_test_hooks(PyObject* module, PyMethodDef* hooks) {
  Ref module_name = Ref::checked(PyModule_GetNameObject(module));
  for (PyMethodDef* def = hooks; def->ml_name; ++def) {
    Ref fn = Ref::checked(PyCFunction_NewEx(def, module, module_name.get()));
    check_status(PyObject_SetAttrString(module, def->ml_name, fn.get()));
  }
}

void register_test_hooks(PyObject* module) {
  add_test_hooks(module, g_hooks);
  register_composite_test_hooks(module);
}

}  // namespace quilix::py
#endif
