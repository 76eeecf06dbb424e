"""Cases that could kill the interpreter, run in child interpreters.

A test module keeps a list of case functions; `outcomes` runs them in a
child interpreter one after another, and when a case kills it (a crash, an
abort, a hang) records that for the case and goes on with the rest in a
fresh child. So a fault fails its own case, not the whole run, and a table
of cases costs one interpreter start when nothing goes wrong."""

import faulthandler
import gc
import importlib
import os
import subprocess

from support import run_fresh

HERE = os.path.dirname(os.path.abspath(__file__))


def serve(module, table, indices):
    """In the child: runs table[i]() of `module` for each index, printing
    one verdict line per case. A case that hangs ends the interpreter with
    the stacks of its threads."""
    cases = getattr(importlib.import_module(module), table)
    # What the imports made is never collected: set aside, it costs the
    # collections the cases run nothing.
    gc.collect()
    gc.freeze()
    for i in indices:
        faulthandler.dump_traceback_later(60, exit=True)
        try:
            cases[i]()
        except BaseException as e:  # noqa: B036 - a verdict for every case
            print(f"{i} {type(e).__name__}: {e}".replace("\n", " "), flush=True)
        else:
            print(f"{i} ok", flush=True)
        faulthandler.cancel_dump_traceback_later()


def outcomes(module, table, count, timeout=900):
    """{index: None when table[index]() passed, else why not} for every case
    of `module`.`table`, run in child interpreters."""
    results = {}
    pending = list(range(count))
    while pending:
        code = (f"import sys; sys.path.insert(0, {HERE!r}); import isolated; "
                f"isolated.serve({module!r}, {table!r}, {pending!r})")
        try:
            proc = run_fresh(code, timeout=timeout)
            out, err, ended = proc.stdout, proc.stderr, f"exit status {proc.returncode}"
        except subprocess.TimeoutExpired as e:
            out, err = [s.decode() if isinstance(s, bytes) else s or "" for s in (e.stdout, e.stderr)]
            ended = f"killed after {timeout} s"
        for line in out.splitlines():
            index, _, verdict = line.partition(" ")
            if index.isdigit():
                results[int(index)] = None if verdict == "ok" else verdict
        pending = [i for i in pending if i not in results]
        if pending:
            results[pending.pop(0)] = f"the interpreter died ({ended}):\n{err[-3000:]}"
    return results
