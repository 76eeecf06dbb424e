#include "python/bind/bind.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

namespace quilix::py {

// ---------------------------------------------------------------------------
// Errors

void throw_error(PyObject* type, const std::string& message) {
  // The whole text, embedded NULs included (a quoted argument may carry one);
  // invalid UTF-8 is replaced rather than turned into a different error.
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                             "replace"));
  if (!text) throw_error_already_set();
  PyErr_SetObject(type, text.get());
  throw PyErrorSet{};
}

void add_note_to_current_error(const std::string& note) {
  // 3.11's limited API has no note function: call exc.add_note(). The error
  // must survive a failure of the note itself, so that one is discarded.
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (!type) return;
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb) PyException_SetTraceback(value, tb);
  if (value) {
    PyObject* r = PyObject_CallMethod(value, "add_note", "s", note.c_str());
    if (r)
      Py_DECREF(r);
    else
      PyErr_Clear();
  }
  PyErr_Restore(type, value, tb);
}

PyObject* internal_fault_type() {
  static PyObject* type = nullptr;
  if (!type) {
    type = PyErr_NewExceptionWithDoc(
        "quilix.InternalFault",
        "An internal fault of the extension: a broken invariant caught at the boundary of a "
        "call. It derives from BaseException so that `except Exception` does not hide it; "
        "please report it.",
        PyExc_BaseException, nullptr);
  }
  return type;
}

void set_internal_fault(const char* message) {
  PyObject* type = internal_fault_type();
  if (!type) return;  // creating the type failed and set its own error
  PyErr_SetString(type, message);
}

void raise_current_cpp_exception() {
  try {
    throw;
  } catch (const PyErrorSet&) {
    if (!PyErr_Occurred())
      set_internal_fault("an error was signalled without a Python exception");
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    set_internal_fault(e.what());
  } catch (...) {
    set_internal_fault("unknown internal fault");
  }
}

// ---------------------------------------------------------------------------
// References dropped from foreign code

namespace detail {
std::atomic<bool> g_have_deferred{false};
}  // namespace detail

namespace {
using detail::g_have_deferred;

std::mutex g_deferred_mutex;
std::vector<PyObject*> g_deferred;

void defer_release(PyObject* o) noexcept {
  try {
    std::lock_guard<std::mutex> lock(g_deferred_mutex);
    g_deferred.push_back(o);
    g_have_deferred.store(true, std::memory_order_release);
  } catch (...) {
    // No memory to queue it: leaking the object is the one outcome that
    // cannot free memory something still reads.
  }
}
}  // namespace

void release_anywhere(PyObject* o) noexcept {
  if (!o) return;
  // Shutdown. The limited API of 3.11 has no Py_IsFinalizing, but
  // Py_IsInitialized turns false at the moment finalisation begins (after
  // the atexit handlers, before any module is torn down), which is also the
  // moment from which a thread other than the finalising one that asks for
  // the lock is never let back in: 3.11 ends it inside PyGILState_Ensure,
  // later versions park it for good. From then on a reference is abandoned;
  // the process is ending and its memory with it, whereas asking for the
  // lock could end or stall the consumer's thread. Finalisation beginning
  // between this test and the PyGILState_Ensure below is a window that no
  // function of this API closes: a daemon thread caught in it is ended by
  // pthread_exit, which cannot unwind through the noexcept frames that lead
  // here, so the process aborts, as it does when such a thread is inside
  // PyTorch's own deleters or any other C++ frame that waits for the lock.
  if (!Py_IsInitialized()) return;
  // A thread the interpreter never saw has no thread state, and without one
  // it cannot hold the lock: every thread state is recorded for its thread
  // as the thread takes it up (the main thread's, the threading module's,
  // PyGILState_Ensure's own), so this test cannot mistake a thread that
  // holds the lock. Waiting for the lock on such a thread could stall on a
  // Python thread that itself waits for this one (a consumer's worker pool
  // joined with the lock held), so the drop waits for the next entry from
  // Python instead.
  if (!PyGILState_GetThisThreadState()) {
    defer_release(o);
    return;
  }
  // A Python thread. PyGILState_Ensure compares this thread's state with the
  // one that holds the lock, so it takes the lock only when this thread
  // does not hold it (PyTorch lets go of it before freeing a storage whose
  // deleter is ours) and puts things back as they were afterwards.
  const PyGILState_STATE state = PyGILState_Ensure();
  Py_DECREF(o);
  PyGILState_Release(state);
}

void detail::drain_deferred_releases_now() {
  std::vector<PyObject*> batch;
  {
    std::lock_guard<std::mutex> lock(g_deferred_mutex);
    batch.swap(g_deferred);
    g_have_deferred.store(false, std::memory_order_release);
  }
  for (PyObject* o : batch) Py_DECREF(o);
}

// ---------------------------------------------------------------------------
// Types

PyTypeObject* TypeCell::get() {
  if (!type_) {
    PyObject* made = nullptr;
    if (base_) {
      PyTypeObject* base = base_();
      Ref bases = Ref::checked(PyTuple_Pack(1, reinterpret_cast<PyObject*>(base)));
      made = PyType_FromSpecWithBases(spec_, bases.get());
    } else {
      made = PyType_FromSpec(spec_);
    }
    if (!made) {
      PyErr_Clear();
      throw std::runtime_error(std::string("failed to create the type object of ") + spec_->name);
    }
    // Creation can run a garbage collection, which can switch threads; if
    // another thread filled the cell meanwhile, every caller keeps seeing
    // that first type.
    if (type_)
      Py_DECREF(made);
    else
      type_ = made;  // kept for the life of the process
  }
  return reinterpret_cast<PyTypeObject*>(type_);
}

// ---------------------------------------------------------------------------
// Arguments

void Args::start(std::initializer_list<const char*> names, Py_ssize_t npos,
                 size_t max_positional) {
  if (count_ > kMaxParameters || max_positional > count_)
    throw std::logic_error(std::string(function_) + "() declares more parameters than Args holds");
  std::copy(names.begin(), names.end(), names_.begin());
  std::fill_n(values_.begin(), count_, nullptr);
  if (static_cast<size_t>(npos) > max_positional) {
    throw_error(PyExc_TypeError, std::string(function_) + "() takes at most " +
                                     std::to_string(max_positional) + " positional argument" +
                                     (max_positional == 1 ? "" : "s") + " (" +
                                     std::to_string(npos) + " given)");
  }
}

void Args::keyword(PyObject* key, PyObject* value) {
  if (!PyUnicode_Check(key))
    throw_error(PyExc_TypeError, std::string(function_) + "() keywords must be strings");
  Py_ssize_t len = 0;
  const char* k = PyUnicode_AsUTF8AndSize(key, &len);
  if (!k) {
    // A name UTF-8 cannot carry (a lone surrogate) matches no parameter.
    PyErr_Clear();
    throw_error(PyExc_TypeError, std::string(function_) + "() got an unexpected keyword argument '" +
                                     message_text(key) + "'");
  }
  std::string_view kv(k, static_cast<size_t>(len));
  size_t found = count_;
  for (size_t j = 0; j < count_; ++j)
    if (kv == names_[j]) found = j;
  if (found == count_)
    throw_error(PyExc_TypeError, std::string(function_) + "() got an unexpected keyword argument '" +
                                     std::string(kv) + "'");
  if (values_[found])
    throw_error(PyExc_TypeError, std::string(function_) + "() got multiple values for argument '" +
                                     names_[found] + "'");
  values_[found] = value;
}

void Args::finish(size_t required) const {
  for (size_t j = 0; j < required; ++j)
    if (!values_[j])
      throw_error(PyExc_TypeError,
                  std::string(function_) + "() missing required argument '" + names_[j] + "'");
}

void Args::keywords(CallArgs call) {
  const Py_ssize_t nkw = PyTuple_Size(call.kwnames);
  if (nkw < 0) throw_error_already_set();
  for (Py_ssize_t i = 0; i < nkw; ++i)
    keyword(PyTuple_GetItem(call.kwnames, i), call.args[call.nargs + i]);
}

Args::Args(const char* function, PyObject* args, PyObject* kwargs,
           std::initializer_list<const char*> names, size_t max_positional, size_t required)
    : count_(names.size()), function_(function) {
  Py_ssize_t npos = args ? PyTuple_Size(args) : 0;
  if (npos < 0) throw_error_already_set();
  start(names, npos, max_positional);
  for (Py_ssize_t i = 0; i < npos; ++i) values_[static_cast<size_t>(i)] = PyTuple_GetItem(args, i);
  if (kwargs) {
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) keyword(key, value);
  }
  finish(required);
}

std::string type_name(PyObject* o) {
  Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__name__"));
  if (!name) {
    PyErr_Clear();
    return "object";
  }
  const char* s = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
  if (!s) {
    PyErr_Clear();
    return "object";
  }
  return s;
}

void throw_cannot_convert(PyObject* o, const char* target) {
  throw_error(PyExc_TypeError,
              "'" + type_name(o) + "' object cannot be converted to '" + target + "'");
}

std::string message_text(PyObject* str) {
  Ref utf8 = Ref::checked(PyUnicode_AsEncodedString(str, "utf-8", "backslashreplace"));
  char* data = nullptr;
  Py_ssize_t len = 0;
  if (PyBytes_AsStringAndSize(utf8.get(), &data, &len) < 0) throw_error_already_set();
  return std::string(data, static_cast<size_t>(len));
}

namespace {

// Exact int or anything with __index__, but never bool? Python treats bool as
// int; conversions accept it like CPython's own argument parsing does.
Ref as_index(PyObject* o) {
  if (PyLong_Check(o)) return Ref::borrow(o);
  if (PyFloat_Check(o) || PyUnicode_Check(o) || PyBytes_Check(o) || o == Py_None)
    throw_error(PyExc_TypeError, "'" + type_name(o) + "' object cannot be interpreted as an integer");
  return Ref::checked(PyNumber_Index(o));
}

template <class T>
T to_integer(PyObject* o) {
  Ref v = as_index(o);
  if constexpr (std::is_signed_v<T>) {
    long long x = PyLong_AsLongLong(v.get());
    if (x == -1 && PyErr_Occurred()) throw_error_already_set();
    if (x < static_cast<long long>(std::numeric_limits<T>::min()) ||
        x > static_cast<long long>(std::numeric_limits<T>::max()))
      throw_error(PyExc_OverflowError, "int " + std::to_string(x) + " out of range for a " +
                                           std::to_string(sizeof(T) * 8) + "-bit signed integer");
    return static_cast<T>(x);
  } else {
    Ref zero = Ref::checked(PyLong_FromLong(0));
    int negative = PyObject_RichCompareBool(v.get(), zero.get(), Py_LT);
    if (negative < 0) throw_error_already_set();
    if (negative) throw_error(PyExc_OverflowError, "can't convert negative int to unsigned");
    unsigned long long x = PyLong_AsUnsignedLongLong(v.get());
    if (x == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_error_already_set();
    if (x > static_cast<unsigned long long>(std::numeric_limits<T>::max()))
      throw_error(PyExc_OverflowError, "int " + std::to_string(x) + " out of range for a " +
                                           std::to_string(sizeof(T) * 8) + "-bit unsigned integer");
    return static_cast<T>(x);
  }
}

bool is_numpy_bool(PyObject* o) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(o));
  Ref module = Ref::steal(PyObject_GetAttrString(type, "__module__"));
  if (!module) {
    PyErr_Clear();
    return false;
  }
  const char* m = PyUnicode_Check(module.get()) ? PyUnicode_AsUTF8AndSize(module.get(), nullptr) : nullptr;
  if (!m || std::string_view(m) != "numpy") {
    PyErr_Clear();
    return false;
  }
  std::string n = type_name(o);
  return n == "bool" || n == "bool_";
}

// The items of a sequence of ints (not str, bytes or bytearray), each
// converted by `convert`.
template <class T, class Convert>
std::vector<T> int_sequence(PyObject* o, Convert convert) {
  if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o))
    throw_error(PyExc_TypeError, "'" + type_name(o) + "' object cannot be converted to a sequence of ints");
  return sequence_items<T>(o, convert);
}

template <class T>
std::vector<T> to_int_list(PyObject* o) {
  return int_sequence<T>(o, &to_integer<T>);
}

}  // namespace

#define QLX_INT_CONVERSION(T) \
  template <>                 \
  T from_python<T>(PyObject * o) { return to_integer<T>(o); }
QLX_INT_CONVERSION(uint8_t)
QLX_INT_CONVERSION(uint16_t)
QLX_INT_CONVERSION(uint32_t)
QLX_INT_CONVERSION(uint64_t)
QLX_INT_CONVERSION(int8_t)
QLX_INT_CONVERSION(int16_t)
QLX_INT_CONVERSION(int32_t)
QLX_INT_CONVERSION(int64_t)
#undef QLX_INT_CONVERSION

template <>
bool from_python<bool>(PyObject* o) {
  if (o == Py_True) return true;
  if (o == Py_False) return false;
  if (is_numpy_bool(o)) {
    int r = PyObject_IsTrue(o);
    if (r < 0) throw_error_already_set();
    return r != 0;
  }
  throw_cannot_convert(o, "bool");
}

template <>
double from_python<double>(PyObject* o) {
  double d = PyFloat_AsDouble(o);
  if (d == -1.0 && PyErr_Occurred()) throw_error_already_set();
  return d;
}

template <>
std::string from_python<std::string>(PyObject* o) {
  if (!PyUnicode_Check(o))
    throw_cannot_convert(o, "str");
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &len);
  if (!s) throw_error_already_set();
  return std::string(s, static_cast<size_t>(len));
}

template <>
std::vector<uint64_t> from_python<std::vector<uint64_t>>(PyObject* o) {
  return to_int_list<uint64_t>(o);
}
template <>
std::vector<int64_t> from_python<std::vector<int64_t>>(PyObject* o) {
  return to_int_list<int64_t>(o);
}
template <>
std::vector<uint32_t> from_python<std::vector<uint32_t>>(PyObject* o) {
  return to_int_list<uint32_t>(o);
}

// A shape: a sequence (not str/bytes) of None or signed 64-bit ints.
template <>
std::vector<std::optional<int64_t>> from_python<std::vector<std::optional<int64_t>>>(PyObject* o) {
  return int_sequence<std::optional<int64_t>>(o, [](PyObject* item) -> std::optional<int64_t> {
    if (item == Py_None) return std::nullopt;
    return to_integer<int64_t>(item);
  });
}

template <>
ByteString from_python<ByteString>(PyObject* o) {
  if (PyBytes_Check(o)) {
    char* data = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_AsStringAndSize(o, &data, &len) < 0) throw_error_already_set();
    return ByteString(reinterpret_cast<uint8_t*>(data), reinterpret_cast<uint8_t*>(data) + len);
  }
  if (PyByteArray_Check(o)) {
    Ref b = Ref::checked(PyBytes_FromObject(o));
    return from_python<ByteString>(b.get());
  }
  return to_int_list<uint8_t>(o);
}

// ---------------------------------------------------------------------------
// C++ -> Python

Ref to_python(uint64_t v) { return Ref::checked(PyLong_FromUnsignedLongLong(v)); }
Ref to_python(int64_t v) { return Ref::checked(PyLong_FromLongLong(v)); }
Ref to_python(unsigned v) { return Ref::checked(PyLong_FromUnsignedLong(v)); }
Ref to_python(int v) { return Ref::checked(PyLong_FromLong(v)); }
Ref to_python(bool v) { return bool_object(v); }
Ref to_python(double v) { return Ref::checked(PyFloat_FromDouble(v)); }
Ref to_python(std::string_view v) {
  return Ref::checked(PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size())));
}
Ref to_python(const ByteString& v) {
  return Ref::checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data()),
                                                static_cast<Py_ssize_t>(v.size())));
}
Ref none() { return Ref::borrow(Py_None); }
Ref bool_object(bool v) { return Ref::borrow(v ? Py_True : Py_False); }

Ref extents_to_tuple(const std::vector<uint64_t>& dims, bool dynamic_as_none) {
  return tuple_from(dims.size(), [&](size_t i) {
    return (dynamic_as_none && dims[i] == ~uint64_t{0}) ? none() : to_python(dims[i]);
  });
}

template <class V>
static Ref list_of(const V& v) {
  return list_from(v.size(), [&](size_t i) { return to_python(v[i]); });
}
Ref ints_to_list(const std::vector<uint64_t>& v) { return list_of(v); }
Ref ints_to_list(const std::vector<int64_t>& v) { return list_of(v); }

// ---------------------------------------------------------------------------
// Modules

void add_to_module(PyObject* module, const char* name, Ref value) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error_already_set();
    PyErr_Clear();
    all = Ref::checked(PyList_New(0));
    check_status(PyObject_SetAttrString(module, "__all__", all.get()));
  } else if (!PyList_Check(all.get())) {
    throw_error(PyExc_TypeError, "__all__ of the module is not a list");
  }
  Ref key = to_python(name);
  if (PyList_Append(all.get(), key.get()) < 0) {
    PyErr_Clear();
    throw std::runtime_error(std::string("could not append '") + name + "' to __all__");
  }
  check_status(PyObject_SetAttrString(module, name, value.get()));
}

void add_type(PyObject* module, PyTypeObject* type) {
  Ref name = Ref::checked(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__"));
  std::string n = from_python<std::string>(name.get());
  add_to_module(module, n.c_str(), Ref::borrow(reinterpret_cast<PyObject*>(type)));
}

void add_submodule(PyObject* module, const char* name, Ref submodule) {
  std::string qualified = from_python<std::string>(Ref::checked(PyModule_GetNameObject(module)).get());
  qualified += '.';
  qualified += name;
  Ref sys = Ref::checked(PyImport_ImportModule("sys"));
  Ref modules = Ref::checked(PyObject_GetAttrString(sys.get(), "modules"));
  check_status(PyObject_SetItem(modules.get(), to_python(qualified).get(), submodule.get()));
  add_to_module(module, name, std::move(submodule));
}

void add_function(PyObject* module, PyMethodDef* def) {
  Ref module_name = Ref::checked(PyModule_GetNameObject(module));
  Ref fn = Ref::checked(PyCFunction_NewEx(def, module, module_name.get()));
  add_to_module(module, def->ml_name, std::move(fn));
}

Ref not_equal_through_eq(PyObject* self, PyObject* other) {
  Ref eq = Ref::checked(PyObject_RichCompare(self, other, Py_EQ));
  const int truth = PyObject_IsTrue(eq.get());
  if (truth < 0) throw_error_already_set();
  return bool_object(truth == 0);
}

Py_hash_t unhashable_hash(PyObject* self) {
  PyErr_SetString(PyExc_TypeError, ("unhashable type: '" + type_name(self) + "'").c_str());
  return -1;
}

// ---------------------------------------------------------------------------
// Borrow flags and thread binding

BorrowFlag::Shared::Shared(BorrowFlag& f) : flag_(f) {
  if (flag_.state_ < 0) throw_error(PyExc_RuntimeError, "Already mutably borrowed");
  ++flag_.state_;
}

BorrowFlag::Exclusive::Exclusive(BorrowFlag& f) : flag_(f) {
  if (flag_.state_ != 0) throw_error(PyExc_RuntimeError, "Already borrowed");
  flag_.state_ = -1;
}

ThreadBound::ThreadBound() : owner_(PyThread_get_thread_ident()) {}

bool ThreadBound::on_owner_thread() const { return PyThread_get_thread_ident() == owner_; }

void ThreadBound::check(const char* class_name) const {
  if (on_owner_thread()) return;
  set_internal_fault((std::string(class_name) + " is unsendable, but sent to another thread").c_str());
  throw_error_already_set();
}

}  // namespace quilix::py
