// The binding layer: a thin layer of our own over CPython's limited API that
// every class and function of the module is built with.
//
// Conventions used throughout src/python:
//  - Code inside the module may throw PyErrorSet (a Python error is already
//    set) and nothing else on purpose. Every entry from Python goes through
//    guarded(), which turns PyErrorSet into a NULL return, MemoryError for
//    std::bad_alloc, and any other C++ exception into the internal-fault
//    exception (derived from BaseException), so no C++ exception ever reaches
//    the interpreter.
//  - Owned references are Ref; no bare Py_DECREF in class code.
//  - A class is a PyBox<T>: the object header followed by a C++ value T built
//    in place. Type objects come from PyType_FromSpec and live in a TypeCell.
//
// Adding a class: see dtype.cpp for one complete example with a getter, a
// method, rich comparison and hashing.
#pragma once

#ifndef Py_LIMITED_API
#error "the extension is built against the limited API only"
#endif

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/flat_release.h"

namespace quilix::py {

// ---------------------------------------------------------------------------
// Errors

// Thrown inside the binding code when a Python exception is already set.
struct PyErrorSet {};

[[noreturn]] inline void throw_error_already_set() { throw PyErrorSet{}; }
// Sets `type` with `message` and throws PyErrorSet.
[[noreturn]] void throw_error(PyObject* type, const std::string& message);
// Returns `o` or throws if it is NULL (an error is then set).
inline PyObject* check(PyObject* o) {
  if (!o) throw_error_already_set();
  return o;
}
inline void check_status(int rc) {
  if (rc < 0) throw_error_already_set();
}
// Adds a note (exception.add_note) to the exception currently set.
void add_note_to_current_error(const std::string& note);

// The binding layer's own exception for internal faults (BaseException).
PyObject* internal_fault_type();
void set_internal_fault(const char* message);

// ---------------------------------------------------------------------------
// Owning reference

class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* o) { return Ref(o); }
  static Ref borrow(PyObject* o) {
    Py_XINCREF(o);
    return Ref(o);
  }
  // Steals `o`; throws PyErrorSet when `o` is NULL.
  static Ref checked(PyObject* o) { return Ref(check(o)); }

  Ref(const Ref& other) : p_(other.p_) { Py_XINCREF(p_); }
  Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  Ref& operator=(Ref other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  PyObject* release() {
    PyObject* o = p_;
    p_ = nullptr;
    return o;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* o) : p_(o) {}
  PyObject* p_ = nullptr;
};

// ---------------------------------------------------------------------------
// References dropped from foreign code

// Drops a strong reference from any thread in any state: holding the
// interpreter lock, a Python thread that released it (PyTorch frees a
// storage that way, inside a deallocation we started), a thread the
// interpreter never saw, or during shutdown. The lock's state is asked of the
// interpreter, never kept here: foreign code changes it behind our back.
// Where the reference cannot be dropped at once it is queued and dropped at
// the next entry from Python; after shutdown has begun it is abandoned.
void release_anywhere(PyObject* o) noexcept;

namespace detail {
extern std::atomic<bool> g_have_deferred;
void drain_deferred_releases_now();
}  // namespace detail

// Drops the references queued by release_anywhere; needs the lock. Inline,
// as every entry from Python runs it and almost always finds nothing.
inline void drain_deferred_releases() {
  if (detail::g_have_deferred.load(std::memory_order_acquire)) detail::drain_deferred_releases_now();
}

// Keeps whatever exception is in flight out of destructor code and puts it
// back afterwards, whatever that code set or cleared: objects are released
// while errors propagate, and the interpreter expects to find its error
// where it left it.
class PreservedError {
 public:
  PreservedError() { PyErr_Fetch(&type_, &value_, &traceback_); }
  // Restoring replaces whatever the code in between left set.
  ~PreservedError() { PyErr_Restore(type_, value_, traceback_); }
  PreservedError(const PreservedError&) = delete;
  PreservedError& operator=(const PreservedError&) = delete;

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

// Releases the interpreter lock for its scope and takes it back on every path.
class AllowThreads {
 public:
  AllowThreads() : state_(PyEval_SaveThread()) {}
  ~AllowThreads() { PyEval_RestoreThread(state_); }
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;

 private:
  PyThreadState* state_;
};

// ---------------------------------------------------------------------------
// The boundary

template <class R>
struct GuardFailure;
template <>
struct GuardFailure<PyObject*> {
  static PyObject* value() { return nullptr; }
};
template <>
struct GuardFailure<int> {
  static int value() { return -1; }
};
template <>
struct GuardFailure<Py_hash_t> {
  static Py_hash_t value() { return -1; }
};

void raise_current_cpp_exception();  // call only inside a catch block

// Runs `f` as one entry from Python. `f` returns Ref, PyObject*, int or
// Py_hash_t; failures return NULL / -1 with a Python error set.
template <class F>
auto guarded(F&& f) noexcept {
  using R0 = decltype(f());
  using R = std::conditional_t<std::is_same_v<R0, Ref>, PyObject*, R0>;
  drain_deferred_releases();
  try {
    if constexpr (std::is_same_v<R0, Ref>) {
      Ref r = f();
      if (!r && !PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "binding returned no value and set no error");
      return r.release();
    } else {
      return f();
    }
  } catch (...) {
    raise_current_cpp_exception();
    return GuardFailure<R>::value();
  }
}

// Walks that follow nested objects (composites within composites) go
// through the interpreter's recursion guard, so an absurdly deep nesting
// ends in RecursionError rather than a stack overflow.
class RecursionGuard {
 public:
  explicit RecursionGuard(const char* where) {
    if (Py_EnterRecursiveCall(where) != 0) throw_error_already_set();
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// ---------------------------------------------------------------------------
// Objects: PyBox<T> is the object header followed by a C++ value.

template <class T>
struct PyBox {
  PyObject_HEAD T value;
};

template <class T>
T& unbox(PyObject* o) {
  return reinterpret_cast<PyBox<T>*>(o)->value;
}

namespace detail {
// Runs build(storage) to construct T in the new object `obj` of `type`.
template <class T, class Build>
Ref box_fill(PyTypeObject* type, Ref obj, Build&& build) {
  auto* box = reinterpret_cast<PyBox<T>*>(obj.get());
  try {
    build(static_cast<void*>(&box->value));
  } catch (...) {
    // The value never existed: free the raw object without running ~T.
    PyObject* raw = obj.release();
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(raw);
    Py_DECREF(reinterpret_cast<PyObject*>(type));
    throw;
  }
  return obj;
}

// The memory of an object of a final class outside garbage collection, its
// header set. The generic allocator zeroes the whole object first, only for
// the value's constructor to overwrite it: a measurable part of making an
// object with a large value (a Descriptor), which callers may make by the
// thousand.
inline Ref alloc_final(PyTypeObject* type, size_t size) {
  assert(!(PyType_GetFlags(type) & (Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE)));
  void* raw = PyObject_Malloc(size);
  if (!raw) {
    PyErr_NoMemory();
    throw_error_already_set();
  }
  // PyObject_Init takes the reference an instance of a heap type holds to it.
  return Ref::steal(PyObject_Init(static_cast<PyObject*>(raw), type));
}
}  // namespace detail

// Allocates an object of `type` (a PyBox<T> class) holding T built from args.
template <class T, class... A>
Ref box_new(PyTypeObject* type, A&&... args) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  return detail::box_fill<T>(type, Ref::checked(alloc(type, 0)),
                             [&](void* at) { new (at) T(std::forward<A>(args)...); });
}

// box_new for a class that cannot be subclassed, takes no part in garbage
// collection and whose spec gives sizeof(PyBox<T>) as its size.
template <class T, class... A>
Ref box_new_final(PyTypeObject* type, A&&... args) {
  return detail::box_fill<T>(type, detail::alloc_final(type, sizeof(PyBox<T>)),
                             [&](void* at) { new (at) T(std::forward<A>(args)...); });
}

// box_new_final holding the T that make() returns, built in the object
// itself (guaranteed copy elision) rather than built elsewhere and moved in.
template <class T, class F>
Ref box_make_final(PyTypeObject* type, F&& make) {
  return detail::box_fill<T>(type, detail::alloc_final(type, sizeof(PyBox<T>)),
                             [&](void* at) { new (at) T(make()); });
}

// Destroys the value and frees the object. Every deallocator ends here,
// those of classes that release their contents in their own way too.
template <class T>
void box_destroy(PyObject* o) {
  PyTypeObject* type = Py_TYPE(o);
  unbox<T>(o).~T();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(o);
  Py_DECREF(reinterpret_cast<PyObject*>(type));  // heap types own a reference
}

template <class T>
void box_dealloc(PyObject* o) {
  box_destroy<T>(o);
}

// Classes whose value holds Python references take part in cyclic garbage
// collection: their PyType_Spec adds Py_TPFLAGS_HAVE_GC and uses
// slot_gc_dealloc<T>() (slot_flat_gc_dealloc<T>() when values nest) and
// slot_traverse<T>(), and T provides
//   int traverse(visitproc visit, void* arg) const   (Py_VISIT each reference)
// A value whose references can change after construction also has
//   void clear()                                     (drops them)
// and its spec uses slot_clear<T>(). An immutable value (a Tensor, a
// Composite) has none, as a tuple has none: a cycle through it was closed
// by something changed later, whose own clear breaks it.
template <class T>
void box_gc_dealloc(PyObject* o) {
  // Untracked first, so that a collection started by a finalizer run below
  // never traverses a half-destroyed value.
  PyObject_GC_UnTrack(o);
  box_destroy<T>(o);
}

// For classes whose values nest (a Composite of Composites, a view of a
// view): the value is destroyed through release_flat, so releasing a
// chain of any length takes the stack of one link.
template <class T>
void box_flat_gc_dealloc(PyObject* o) {
  PyObject_GC_UnTrack(o);
  release_flat([](void* p) { box_destroy<T>(static_cast<PyObject*>(p)); }, o);
}

template <class T>
int box_traverse(PyObject* o, visitproc visit, void* arg) {
  // An instance of a heap type owns a reference to its type.
  Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(o)));
  return unbox<T>(o).traverse(visit, arg);
}

template <class T>
int box_clear(PyObject* o) {
  unbox<T>(o).clear();
  return 0;
}

// True when `o` is an instance of `type` or a subclass.
inline bool is_instance(PyObject* o, PyTypeObject* type) {
  return PyObject_TypeCheck(o, type);
}

// A copy of the value `o` holds when it is an instance of `type` (a PyBox<T>
// class) or a subclass; nullopt for any other object.
template <class T>
std::optional<T> unbox_if(PyObject* o, PyTypeObject* type) {
  if (!is_instance(o, type)) return std::nullopt;
  return unbox<T>(o);
}

// One process-wide type object, created from its spec on first use, with the
// interpreter lock held; the first type stored is the one every caller sees.
class TypeCell {
 public:
  explicit TypeCell(PyType_Spec* spec, PyTypeObject* (*base)() = nullptr)
      : spec_(spec), base_(base) {}
  PyTypeObject* get();

 private:
  PyType_Spec* spec_;
  PyTypeObject* (*base_)();
  PyObject* type_ = nullptr;
};

// ---------------------------------------------------------------------------
// Methods, getters and slots from plain C++ functions.
//
//   Ref f(S* self)                                   METH_NOARGS
//   Ref f(S* self, PyObject* arg)                    METH_O
//   Ref f(S* self, CallArgs call)                    METH_FASTCALL | METH_KEYWORDS
// S is PyObject or any PyBox<T>; for module functions self is the module, for
// METH_CLASS the class and for METH_STATIC NULL. Every method or function
// with named parameters takes CallArgs and reads it with Args:
//
//   Ref buffer_size_bytes(PyObject*, CallArgs call) {
//     Args a("buffer_size_bytes", call, {"dtype", "count"}, 2, 2);
//     ...
//   }
//   PyMethodDef def = method<&buffer_size_bytes>("buffer_size_bytes", "...");
//
// The interpreter hands such a call its argument vector as it stands, so a
// call builds no tuple and no dict. Constructors are the exception: tp_new
// receives a tuple and a dict, read by Args' other constructor.

// The arguments of one call: `nargs` positional values in `args`, followed by
// the values of the keywords named in `kwnames` (a tuple of str, NULL when
// none were given), in the same order. All borrowed, valid for the call.
struct CallArgs {
  PyObject* const* args;
  Py_ssize_t nargs;
  PyObject* kwnames;
};

// A hash as the interpreter receives it: the 64 bits read as signed, except
// that -1, its error value, is reported as -2. Every hash slot goes through
// this, so the classes' own hash functions return plain digests.
constexpr Py_hash_t python_hash_value(uint64_t digest) {
  const auto h = static_cast<Py_hash_t>(digest);
  return h == -1 ? -2 : h;
}

namespace detail {
template <class... A>
struct first_of {
  using type = void;
};
template <class H, class... T>
struct first_of<H, T...> {
  using type = H;
};
template <class F>
struct fn_traits;
template <class R, class S, class... A>
struct fn_traits<R (*)(S*, A...)> {
  using self = S;
  static constexpr size_t arity = sizeof...(A);
  // The one parameter after self, when there is exactly one.
  using first = typename first_of<A...>::type;
};

template <auto F>
PyObject* call_noargs(PyObject* self, PyObject*) {
  using S = typename fn_traits<decltype(F)>::self;
  return guarded([&] { return F(reinterpret_cast<S*>(self)); });
}
template <auto F>
PyObject* call_o(PyObject* self, PyObject* arg) {
  using S = typename fn_traits<decltype(F)>::self;
  return guarded([&] { return F(reinterpret_cast<S*>(self), arg); });
}
template <auto F>
PyObject* call_fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  using S = typename fn_traits<decltype(F)>::self;
  return guarded([&] { return F(reinterpret_cast<S*>(self), CallArgs{args, nargs, kwnames}); });
}
template <auto F>
PyObject* call_getter(PyObject* self, void*) {
  using S = typename fn_traits<decltype(F)>::self;
  return guarded([&] { return F(reinterpret_cast<S*>(self)); });
}
template <auto F>
PyObject* call_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
  return guarded([&] { return F(type, args, kw); });
}
template <auto F>
PyObject* call_unary(PyObject* self) {
  using S = typename fn_traits<decltype(F)>::self;
  return guarded([&] { return F(reinterpret_cast<S*>(self)); });
}
template <auto F>
Py_hash_t call_hash(PyObject* self) {
  using S = typename fn_traits<decltype(F)>::self;
  return guarded([&]() -> Py_hash_t { return python_hash_value(F(reinterpret_cast<S*>(self))); });
}
template <auto F>
PyObject* call_richcompare(PyObject* self, PyObject* other, int op) {
  using S = typename fn_traits<decltype(F)>::self;
  return guarded([&] { return F(reinterpret_cast<S*>(self), other, op); });
}

// Function pointers of different signatures pass through the C tables as
// PyCFunction; going through void(*)() keeps the cast well-defined for the
// compiler's cast-function-type check.
template <class Fn>
PyCFunction as_cfunction(Fn fn) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}
}  // namespace detail

template <auto F>
PyMethodDef method(const char* name, const char* doc, int extra_flags = 0) {
  using traits = detail::fn_traits<decltype(F)>;
  static_assert(traits::arity <= 1,
                "a method takes (self), (self, PyObject* arg) or (self, CallArgs call); read "
                "named parameters from CallArgs with Args");
  if constexpr (traits::arity == 0) {
    return {name, detail::as_cfunction(&detail::call_noargs<F>), METH_NOARGS | extra_flags, doc};
  } else if constexpr (std::is_same_v<typename traits::first, CallArgs>) {
    return {name, detail::as_cfunction(&detail::call_fast<F>),
            METH_FASTCALL | METH_KEYWORDS | extra_flags, doc};
  } else {
    static_assert(std::is_same_v<typename traits::first, PyObject*>, "unsupported method signature");
    return {name, detail::as_cfunction(&detail::call_o<F>), METH_O | extra_flags, doc};
  }
}

template <auto F>
PyGetSetDef getter(const char* name, const char* doc) {
  return {name, &detail::call_getter<F>, nullptr, doc, nullptr};
}

// Slot helpers: {Py_tp_new, slot_new<f>()} and so on.
template <auto F>
void* slot_new() {
  return reinterpret_cast<void*>(&detail::call_new<F>);
}
template <auto F>
void* slot_unary() {  // tp_repr, tp_str, tp_iter, tp_iternext
  return reinterpret_cast<void*>(&detail::call_unary<F>);
}
template <auto F>
void* slot_hash() {
  return reinterpret_cast<void*>(&detail::call_hash<F>);
}
template <auto F>
void* slot_richcompare() {
  return reinterpret_cast<void*>(&detail::call_richcompare<F>);
}
template <class T>
void* slot_dealloc() {
  return reinterpret_cast<void*>(&box_dealloc<T>);
}
template <class T>
void* slot_gc_dealloc() {
  return reinterpret_cast<void*>(&box_gc_dealloc<T>);
}
template <class T>
void* slot_flat_gc_dealloc() {
  return reinterpret_cast<void*>(&box_flat_gc_dealloc<T>);
}
template <class T>
void* slot_traverse() {
  return reinterpret_cast<void*>(&box_traverse<T>);
}
template <class T>
void* slot_clear() {
  return reinterpret_cast<void*>(&box_clear<T>);
}
// The rows that end getter and method tables.
inline constexpr PyGetSetDef kGetterEnd = {nullptr, nullptr, nullptr, nullptr, nullptr};
inline constexpr PyMethodDef kMethodEnd = {nullptr, nullptr, 0, nullptr};

// The flags of a value class: immutable and final.
inline constexpr unsigned long kValueClassFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;

// For classes with equality and no hash: hash() raises TypeError
// "unhashable type: 'X'" with the class's own name. The interpreter's stock
// refusal would print the full type name, which for our classes carries the
// "builtins." prefix.
Py_hash_t unhashable_hash(PyObject* self);
inline void* slot_unhashable() { return reinterpret_cast<void*>(&unhashable_hash); }

// Equality helper for value classes: compares with `eq` when `other` has the
// same type, answers False/True for ==/!= otherwise, refuses ordering.
template <class T, class Eq>
Ref compare_values(PyObject* self, PyObject* other, int op, PyTypeObject* type, Eq eq) {
  if (op != Py_EQ && op != Py_NE) return Ref::borrow(Py_NotImplemented);
  bool equal = is_instance(other, type) && eq(unbox<T>(self), unbox<T>(other));
  return Ref::borrow((equal == (op == Py_EQ)) ? Py_True : Py_False);
}

// Equality helper for value classes whose ordering is an explicit error:
// when `other` is not of `type` every operator gives NotImplemented (so ==
// falls back to identity and ordering to Python's TypeError); between two
// objects of the class, == and != use `eq`, and ordering raises
// NotImplementedError "<class_name> does not support ordering".
template <class T, class Eq>
Ref compare_values_unordered(PyObject* self, PyObject* other, int op, PyTypeObject* type,
                             const char* class_name, Eq eq) {
  if (!is_instance(other, type)) return Ref::borrow(Py_NotImplemented);
  if (op != Py_EQ && op != Py_NE)
    throw_error(PyExc_NotImplementedError, std::string(class_name) + " does not support ordering");
  bool equal = eq(unbox<T>(self), unbox<T>(other));
  return Ref::borrow((equal == (op == Py_EQ)) ? Py_True : Py_False);
}

// The negation of self == other, asked through the interpreter's full
// dispatch, so that a reflected __eq__ of the other operand is honoured
// exactly as `==` would honour it.
Ref not_equal_through_eq(PyObject* self, PyObject* other);

// Equality helper for classes whose != must agree with == whatever the other
// operand: == answers `equal()` (called for == only), != is
// not_equal_through_eq, ordering gives NotImplemented (the interpreter
// refuses it).
template <class Eq>
Ref compare_equality(PyObject* self, PyObject* other, int op, Eq equal) {
  if (op == Py_EQ) return Ref::borrow(equal() ? Py_True : Py_False);
  if (op == Py_NE) return not_equal_through_eq(self, other);
  return Ref::borrow(Py_NotImplemented);
}

// ---------------------------------------------------------------------------
// Argument parsing

// Reads a call's arguments against a list of parameter names. The first
// `max_positional` may come by position (the rest are keyword-only); the
// first `required` must be given. A failed conversion through get()/opt()
// raises the conversion's own exception with the note "argument '<name>'".
// Methods and functions pass their CallArgs; constructors (tp_new) pass the
// tuple and dict the interpreter built. Both forms refuse the same calls with
// the same messages.
class Args {
 public:
  Args(const char* function, CallArgs call, std::initializer_list<const char*> names,
       size_t max_positional, size_t required);
  Args(const char* function, PyObject* args, PyObject* kwargs,
       std::initializer_list<const char*> names, size_t max_positional, size_t required);

  // Borrowed; NULL when the argument was not given.
  PyObject* operator[](size_t i) const { return values_[i]; }
  bool given(size_t i) const { return values_[i] != nullptr; }
  // Given and not None.
  bool present(size_t i) const { return values_[i] && values_[i] != Py_None; }
  const char* name(size_t i) const { return names_[i]; }

  template <class T>
  T get(size_t i) const;
  // Absent or None gives nullopt.
  template <class T>
  std::optional<T> opt(size_t i) const {
    if (!present(i)) return std::nullopt;
    return get<T>(i);
  }

 private:
  // Fixed storage: parsing runs on every call, and two heap blocks per call
  // cost more than many cheap calls themselves. Only the first count_
  // entries are set (clearing all of them is a measurable part of a call).
  static constexpr size_t kMaxParameters = 16;
  std::array<PyObject*, kMaxParameters> values_;
  std::array<const char*, kMaxParameters> names_;
  size_t count_;
  const char* function_;

  void start(std::initializer_list<const char*> names, Py_ssize_t npos, size_t max_positional);
  void keyword(PyObject* key, PyObject* value);
  void keywords(CallArgs call);
  void finish(size_t required) const;
};

// Inline, so that where it is called, with the names known, a call that
// passes only what it may by position costs a few stores; every refusal
// goes through the same out-of-line checks as the tuple form.
inline Args::Args(const char* function, CallArgs call, std::initializer_list<const char*> names,
                  size_t max_positional, size_t required)
    : count_(names.size()), function_(function) {
  const size_t npos = static_cast<size_t>(call.nargs);
  if (count_ > kMaxParameters || max_positional > count_ || npos > max_positional) [[unlikely]]
    start(names, call.nargs, max_positional);  // throws
  for (size_t i = 0; i < count_; ++i) {
    names_[i] = names.begin()[i];
    values_[i] = i < npos ? call.args[i] : nullptr;
  }
  if (call.kwnames) keywords(call);
  for (size_t j = 0; j < required; ++j)
    if (!values_[j]) [[unlikely]] finish(required);
}

// Runs `convert` and, when it throws PyErrorSet, adds the note naming the
// parameter before passing the error on.
template <class F>
auto with_param_note(const char* name, F&& convert) -> decltype(convert()) {
  try {
    return convert();
  } catch (const PyErrorSet&) {
    add_note_to_current_error(std::string("argument '") + name + "'");
    throw;
  }
}

// Conversions used by Args::get<T> and usable on their own.
template <class T>
T from_python(PyObject* o);

template <class T>
T Args::get(size_t i) const {
  PyObject* o = values_[i];
  if (!o) throw_error(PyExc_TypeError, std::string("missing required argument '") + names_[i] + "'");
  return with_param_note(names_[i], [&] { return from_python<T>(o); });
}

// Python object -> C++ conversions (declared here, defined in bind.cpp):
// integers of every width (TypeError for non-int, OverflowError out of
// range), bool (exact bool or NumPy bool), double, std::string (str only),
// integer lists (any sequence except str/bytes), shapes
// (std::vector<std::optional<int64_t>>: like integer lists, with None as an
// item), and byte strings (bytes,
// bytearray or a sequence of ints 0-255; str refused).
using ByteString = std::vector<uint8_t>;

// C++ -> Python
Ref to_python(uint64_t v);
Ref to_python(int64_t v);
Ref to_python(unsigned v);
Ref to_python(int v);
Ref to_python(bool v);
Ref to_python(double v);
Ref to_python(std::string_view v);
inline Ref to_python(const char* v) { return to_python(std::string_view(v)); }
Ref to_python(const ByteString& v);  // bytes
Ref none();
Ref bool_object(bool v);

namespace detail {
template <class F>
Ref fill_items(Ref sequence, int (*set_item)(PyObject*, Py_ssize_t, PyObject*), size_t n,
               F& make) {
  for (size_t i = 0; i < n; ++i)
    check_status(set_item(sequence.get(), static_cast<Py_ssize_t>(i), make(i).release()));
  return sequence;
}
}  // namespace detail

// A new tuple or list of `n` items, item i being make(i) (a Ref).
template <class F>
Ref tuple_from(size_t n, F&& make) {
  return detail::fill_items(Ref::checked(PyTuple_New(static_cast<Py_ssize_t>(n))),
                            &PyTuple_SetItem, n, make);
}
template <class F>
Ref list_from(size_t n, F&& make) {
  return detail::fill_items(Ref::checked(PyList_New(static_cast<Py_ssize_t>(n))),
                            &PyList_SetItem, n, make);
}

// A tuple of ints from extents; DYNAMIC becomes None when dynamic_as_none.
Ref extents_to_tuple(const std::vector<uint64_t>& dims, bool dynamic_as_none);
Ref ints_to_list(const std::vector<uint64_t>& v);
Ref ints_to_list(const std::vector<int64_t>& v);

// Type name of an object for messages ("int", "Tensor").
std::string type_name(PyObject* o);
// Raises TypeError "'<type name of o>' object cannot be converted to '<target>'".
// The target is what a Python caller would pass ('dict', 'bytes', 'Tensor'),
// never a C-API name the caller has no way to meet.
[[noreturn]] void throw_cannot_convert(PyObject* o, const char* target);
// The UTF-8 text of a str for quoting in a message. Never fails on the
// contents: characters UTF-8 cannot carry (lone surrogates) are shown as
// backslash escapes.
std::string message_text(PyObject* str);

// The items of a sequence, read one at a time and each converted by
// `convert` (PyObject* to T); anything but a sequence raises TypeError
// "'<type name>' object is not a sequence".
template <class T, class Convert>
std::vector<T> sequence_items(PyObject* o, Convert&& convert) {
  if (!PySequence_Check(o))
    throw_error(PyExc_TypeError, "'" + type_name(o) + "' object is not a sequence");
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) throw_error_already_set();
  std::vector<T> out;
  // __len__ of a user sequence is not trusted to size an allocation.
  out.reserve(n < 256 ? static_cast<size_t>(n) : 256);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::checked(PySequence_GetItem(o, i));
    out.push_back(convert(item.get()));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Modules

// Appends `name` to the module's __all__ (creating it if missing, TypeError if
// it is not a list) and sets the attribute.
void add_to_module(PyObject* module, const char* name, Ref value);
void add_type(PyObject* module, PyTypeObject* type);
// Enters `submodule` in sys.modules as "<module name>.<name>", so that import
// statements find it, then adds it to the module under `name`.
void add_submodule(PyObject* module, const char* name, Ref submodule);
// Adds a built-in function bound to the module (its __module__ is the
// module's name) under def->ml_name. `def` must outlive the process.
void add_function(PyObject* module, PyMethodDef* def);
// add_function for every row of a table ended by kMethodEnd.
inline void add_functions(PyObject* module, PyMethodDef* table) {
  for (PyMethodDef* def = table; def->ml_name; ++def) add_function(module, def);
}

// ---------------------------------------------------------------------------
// Borrow flags and thread binding for classes that need them

class BorrowFlag {
 public:
  class Shared;
  class Exclusive;

 private:
  int state_ = 0;  // > 0 shared borrows, -1 exclusive
};

class BorrowFlag::Shared {
 public:
  explicit Shared(BorrowFlag& f);
  ~Shared() { --flag_.state_; }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

 private:
  BorrowFlag& flag_;
};

class BorrowFlag::Exclusive {
 public:
  explicit Exclusive(BorrowFlag& f);
  ~Exclusive() { flag_.state_ = 0; }
  Exclusive(const Exclusive&) = delete;
  Exclusive& operator=(const Exclusive&) = delete;

 private:
  BorrowFlag& flag_;
};

// Binds an object to the thread that created it. Use from any other thread
// is a fault of the caller's program, not a recoverable error: check()
// raises the internal-fault exception "<class_name> is unsendable, but sent
// to another thread".
class ThreadBound {
 public:
  ThreadBound();
  bool on_owner_thread() const;
  void check(const char* class_name) const;

 private:
  unsigned long owner_;
};

}  // namespace quilix::py
