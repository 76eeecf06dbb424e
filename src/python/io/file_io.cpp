// save, load and load_kv: the module functions over the container file.
// Arguments become native data with the interpreter lock held; the file is
// written or read with it released; results become Python objects once it is
// held again.
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "io/file/reader.h"
#include "io/file/save.h"
#include "io/item.h"
#include "python/bind/bind.h"
#include "python/bind/errors.h"
#include "python/bind/registry.h"
#include "python/io/bridge.h"
#include "python/io/errors.h"
#include "python/io/items.h"
#include "python/io/kv.h"
#include "python/tensor/composite.h"
#include "python/tensor/tensor.h"

namespace quilix::py {
namespace {

// Hands back the argument itself as a borrowed pointer, not a new reference; anything that is not
// a dict raises the cannot-convert error, carrying the parameter's note from with_param_note.
PyObject* dict_argument(const Args& a, size_t i) {
  PyObject* o = a[i];
  if (!PyDict_Check(o)) with_param_note(a.name(i), [&] { throw_cannot_convert(o, "dict"); });
  return o;
}

// A list or tuple of str; a single str is refused.
std::vector<std::string> names_argument(const Args& a, size_t i) {
  // Any failure inside the lambda, including a non-str element met by from_python, carries the
  // parameter's note.
  PyObject* o = a[i];
  return with_param_note(a.name(i), [&] {
    // A str is itself a sequence of one-character strings, so it is refused before the sequence
    // test: without this, names="ab" would quietly become the two names "a" and "b".
    if (PyUnicode_Check(o) || !PySequence_Check(o))
      throw_error(PyExc_TypeError,
                  "'" + type_name(o) + "' object cannot be converted to a list or tuple of str");
    // PySequence_Tuple turns any sequence (a list, a tuple or another) into one tuple up front.
    // The size and the items are then read from that tuple, not from the caller's object.
    Ref items = Ref::checked(PySequence_Tuple(o));
    std::vector<std::string> names;
    names.reserve(static_cast<size_t>(PyTuple_Size(items.get())));
    for (Py_ssize_t k = 0; k < PyTuple_Size(items.get()); ++k)
      names.push_back(from_python<std::string>(PyTuple_GetItem(items.get(), k)));
    return names;
  });
}

// What a save writes, all of it borrowed from objects it keeps referenced:
// nothing is copied, and no Python object is touched once the lock is let go.
struct SavePlan {
  // One reference per planned value. The entries borrow the values' descriptors and buffer memory,
  // so these references must outlive the write, which runs with the lock let go.
  std::vector<Ref> objects;
  // Kept in the order plan_entry is called, which is dict order in save.
  std::vector<io::WriteItem> entries;
};

// The reference is taken before the type test. Because is_composite is asked first, a value
// passing both tests would be written as a composite. Any other type raises UnsupportedError
// naming save, before anything is written.
void plan_entry(SavePlan& plan, std::string name, PyObject* value) {
  plan.objects.push_back(Ref::borrow(value));
  if (is_composite(value)) {
    plan.entries.push_back(composite_write_item(value, std::move(name)));
  } else if (is_tensor(value)) {
    const TensorRecord& t = tensor_record(value);
    // The descriptor and the buffer views come straight from the tensor's record; the buffers are
    // not copied into the plan.
    plan.entries.push_back(io::WriteItem::tensor(std::move(name), t.descriptor, t.buffer_views()));
  } else {
    throw_error(unsupported_error(),
                "quilix.save() only accepts quilix.Tensor and quilix.Composite values");
  }
}

// Every Python-side step happens while the lock is held: the path, the dicts, the plan and the
// key-value entries. A bad key, value or metadata entry therefore raises before
// run_on_fresh_runtime is reached and the file is opened.
Ref save(PyObject*, CallArgs call) {
  Args a("save", call, {"path", "tensors", "kv"}, 2, 2);
  const std::string path = path_from_python(a[0], a.name(0));
  PyObject* tensors = dict_argument(a, 1);
  // kv is optional; nullptr stands for its absence and yields an empty entry list.
  PyObject* kv = a.present(2) ? dict_argument(a, 2) : nullptr;

  SavePlan plan;
  // Each key yields exactly one planned entry and one kept reference, so the dict size is exact
  // for both vectors.
  plan.objects.reserve(static_cast<size_t>(PyDict_Size(tensors)));
  plan.entries.reserve(static_cast<size_t>(PyDict_Size(tensors)));
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // PyDict_Next hands out borrowed keys and values in insertion order. A non-str key fails in
  // from_python<std::string>, part-way through planning but still before any write.
  while (PyDict_Next(tensors, &position, &key, &value))
    plan_entry(plan, from_python<std::string>(key), value);
  const std::vector<io::KvEntry> kv_entries =
      kv ? kv_entries_from_python(kv) : std::vector<io::KvEntry>{};

  // The fresh runtime is unused here because save_file does not take it. Only native data crosses
  // into the lambda: path, plan.entries and kv_entries.
  auto saved = run_on_fresh_runtime(
      [&](const io::Runtime&) { return io::save_file(path, plan.entries, kv_entries); });
  // Reached with the lock held again; file_error_to_exception never returns, so success alone
  // reaches none().
  if (!saved.ok()) file_error_to_exception(saved.error());
  return none();
}

// Without names, names stays nullopt and load_file receives no selection. A given list, even an
// empty one, is passed on as it is.
Ref load(PyObject*, CallArgs call) {
  Args a("load", call, {"path", "names"}, 1, 1);
  const std::string path = path_from_python(a[0], a.name(0));
  std::optional<std::vector<std::string>> names;
  if (a.present(1)) names = names_argument(a, 1);

  auto loaded = run_on_fresh_runtime(
      [&](const io::Runtime& runtime) { return io::load_file(path, names, runtime); });
  if (!loaded.ok()) file_error_to_exception(loaded.error());
  // The result dict is built only once the lock is back, in the order load_file returned the
  // items.
  Ref result = Ref::checked(PyDict_New());
  for (io::ContainerItem& item : *loaded) {
    // The key is made from item.name before the item is moved into file_item_to_object. Swapping
    // these two lines would read a name from a moved-from item.
    Ref key = to_python(std::string_view(item.name));
    Ref object = file_item_to_object(std::move(item));
    // PyDict_SetItem takes its own references; key and object still release theirs at the end of
    // each pass. An item whose name was already set overwrites the earlier value under that key.
    check_status(PyDict_SetItem(result.get(), key.get(), object.get()));
  }
  return result;
}

// Only the metadata is read; kv_dict converts the entries once the lock is held again, and a
// failure raises FileError through file_error_to_exception.
Ref load_kv(PyObject*, CallArgs call) {
  Args a("load_kv", call, {"path"}, 1, 1);
  const std::string path = path_from_python(a[0], a.name(0));
  auto entries = run_on_fresh_runtime(
      [&](const io::Runtime& runtime) { return io::load_kv_file(path, runtime); });
  if (!entries.ok()) file_error_to_exception(entries.error());
  return kv_dict(*entries);
}

// A sentinel-terminated table: kMethodEnd marks its end for add_functions, so it must stay last.
PyMethodDef g_functions[] = {
    method<&load>(
        "load",
        "load(path, *, names=None)\n--\n\n"
        "Reads tensors and composites from a quilix container file into a dict.\n"
        "\n"
        "Without names, every top-level entry is read, in the order of the file's\n"
        "index; a composite comes back whole, as a Composite, and its members\n"
        "(stored under '<name>.0', '<name>.1', ...) are not repeated, wherever the\n"
        "index lists them. Index entries naming the same stored entry are names\n"
        "for one thing: a composite takes that entry once, and every name comes\n"
        "back. With names (a list or tuple of str), exactly those entries are\n"
        "read, in that order; a name already returned, on its own or as a member\n"
        "of a composite returned before it, is skipped. Every buffer lands in\n"
        "64-byte-aligned storage the tensor owns. The interpreter lock is\n"
        "released while the file is read.\n"
        "\n"
        "Raises FileError for a missing, unreadable or corrupt file or an absent\n"
        "name, InvalidDescriptorError for a descriptor that fails to decode or\n"
        "whose buffers do not match its layout or quantization, and BufferError\n"
        "for a buffer too small for what its descriptor addresses. Buffers are\n"
        "checked for their sizes, not their contents: the indices and pointers of\n"
        "a sparse tensor come back as the file holds them (Tensor.to_scipy checks\n"
        "them before SciPy indexes with them), and quantization parameter buffers\n"
        "are checked for their place in the buffer table, not for their size.\n"
        "\n"
        "Example:\n"
        "    >>> quilix.load(\"model.qlix\", names=[\"w\"])[\"w\"].shape\n"
        "    (2, 3)"),
    method<&load_kv>(
        "load_kv",
        "load_kv(path)\n--\n\n"
        "Reads the key-value metadata of a quilix container file into a dict, in the\n"
        "file's order: str, int (signed and unsigned alike), float, bool, bytes, and\n"
        "lists of one of those. The file's header and index are checked, the index\n"
        "against its CRC-32C checksum; the checksum covers the index only, so a\n"
        "changed metadata value that still decodes comes back as it stands. No\n"
        "tensor is read. The interpreter lock is released while the file is read.\n"
        "Raises FileError for a missing, unreadable or corrupt file.\n"
        "\n"
        "Example:\n"
        "    >>> quilix.load_kv(\"model.qlix\")\n"
        "    {'epoch': 3}"),
    method<&save>(
        "save",
        "save(path, tensors, *, kv=None)\n--\n\n"
        "Writes a dict of Tensor and Composite values to a quilix container file,\n"
        "in dict order, under their keys; a composite's members are stored under\n"
        "'<name>.0', '<name>.1', ... and so on at every depth. kv holds file-level\n"
        "metadata: a dict from str to bool, int (signed 64-bit), float, str, bytes,\n"
        "or a non-empty list of values of one of those types.\n"
        "\n"
        "The buffers are written straight from the tensors' memory; the interpreter\n"
        "lock is released while the file is written, so the tensors must not be\n"
        "changed through other means meanwhile. An existing file is replaced only\n"
        "once the new one, built beside it, is complete: if the save fails or is\n"
        "interrupted (Ctrl-C stops a save until only the rename is left), the old\n"
        "file is left as it was; a Ctrl-C that comes later is raised as the call\n"
        "returns, with the new file in place. The new file keeps the old one's\n"
        "owner, group, mode, attributes and chattr flags, and the old\n"
        "one's space is freed shortly after the call, off the caller's thread. A\n"
        "file the caller may not write (a read-only file, say) is not replaced, and\n"
        "neither is a file in a directory where no new file can be created: the\n"
        "save raises FileError before writing anything. Where a new file could not\n"
        "take the old one's place as it stands (another user's file in a sticky\n"
        "directory such as /tmp, or an owner the caller cannot give a file to), the\n"
        "file is written in place, as opening it for writing would; every refusal\n"
        "of the tensors and metadata is found before it is touched. Through a\n"
        "symbolic link, the file it leads to is replaced and the link stays; a\n"
        "link the system itself would not follow (another user's link in a\n"
        "sticky directory, under fs.protected_symlinks) is refused, even one\n"
        "planted while the save runs, and a file another process renames into\n"
        "place meanwhile is replaced whole, never written over.\n"
        "\n"
        "Raises UnsupportedError for a value that is not a Tensor or a Composite,\n"
        "FileError for file, container and key-value failures, and\n"
        "InvalidDescriptorError for a descriptor that cannot be encoded.\n"
        "\n"
        "Example:\n"
        "    >>> quilix.save(\"model.qlix\", {\"w\": t}, kv={\"epoch\": 3})"),
    kMethodEnd,
};

}  // namespace

void register_file_functions(PyObject* module) {
  add_functions(module, g_functions);
}

}  // namespace quilix::py
