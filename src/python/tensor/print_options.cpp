// set_print_options, get_print_options, print_options and PrintOptionsCtx
// over the context variable "quilix.print_options.sparse_display". The
// limited API has no context-variable functions, so the variable is reached
// through the contextvars module.
#include "python/tensor/print_options.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "python/bind/errors.h"
#include "python/bind/quoting.h"
#include "python/bind/registry.h"

namespace quilix::py {
namespace {

constexpr char kVariableName[] = "quilix.print_options.sparse_display";
constexpr char kMetadata[] = "metadata";
constexpr char kContent[] = "content";

// Created on first use and kept for the life of the process.
PyObject* g_sparse_display = nullptr;

PyObject* sparse_display_variable() {
  if (g_sparse_display) return g_sparse_display;
  Ref contextvars = Ref::checked(PyImport_ImportModule("contextvars"));
  // The import may release the interpreter lock, letting another thread
  // create the variable first.
  if (g_sparse_display) return g_sparse_display;
  Ref factory = Ref::checked(PyObject_GetAttrString(contextvars.get(), "ContextVar"));
  Ref args = Ref::checked(Py_BuildValue("(s)", kVariableName));
  Ref kwargs = Ref::checked(Py_BuildValue("{s:s}", "default", kMetadata));
  Ref made = Ref::checked(PyObject_Call(factory.get(), args.get(), kwargs.get()));
  // A collection during the call can run finalizers and so switch threads:
  // whichever variable was stored first is the only one ever used.
  if (!g_sparse_display) g_sparse_display = made.release();
  return g_sparse_display;
}

// The keyword `sparse_display` shared by the three entry points: absent or
// None requests no change.
std::optional<std::string> sparse_display_argument(const Args& a, size_t i) {
  const std::optional<NameArgument> value = a.opt<NameArgument>(i);
  if (!value) return std::nullopt;
  if (value->text != kMetadata && value->text != kContent)
    throw_error(PyExc_ValueError, "invalid sparse_display value " + python_quoted(value->text) +
                                      "; expected 'metadata' or 'content'");
  return value->text;
}

// Sets the variable in the current context; returns the reset token.
Ref set_sparse_display(const std::string& value) {
  Ref text = to_python(value);
  return Ref::checked(PyObject_CallMethod(sparse_display_variable(), "set", "O", text.get()));
}

// ---------------------------------------------------------------------------
// PrintOptionsCtx

struct PrintOptionsState {
  explicit PrintOptionsState(std::optional<std::string> value) : sparse_display(std::move(value)) {}

  int traverse(visitproc visit, void* arg) const {
    for (const Ref& token : tokens) Py_VISIT(token.get());
    return 0;
  }
  void clear() {
    // Emptied before the tokens are released, which may run arbitrary code.
    std::vector<Ref> dropped;
    dropped.swap(tokens);
  }

  std::optional<std::string> sparse_display;
  // One entry per __enter__ not yet exited, newest last; an empty Ref for an
  // entry that set nothing. A stack rather than one token, so that the same
  // object entered twice restores the right value on each exit.
  std::vector<Ref> tokens;
  BorrowFlag borrow;
};

using CtxBox = PyBox<PrintOptionsState>;

const char kCtxDoc[] =
    "PrintOptionsCtx(*, sparse_display=None)\n--\n\n"
    "Context manager that sets the print options for the duration of a with block\n"
    "and restores the previous values on exit, also when the block raises.\n"
    "\n"
    "sparse_display: \"metadata\" or \"content\"; None leaves the option unchanged.\n"
    "Usually made by print_options(). The object may be entered again after it has\n"
    "been exited, and entered again while in use (each exit restores the value\n"
    "current at its own entry).";

Ref ctx_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("PrintOptionsCtx", args, kwargs, {"sparse_display"}, 0, 0);
  return box_new<PrintOptionsState>(type, sparse_display_argument(a, 0));
}

Ref ctx_enter(CtxBox* self) {
  PrintOptionsState& state = self->value;
  BorrowFlag::Exclusive borrow(state.borrow);
  // Room first, so that a variable once set is never left without its token.
  state.tokens.reserve(state.tokens.size() + 1);
  Ref token;
  if (state.sparse_display) token = set_sparse_display(*state.sparse_display);
  state.tokens.push_back(std::move(token));
  return none();
}

Ref ctx_exit(CtxBox* self, CallArgs call) {
  Args a("__exit__", call, {"_exc_type", "_exc_val", "_exc_tb"}, 3, 3);
  PrintOptionsState& state = self->value;
  Ref token;  // released after the borrow ends
  BorrowFlag::Exclusive borrow(state.borrow);
  if (!state.tokens.empty()) {
    token = std::move(state.tokens.back());
    state.tokens.pop_back();
  }
  if (token)
    Ref::checked(PyObject_CallMethod(sparse_display_variable(), "reset", "O", token.get()));
  return bool_object(false);
}

PyMethodDef g_ctx_methods[] = {
    method<&ctx_enter>("__enter__",
                       "__enter__($self, /)\n--\n\n"
                       "Sets the requested options in the current context."),
    method<&ctx_exit>("__exit__",
                      "__exit__($self, _exc_type, _exc_val, _exc_tb)\n--\n\n"
                      "Restores the options current at the matching __enter__; returns False\n"
                      "so that exceptions propagate."),
    kMethodEnd,
};

PyType_Slot g_ctx_slots[] = {
    {Py_tp_doc, const_cast<char*>(kCtxDoc)},
    {Py_tp_new, slot_new<&ctx_new>()},
    {Py_tp_dealloc, slot_gc_dealloc<PrintOptionsState>()},
    {Py_tp_traverse, slot_traverse<PrintOptionsState>()},
    {Py_tp_clear, slot_clear<PrintOptionsState>()},
    {Py_tp_methods, g_ctx_methods},
    {0, nullptr},
};

PyType_Spec g_ctx_spec = {
    "builtins.PrintOptionsCtx",
    static_cast<int>(sizeof(CtxBox)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    g_ctx_slots,
};

TypeCell g_ctx_type(&g_ctx_spec);

// ---------------------------------------------------------------------------
// Module functions

Ref set_print_options(PyObject*, CallArgs call) {
  Args a("set_print_options", call, {"sparse_display"}, 0, 0);
  if (std::optional<std::string> value = sparse_display_argument(a, 0))
    set_sparse_display(*value);  // the token is not needed
  return none();
}

Ref get_print_options(PyObject*) {
  Ref value = Ref::checked(PyObject_CallMethod(sparse_display_variable(), "get", nullptr));
  Ref options = Ref::checked(PyDict_New());
  check_status(PyDict_SetItemString(options.get(), "sparse_display", value.get()));
  return options;
}

Ref print_options(PyObject*, CallArgs call) {
  Args a("print_options", call, {"sparse_display"}, 0, 0);
  return box_new<PrintOptionsState>(print_options_ctx_type(), sparse_display_argument(a, 0));
}

PyMethodDef g_functions[] = {
    method<&set_print_options>("set_print_options",
                               "set_print_options(*, sparse_display=None)\n--\n\n"
                               "Sets the print options in the current context (thread or task).\n"
                               "\n"
                               "sparse_display: \"metadata\" shows a sparse tensor's summary only;\n"
                               "\"content\" adds its component arrays. None leaves it unchanged."),
    method<&get_print_options>("get_print_options",
                               "get_print_options()\n--\n\n"
                               "Returns a new dict of the print options of the current context."),
    method<&print_options>("print_options",
                           "print_options(*, sparse_display=None)\n--\n\n"
                           "Returns a PrintOptionsCtx that sets the given options for the\n"
                           "duration of a with block:\n"
                           "\n"
                           "    with quilix.print_options(sparse_display=\"content\"):\n"
                           "        print(t)"),
    kMethodEnd,
};

}  // namespace

bool sparse_display_is_content() noexcept {
  // Whatever error a caller may have set is kept out of this read and put
  // back afterwards, replacing any the read itself raised.
  PreservedError preserved;
  try {
    Ref current = Ref::checked(PyObject_CallMethod(sparse_display_variable(), "get", nullptr));
    return PyUnicode_Check(current.get()) &&
           PyUnicode_CompareWithASCIIString(current.get(), kContent) == 0;
  } catch (...) {
    return false;
  }
}

PyTypeObject* print_options_ctx_type() { return g_ctx_type.get(); }

void register_print_options(PyObject* module) {
  add_functions(module, g_functions);
  add_type(module, print_options_ctx_type());
}

}  // namespace quilix::py
