"""docs/format.md against the code: its worked example is what the encoder
writes, and the sections that error messages send readers to exist."""

import re
from pathlib import Path

import pytest

import quilix

DOC = Path(__file__).resolve().parents[2] / "docs" / "format.md"
POINTER = re.compile(r"\(docs/format\.md \u00a7 ([^)]+)\)")


def headings():
    return {m.group(2): len(m.group(1))
            for m in re.finditer(r"^(#+) (.+)$", DOC.read_text(encoding="utf-8"), re.M)}


def section(title):
    """The text under a heading, up to the next heading of the same or a higher level."""
    lines = DOC.read_text(encoding="utf-8").splitlines()
    level = headings()[title]
    start = lines.index("#" * level + " " + title) + 1
    end = next((i for i in range(start, len(lines))
                if re.match(rf"#{{1,{level}}} ", lines[i])), len(lines))
    return "\n".join(lines[start:end])


def test_worked_example_is_what_the_encoder_writes():
    text = section("Worked example")
    code = re.search(r"```python\n(.*?)```", text, re.S).group(1)
    encoded = eval(code, {"quilix": quilix})
    rows = re.findall(r"^\| (\d+) \| `([0-9A-F ]+)` \|", text, re.M)
    shown = b""
    for offset, hex_bytes in rows:
        assert int(offset) == len(shown), f"row at offset {offset} follows {len(shown)} bytes"
        shown += bytes.fromhex(hex_bytes)
    assert shown == encoded
    assert f"gives these {len(encoded)} bytes" in text
    assert quilix.Descriptor.decode(shown).encode() == shown


def shard_on_csf():
    quilix.Tensor(bytes(8), quilix.float32, [2, 2, 2], layout=quilix.CsfLayout(2, [0, 1, 2]),
                  aux_buffers=[bytes(16), b"", b"", b"", b"", bytes(16)],
                  shard=quilix.Shard([2, 2, 2], [0, 0, 0]))


def shard_on_block_paged():
    quilix.Tensor(bytes(96), quilix.float32, [4, 2, 3], layout=quilix.BlockPagedLayout(2, 2, 0, 1),
                  aux_buffers=[b"", bytes(8)], shard=quilix.Shard([4, 2, 3], [0, 0, 0]))


@pytest.mark.parametrize("refused, heading", [
    (shard_on_csf, "Sharding"),
    (shard_on_block_paged, "Sharding"),
    (lambda: quilix.ExtensionType(3), "Extension type section"),
])
def test_messages_point_at_sections_that_exist(refused, heading):
    with pytest.raises(quilix.InvalidDescriptorError) as info:
        refused()
    assert POINTER.findall(str(info.value)) == [heading]
    assert heading in headings()
