import contextvars
import gc
import inspect
import os
import subprocess
import sys
import threading
import weakref

import pytest

import quilix

VARIABLE_NAME = "quilix.print_options.sparse_display"

hooks = pytest.mark.skipif(
    not hasattr(quilix, "_test_sparse_display_is_content"), reason="module built without test hooks"
)


def current():
    return quilix.get_print_options()["sparse_display"]


@pytest.fixture(autouse=True)
def restore_option():
    before = current()
    yield
    quilix.set_print_options(sparse_display=before)


def our_variable():
    """The module's context variable, found through the current context."""
    quilix.get_print_options()  # makes sure it exists
    quilix.set_print_options(sparse_display=current())  # and is present in this context
    (var,) = [v for v in contextvars.copy_context() if v.name == VARIABLE_NAME]
    return var


def test_fresh_interpreter_default():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.dirname(quilix.__file__)
    out = subprocess.run(
        [sys.executable, "-c", "import quilix; print(quilix.get_print_options())"],
        check=True,
        capture_output=True,
        text=True,
        env=env,
    ).stdout
    assert out.strip() == "{'sparse_display': 'metadata'}"


def test_get_returns_a_new_dict():
    first = quilix.get_print_options()
    first["sparse_display"] = "changed"
    assert quilix.get_print_options() == {"sparse_display": "metadata"}
    assert quilix.get_print_options() is not quilix.get_print_options()


def test_set_changes_and_no_value_leaves_unchanged():
    assert quilix.set_print_options(sparse_display="content") is None
    assert current() == "content"
    quilix.set_print_options()
    assert current() == "content"
    quilix.set_print_options(sparse_display=None)
    assert current() == "content"
    quilix.set_print_options(sparse_display="metadata")
    assert current() == "metadata"


def test_value_is_stored_as_a_plain_str():
    class Text(str):
        pass

    quilix.set_print_options(sparse_display=Text("content"))
    assert type(current()) is str


BAD_VALUES = [
    ("Content", '"Content"'),
    ("full", '"full"'),
    ("", '""'),
    ("content ", '"content "'),
    ('say "hi"', r'"say \"hi\""'),
    ("back\\slash", r'"back\\slash"'),
    ("a\nb\tc\rd", r'"a\nb\tc\rd"'),
    ("content\0", r'"content\x00"'),
    ("\x01\x1b\x7f\x85", r'"\x01\x1b\x7f\x85"'),
    ("métadonnées", '"métadonnées"'),
    ("content\ud800", r'"content\ud800"'),
]


@pytest.mark.parametrize("value, shown", BAD_VALUES)
@pytest.mark.parametrize("entry", ["set_print_options", "print_options", "PrintOptionsCtx"])
def test_invalid_value_message(entry, value, shown):
    with pytest.raises(ValueError) as info:
        getattr(quilix, entry)(sparse_display=value)
    assert type(info.value) is ValueError
    assert str(info.value) == f"invalid sparse_display value {shown}; expected 'metadata' or 'content'"
    assert current() == "metadata"


@pytest.mark.parametrize("value", [1, b"content", ["content"], True])
@pytest.mark.parametrize("entry", ["set_print_options", "print_options", "PrintOptionsCtx"])
def test_non_str_is_a_conversion_error(entry, value):
    with pytest.raises(TypeError) as info:
        getattr(quilix, entry)(sparse_display=value)
    assert info.value.__notes__ == ["argument 'sparse_display'"]


@pytest.mark.parametrize("entry", ["set_print_options", "print_options", "PrintOptionsCtx"])
def test_keyword_only(entry):
    with pytest.raises(TypeError):
        getattr(quilix, entry)("content")
    with pytest.raises(TypeError):
        getattr(quilix, entry)(sparse=None)
    assert current() == "metadata"


def test_block_restores_on_normal_exit_and_on_exception():
    with quilix.print_options(sparse_display="content") as entered:
        assert entered is None
        assert current() == "content"
    assert current() == "metadata"

    with pytest.raises(KeyError):
        with quilix.print_options(sparse_display="content"):
            assert current() == "content"
            raise KeyError("boom")
    assert current() == "metadata"


def test_exit_returns_false_and_checks_its_arguments():
    ctx = quilix.print_options(sparse_display="content")
    ctx.__enter__()
    with pytest.raises(TypeError):
        ctx.__exit__(None, None)
    assert ctx.__exit__(None, None, None) is False
    assert current() == "metadata"


def test_block_without_value_changes_nothing():
    quilix.set_print_options(sparse_display="content")
    with quilix.print_options():
        assert current() == "content"
        quilix.set_print_options(sparse_display="metadata")
    # Its exit does nothing: the change made inside stays.
    assert current() == "metadata"


def test_construction_validates_and_sets_nothing():
    with pytest.raises(ValueError):
        quilix.PrintOptionsCtx(sparse_display="full")
    ctx = quilix.PrintOptionsCtx(sparse_display="content")
    assert type(ctx) is quilix.PrintOptionsCtx
    assert type(quilix.print_options()) is quilix.PrintOptionsCtx
    assert current() == "metadata"
    # An exit without an entry does nothing.
    assert ctx.__exit__(None, None, None) is False
    assert current() == "metadata"


def test_nested_blocks_of_two_objects():
    with quilix.print_options(sparse_display="content"):
        with quilix.print_options(sparse_display="metadata"):
            assert current() == "metadata"
        assert current() == "content"
    assert current() == "metadata"


def test_same_object_entered_twice_restores_each_level():
    ctx = quilix.print_options(sparse_display="content")
    with ctx:
        assert current() == "content"
        quilix.set_print_options(sparse_display="metadata")
        with ctx:
            assert current() == "content"
        assert current() == "metadata"
        quilix.set_print_options(sparse_display="content")
    assert current() == "metadata"


def test_same_object_nested_deeply_and_reused():
    ctx = quilix.print_options(sparse_display="content")
    for _ in range(2):  # usable again after a complete round
        with ctx:
            with ctx:
                with ctx:
                    assert current() == "content"
                assert current() == "content"
        assert current() == "metadata"


def test_same_object_nested_with_exception():
    ctx = quilix.print_options(sparse_display="content")
    with pytest.raises(RuntimeError):
        with ctx:
            with ctx:
                raise RuntimeError("inner")
    assert current() == "metadata"


def test_reset_in_another_context_propagates_and_drops_the_token():
    ctx = quilix.print_options(sparse_display="content")
    ctx.__enter__()
    with pytest.raises(ValueError):
        contextvars.copy_context().run(ctx.__exit__, None, None, None)
    assert current() == "content"
    # The token was taken out: a further exit does nothing.
    assert ctx.__exit__(None, None, None) is False
    assert current() == "content"


def test_worker_thread_has_its_own_value():
    seen = {}

    def worker():
        seen["start"] = current()
        quilix.set_print_options(sparse_display="content")
        seen["after"] = current()

    with quilix.print_options(sparse_display="content"):
        quilix.set_print_options(sparse_display="metadata")
        thread = threading.Thread(target=worker)
        thread.start()
        thread.join()
        assert current() == "metadata"
    assert seen == {"start": "metadata", "after": "content"}


def test_threads_racing_on_first_use_share_one_variable():
    script = (
        "import contextvars, threading, quilix\n"
        "barrier = threading.Barrier(8)\n"
        "names = set()\n"
        "def work():\n"
        "    barrier.wait()\n"
        "    quilix.set_print_options(sparse_display='content')\n"
        "    names.update(id(v) for v in contextvars.copy_context()\n"
        "                 if v.name == 'quilix.print_options.sparse_display')\n"
        "threads = [threading.Thread(target=work) for _ in range(8)]\n"
        "[t.start() for t in threads]\n"
        "[t.join() for t in threads]\n"
        "print(len(names), quilix.get_print_options()['sparse_display'])\n"
    )
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.dirname(quilix.__file__)
    out = subprocess.run(
        [sys.executable, "-c", script], check=True, capture_output=True, text=True, env=env
    ).stdout
    assert out.split() == ["1", "metadata"]


def test_copied_context_inherits_and_keeps_its_own_value():
    quilix.set_print_options(sparse_display="content")

    def inside():
        before = current()
        quilix.set_print_options(sparse_display="metadata")
        return before, current()

    assert contextvars.copy_context().run(inside) == ("content", "metadata")
    assert current() == "content"


@hooks
def test_text_form_accessor():
    assert quilix._test_sparse_display_is_content() is False
    with quilix.print_options(sparse_display="content"):
        assert quilix._test_sparse_display_is_content() is True
    assert quilix._test_sparse_display_is_content() is False


@hooks
@pytest.mark.parametrize("value", [42, None, b"content", "content\0", "Content"])
def test_text_form_accessor_never_raises(value):
    var = our_variable()
    token = var.set(value)
    try:
        assert quilix._test_sparse_display_is_content() is False
        if not isinstance(value, str):
            # What get_print_options reports is what the variable holds.
            assert current() == value
    finally:
        var.reset(token)


def test_collector_sees_the_tokens():
    ctx = quilix.print_options(sparse_display="content")
    assert not [r for r in gc.get_referents(ctx) if type(r) is contextvars.Token]
    with ctx:
        with ctx:
            tokens = [r for r in gc.get_referents(ctx) if type(r) is contextvars.Token]
            assert len(tokens) == 2


def test_collector_frees_a_cycle_through_a_token():
    holder = contextvars.ContextVar("holder")

    class Sentinel:
        pass

    def make_cycle():
        # ctx -> token -> this context -> holder's value -> ctx
        ctx = quilix.print_options(sparse_display="content")
        sentinel = Sentinel()
        holder.set([ctx, sentinel])
        ctx.__enter__()
        return weakref.ref(sentinel)

    ref = contextvars.copy_context().run(make_cycle)
    gc.collect()
    assert ref() is None


def test_signatures_and_class_traits():
    for name in ["set_print_options", "print_options"]:
        fn = getattr(quilix, name)
        assert fn.__module__ == "quilix"
        assert type(fn).__name__ == "builtin_function_or_method"
        assert fn.__text_signature__ == "(*, sparse_display=None)"
    assert str(inspect.signature(quilix.get_print_options)) == "()"
    cls = quilix.PrintOptionsCtx
    assert cls.__text_signature__ == "(*, sparse_display=None)"
    assert cls.__module__ == "builtins"
    assert cls.__doc__ and not cls.__doc__.startswith("PrintOptionsCtx(")
    with pytest.raises(TypeError):
        cls.extra = 1

