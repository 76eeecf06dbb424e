import importlib
import importlib.machinery
import re
import subprocess
import sys
from pathlib import Path

import pytest

import quilix

ROOT = Path(__file__).resolve().parents[2]

EXCEPTIONS = [
    ("InvalidDescriptorError", ValueError),
    ("BufferError", ValueError),
    ("CopyRequiredError", ValueError),
    ("UnsupportedError", NotImplementedError),
    ("InternalError", RuntimeError),
    ("FileError", OSError),
    ("StreamError", OSError),
]


# Every public name in the order the module body adds it. The order is part
# of the module's surface, so it is pinned here whole, once.
ALL = [
    "__version__",
    *(name for name, _ in EXCEPTIONS),
    "Dtype", "buffer_size_bytes",
    "float16", "bfloat16", "float32", "float64", "int8", "uint8", "int16", "uint16", "int32",
    "uint32", "int64", "uint64", "bool",
    "dtype",
    "Device", "device",
    "Tensor",
    "from_numpy", "from_torch",
    "layout_tag_kind", "Layout", "RowMajorLayout", "ColMajorLayout", "StridedLayout",
    "TiledLayout", "MortonLayout", "HilbertLayout", "CooLayout", "CsrLayout", "CscLayout",
    "CsfLayout", "BlockPagedLayout", "CompositeLayout", "PrivateExtensionLayout", "UnknownLayout",
    "sparse_coo",
    "from_scipy",
    "StreamReader", "StreamWriter",
    "from_quilix",
    "aligned_allocator", "AlignedAllocatorCtx",
    "BufferHandle", "MIN_BUFFER_ALIGNMENT", "PAGE_ALIGNMENT",
    "Composite",
    "zeros", "ones", "full", "empty", "zeros_like", "ones_like", "full_like", "empty_like",
    "arange", "linspace", "eye", "asarray", "from_dlpack",
    "Descriptor",
    "load", "load_kv", "save",
    "set_print_options", "get_print_options", "print_options", "PrintOptionsCtx",
    "decode_quantization", "PerTensorAffine", "PerChannelAffine", "PerBlockAffine", "NF4", "MXFP",
    "Statistics", "Shard", "ExtensionType",
]  # fmt: skip


def test_all_lists_every_public_name_once_in_order():
    assert quilix.__all__ == ALL
    for name in quilix.__all__:
        assert hasattr(quilix, name), name


def test_version_and_constants():
    assert quilix.__version__ == "0.1.0"
    assert quilix.MIN_BUFFER_ALIGNMENT == 64
    assert quilix.PAGE_ALIGNMENT == 4096


def _documented_objects():
    """The module, its submodules, and every public name with its methods."""
    yield quilix
    yield quilix.dtype
    for name in quilix.__all__:
        obj = getattr(quilix, name)
        yield obj
        if isinstance(obj, type):
            yield from (m for m in vars(obj).values() if getattr(m, "__doc__", None))


def test_dotted_names_in_docstrings_resolve():
    # A docstring that sends a reader to quilix.something must not send them
    # to a name the module does not have.
    for obj in _documented_objects():
        for dotted in re.findall(r"\bquilix((?:\.[A-Za-z_]\w*)+)", obj.__doc__ or ""):
            target = quilix
            for part in dotted.split(".")[1:]:
                assert hasattr(target, part), f"{obj!r} names quilix{dotted}"
                target = getattr(target, part)


def test_module_docstring_lists_existing_names():
    groups = quilix.__doc__.split("API by group:\n")[1].split("\n\n")[0]
    listed = set()
    for line in groups.splitlines():
        listed.update(re.findall(r"\b([A-Za-z_]\w*)\b", line.split(":", 1)[-1]))
    for name in ["save", "load", "load_kv", "StreamWriter", "StreamReader", "from_numpy"]:
        assert name in listed, name
    prose = {"and", "their", "forms", "the", "type", "constants", "dtype", "submodule",
             "device", "one", "subclass", "per", "layout", "_like"}
    for name in listed - prose:
        assert hasattr(quilix, name), name


def test_module_file_is_abi3():
    assert quilix.__file__.endswith(".abi3.so")
    assert any(quilix.__file__.endswith(s) for s in importlib.machinery.EXTENSION_SUFFIXES)


@pytest.mark.parametrize("name, base", EXCEPTIONS)
def test_exception_types(name, base):
    cls = getattr(quilix, name)
    assert cls.__base__ is base
    assert cls.__module__ == "quilix"
    assert cls.__name__ == name
    assert cls.__qualname__ == name
    assert cls.__doc__
    err = cls("message")
    assert err.args == ("message",)
    with pytest.raises(base):
        raise err


def test_buffer_error_is_not_the_builtin():
    assert quilix.BufferError is not BufferError
    assert not issubclass(quilix.BufferError, BufferError)


def test_second_module_body_run_reuses_types():
    # The body also enters its submodules in sys.modules; put the first run's
    # back afterwards so later tests see one consistent module.
    saved = {k: sys.modules[k] for k in ("quilix.dtype", "quilix.device") if k in sys.modules}
    first = sys.modules.pop("quilix")
    try:
        second = importlib.import_module("quilix")
        assert second is not first
        for name, _ in EXCEPTIONS:
            assert getattr(second, name) is getattr(first, name)
        # Every class too: type objects exist once per process.
        classes = [n for n in first.__all__ if isinstance(getattr(first, n), type)]
        assert "Tensor" in classes and "CsrLayout" in classes and "Composite" in classes
        for name in classes:
            assert getattr(second, name) is getattr(first, name), name
        assert second.__all__ == first.__all__
    finally:
        sys.modules["quilix"] = first
        sys.modules.update(saved)


hooks = pytest.mark.skipif(
    not hasattr(quilix, "_test_raise_internal_fault"), reason="module built without test hooks"
)


@hooks
def test_internal_fault_reaches_python_as_base_exception():
    with pytest.raises(BaseException) as info:
        quilix._test_raise_internal_fault("invariant broken")
    exc_type = type(info.value)
    assert not issubclass(exc_type, Exception)
    assert exc_type.__name__ == "InternalFault"
    assert str(info.value) == "invariant broken"
    # An `except Exception` must not swallow it.
    with pytest.raises(BaseException):
        try:
            quilix._test_raise_internal_fault("again")
        except Exception:  # pragma: no cover - must not happen
            pytest.fail("internal fault caught as Exception")
    # The interpreter keeps working afterwards.
    assert quilix.__version__ == "0.1.0"


@hooks
def test_internal_fault_variants():
    with pytest.raises(MemoryError):
        quilix._test_raise_internal_fault("bad_alloc")
    with pytest.raises(BaseException, match="unknown internal fault"):
        quilix._test_raise_internal_fault("other")


@hooks
def test_conversion_failure_names_the_parameter():
    with pytest.raises(TypeError) as info:
        quilix._test_raise_internal_fault(3)
    assert info.value.__notes__ == ["argument 'what'"]


def test_example_runs():
    out = subprocess.run(
        [sys.executable, str(ROOT / "examples" / "tour.py")],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    assert "quilix 0.1.0" in out
    assert "round trip equal: True" in out
    assert "refused: buffer too small" in out
    assert "from_numpy shares the array's memory: True" in out
    assert "written through DLPack, seen by the array: 42.0" in out


def _unhashables():
    t = quilix.Tensor(bytes(24), quilix.float32, [2, 3])
    return [
        ("Tensor", t),
        ("Descriptor", t.descriptor),
        ("PerTensorAffine", quilix.PerTensorAffine(0.5, 0)),
        ("Composite", quilix.Composite("group", shape=[2], dtype=quilix.float32, members=[])),
    ]


@pytest.mark.parametrize("name, obj", _unhashables(), ids=lambda v: v if isinstance(v, str) else "")
def test_unhashable_classes_name_themselves(name, obj):
    with pytest.raises(TypeError) as info:
        hash(obj)
    assert str(info.value) == f"unhashable type: '{name}'"
    with pytest.raises(TypeError):
        {obj}


# The value classes hash to 64-bit digests; the interpreter reserves -1 for
# "error", so the hash slots report that one digest as -2.
@pytest.mark.parametrize("digest, value", [
    (2**64 - 1, -2), (2**64 - 2, -2), (0, 0), (2**63, -(2**63)), (2**63 - 1, 2**63 - 1),
])  # fmt: skip
def test_hash_slots_read_digests_as_signed_and_reserve_minus_one(digest, value):
    assert quilix._test_hash_value(digest) == value


def _descriptor():
    return quilix.Tensor(bytes(4), quilix.uint8, [4]).descriptor


# Methods and functions read their arguments from the call's vector and
# keyword-name tuple; constructors from a tuple and a dict. Both refuse alike.
ARGUMENT_REFUSALS = [
    ("keyword-only given by position", lambda: quilix.print_options("content"),
     "print_options() takes at most 0 positional arguments (1 given)"),
    ("too many positional", lambda: quilix.buffer_size_bytes(quilix.uint8, 4, 5),
     "buffer_size_bytes() takes at most 2 positional arguments (3 given)"),
    ("by position and by keyword", lambda: quilix.buffer_size_bytes(quilix.uint8, dtype=quilix.uint8),
     "buffer_size_bytes() got multiple values for argument 'dtype'"),
    ("static method, same", lambda: quilix.PerChannelAffine.symmetric(0, axis=1),
     "symmetric() got multiple values for argument 'axis'"),
    ("missing", lambda: quilix.buffer_size_bytes(count=1),
     "buffer_size_bytes() missing required argument 'dtype'"),
    ("unknown keyword after valid ones", lambda: quilix.buffer_size_bytes(quilix.uint8, count=1, counts=4),
     "buffer_size_bytes() got an unexpected keyword argument 'counts'"),
    ("keyword UTF-8 cannot carry", lambda: quilix.buffer_size_bytes(quilix.uint8, 1, **{"\ud800": 1}),
     "buffer_size_bytes() got an unexpected keyword argument '\\ud800'"),
    ("bound method", lambda: _descriptor().layout.validate_against_shape([4], shape=[4]),
     "validate_against_shape() got multiple values for argument 'shape'"),
    ("constructor, keyword-only given by position", lambda: quilix.PrintOptionsCtx("content"),
     "PrintOptionsCtx() takes at most 0 positional arguments (1 given)"),
    ("constructor, unknown keyword", lambda: quilix.Device("cpu", device=0),
     "Device() got an unexpected keyword argument 'device'"),
    ("constructor, keyword UTF-8 cannot carry", lambda: quilix.Device("cpu", **{"\ud800": 1}),
     "Device() got an unexpected keyword argument '\\ud800'"),
]


@pytest.mark.parametrize("call, message", [case[1:] for case in ARGUMENT_REFUSALS],
                         ids=[case[0] for case in ARGUMENT_REFUSALS])
def test_argument_refusals(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_methods_without_parameters_refuse_keywords():
    with pytest.raises(TypeError, match=r"encode\(\) takes no keyword arguments"):
        _descriptor().encode(x=1)


def test_keywords_land_on_their_parameters():
    # Keyword values follow the positional ones in the vector, in call order.
    assert quilix.buffer_size_bytes(count=3, dtype=quilix.uint16) == 6
    assert quilix.buffer_size_bytes(quilix.uint16, count=3) == 6
    assert quilix.buffer_size_bytes(**{"dtype": quilix.uint32, "count": 2}) == 8
    assert quilix.PerChannelAffine.symmetric(scale_buffer_index=2, axis=1) == \
        quilix.PerChannelAffine.symmetric(1, 2)
    with pytest.raises(OverflowError) as info:
        quilix.Dtype.from_tag(tag=300)
    assert info.value.__notes__ == ["argument 'tag'"]
