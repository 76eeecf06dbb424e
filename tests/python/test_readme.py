"""The README's Python tour runs as written and prints what its comments say."""

import re
import subprocess
import sys
from pathlib import Path

README = Path(__file__).resolve().parents[2] / "README.md"


def tour():
    text = README.read_text(encoding="utf-8")
    section = text.split("### A tour\n", 1)[1]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def test_readme_tour_prints_what_it_says(tmp_path):
    code = tour()
    expected = [m.group(1) for m in re.finditer(r"^\s*print\(.*\)\s+# (.+)$", code, re.M)]
    assert len(expected) == code.count("print(")
    # A file of its own in a fresh directory, as a user would run it; the
    # timeout turns a reader left waiting on the pipe into a failure.
    script = tmp_path / "tour.py"
    script.write_text(code, encoding="utf-8")
    out = subprocess.run([sys.executable, str(script)], cwd=tmp_path, check=True,
                         capture_output=True, text=True, timeout=60).stdout
    assert out.splitlines() == expected


def test_readme_unpacks_bool_tensors_as_it_says(tmp_path):
    import numpy as np
    import quilix

    text = README.read_text(encoding="utf-8").split("### Limits\n", 1)[1]
    line = re.search(r"```python\n(.*?)```", text, re.S).group(1).strip()
    assert "unpackbits" in line
    # Twelve flags fill one byte and half of the next; a loaded tensor is
    # what a user has in hand.
    a = np.array([[1, 0, 1, 1], [0, 0, 0, 1], [1, 1, 0, 1]], dtype=bool)
    quilix.save(str(tmp_path / "b.qlix"), {"b": quilix.from_numpy(a)})
    scope = {"np": np, "t": quilix.load(str(tmp_path / "b.qlix"))["b"]}
    exec(line, scope)
    assert scope["flags"].dtype == bool and (scope["flags"] == a).all()


def test_readme_says_how_to_catch_an_internal_fault():
    import threading

    import quilix

    text = README.read_text(encoding="utf-8").split("### Limits\n", 1)[1]
    check = re.search(r"`(type\(e\)[^`]*)`", text).group(1)
    assert not hasattr(quilix, "InternalFault")  # so `except quilix.InternalFault` fails
    writer = quilix.StreamWriter()
    caught = []

    def use_on_another_thread():
        try:
            writer.getvalue()
        except Exception:
            caught.append("as an Exception")
        except BaseException as e:  # noqa: B036 - as the README says
            caught.append(eval(check, {"e": e}))

    thread = threading.Thread(target=use_on_another_thread)
    thread.start()
    thread.join()
    assert caught == [True]
