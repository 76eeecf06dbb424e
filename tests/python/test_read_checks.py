"""What load and StreamReader hand out has passed the checks a constructed
tensor passes: crafted files and streams whose buffers cannot hold what
their descriptors say are refused at every door with the constructor's own
error, a file's data alignment is held to the writer's rule, and a hostile
file costs what its size allows."""

import os
import struct
import threading

import pytest

import quilix
from quilix import (
    BufferError,
    CooLayout,
    CsrLayout,
    Dtype,
    ExtensionType,
    FileError,
    InvalidDescriptorError,
    PerChannelAffine,
    StreamReader,
    Tensor,
)
from support import PEAK_MEMORY, run_fresh, tensor_hooks

from make_descriptor_corpus import descriptor, per_channel, sized_rows as rows, u32, u64
from make_file_reader_corpus import container, shared_descriptor

f32 = quilix.float32
u8 = quilix.uint8

COO, CSR, STRIDED, ROW_MAJOR = 0x06, 0x07, 0x03, 0x01
SORTED = bytes([1]) + bytes(7)


# A 12-bit integer extension type: three elements take five bytes.
EXT_12 = u32(12) + bytes([1, 0, 0, 0, 0, 0, 0, 0]) + u32(0) + bytes(4)

# (id, descriptor, buffer sizes, the same tensor through the constructor or
# None where it cannot say it, error, message). The readers read the
# buffers as declared; each is too short for the rest of its descriptor.
REFUSED = [
    ("uint8_2e32_2e32", descriptor([2**32, 2**32], ROW_MAJOR, type_tag=0x11, rows=rows(1)), [1],
     lambda: Tensor(bytes(1), u8, [2**32, 2**32]), BufferError,
     "buffer too small: need at least 18446744073709551615 bytes for shape (4294967296, "
     "4294967296) of uint8, got 1"),
    ("uint8_2e22_2e21_2e21",
     descriptor([2**22, 2**21, 2**21], ROW_MAJOR, type_tag=0x11, rows=rows(1)), [1],
     lambda: Tensor(bytes(1), u8, [2**22, 2**21, 2**21]), BufferError,
     "buffer too small: need at least 18446744073709551615 bytes for shape (4194304, 2097152, "
     "2097152) of uint8, got 1"),
    ("uint8_2e63_2", descriptor([2**63, 2], ROW_MAJOR, type_tag=0x11, rows=rows(1)), [1], None,
     BufferError, "buffer too small: need at least 18446744073709551615 bytes for shape "
     "(9223372036854775808, 2) of uint8, got 1"),
    ("byte_offset", descriptor([4], ROW_MAJOR, rows=rows(16), offset=4), [16], None, BufferError,
     "buffer too small: need at least 20 bytes for 4 elements of float32 at byte offset 4, got 16"),
    ("strided_before_the_offset", descriptor([3], STRIDED, u64(2**64 - 1), rows=rows(12), offset=4),
     [12], None, BufferError,
     "buffer too small: negative strides reach 4 bytes before the start of the buffer for shape "
     "(3,) at strides (-1,) of float32"),
    ("strided_past_the_end", descriptor([3], STRIDED, u64(1), rows=rows(12), offset=4), [12], None,
     BufferError, "buffer too small: need at least 16 bytes for shape (3,) at strides (1,) of "
     "float32, got 12"),
    ("offset_near_2e64", descriptor([3], ROW_MAJOR, rows=rows(16), offset=2**64 - 1), [16], None,
     BufferError, "buffer too small: need at least 18446744073709551615 bytes for 3 elements of "
     "float32 at byte offset 18446744073709551615, got 16"),
    ("strided_offset_near_2e64",
     descriptor([3], STRIDED, u64(2**64 - 1), rows=rows(16), offset=2**64 - 1), [16], None,
     BufferError, "buffer too small: need at least 18446744073709551615 bytes for shape (3,) at "
     "strides (-1,) of float32, got 16"),
    ("extension_12_bit", descriptor([3], ROW_MAJOR, type_tag=0xF2, rows=rows(4), ext=EXT_12), [4],
     lambda: Tensor(bytes(4), Dtype.from_tag(0xF2), [3], extension_type=ExtensionType(12)),
     BufferError, "buffer too small: need at least 5 bytes for 3 elements of extension, got 4"),
    ("coo_nnz_max", descriptor([10, 10], COO, u64(2**64 - 1) + SORTED, type_tag=0x11,
                               rows=rows(16, 8)), [16, 8],
     lambda: Tensor(bytes(16), u8, [10, 10], layout=CooLayout(2**64 - 1, True),
                    aux_buffers=[bytes(8)]), BufferError,
     "buffer 0 (values) is 16 bytes, but this coo layout implies at least 18446744073709551615"),
    ("coo_nnz_7", descriptor([10, 10], COO, u64(7) + SORTED, type_tag=0x11, rows=rows(16, 8)),
     [16, 8], lambda: Tensor(bytes(16), u8, [10, 10], layout=CooLayout(7, True),
                             aux_buffers=[bytes(8)]), BufferError,
     "buffer 1 (indices) is 8 bytes, but this coo layout implies at least 112"),
    ("csr_col_indices", descriptor([4, 4], CSR, u64(3) + bytes(8), rows=rows(12, 8, 40)),
     [12, 8, 40], lambda: Tensor(bytes(12), f32, [4, 4], layout=CsrLayout(3),
                                 aux_buffers=[bytes(8), bytes(40)]), BufferError,
     "buffer 1 (col_indices) is 8 bytes, but this csr layout implies at least 24"),
    ("csr_row_ptr", descriptor([4, 4], CSR, u64(3) + bytes(8), rows=rows(12, 24, 16)),
     [12, 24, 16], lambda: Tensor(bytes(12), f32, [4, 4], layout=CsrLayout(3),
                                  aux_buffers=[bytes(24), bytes(16)]), BufferError,
     "buffer 2 (row_ptr) is 16 bytes, but this csr layout implies at least 40"),
    ("csr_rank_3", descriptor([2, 2, 2], CSR, u64(1) + bytes(8), rows=rows(4, 8, 24)), [4, 8, 24],
     lambda: Tensor(bytes(4), f32, [2, 2, 2], layout=CsrLayout(1),
                    aux_buffers=[bytes(8), bytes(24)]), InvalidDescriptorError,
     "layout does not match this tensor's shape: invalid layout descriptor: CSR layout requires "
     "rank 2, got rank 3"),
    ("scale_buffer_missing", descriptor([4], ROW_MAJOR, rows=rows(16), quant=per_channel(5)), [16],
     lambda: Tensor(bytes(16), f32, [4], quantization=PerChannelAffine.symmetric(0, 5)),
     InvalidDescriptorError,
     "invalid quantization: quantization parameter buffer index 5 is out of range "
     "(buffer_count = 1)"),
    ("scale_buffer_inside_the_layout",
     descriptor([4, 4], CSR, u64(3) + bytes(8), rows=rows(12, 24, 40, 16), quant=per_channel(1)),
     [12, 24, 40, 16],
     lambda: Tensor(bytes(12), f32, [4, 4], layout=CsrLayout(3),
                    aux_buffers=[bytes(24), bytes(40), bytes(16)],
                    quantization=PerChannelAffine.symmetric(0, 1)), InvalidDescriptorError,
     "quantization buffer index 1 is inside the csr layout's own buffers (indices 0..2); "
     "quantization parameters must come after them"),
]


def fill(sizes):
    return [bytes((i * 7 + n) & 0xFF for i in range(n)) for n in sizes]


def read_file(tmp_path, desc, sizes):
    path = tmp_path / "crafted.qlix"
    path.write_bytes(container([("x", desc, fill(sizes))]))
    return quilix.load(str(path))


def drain(source):
    """Every item of a StreamReader over `source`. The reader is dropped here,
    on this thread, even when reading fails: a traceback that kept it would
    let a collection on another thread release it."""
    r = StreamReader(source)
    try:
        return list(r)
    finally:
        r.close()
        del r


def read_stream(desc, sizes):
    return drain(desc + b"".join(fill(sizes)))


def read_pipe(desc, sizes):
    data = desc + b"".join(fill(sizes))
    read_fd, write_fd = os.pipe()

    def produce():
        with os.fdopen(write_fd, "wb", buffering=0) as f:
            f.write(data)

    producer = threading.Thread(target=produce)
    producer.start()
    try:
        with os.fdopen(read_fd, "rb", buffering=0) as f:
            return drain(f)
    finally:
        producer.join()


DOORS = {
    "load": read_file,
    "stream_bytes": lambda tmp_path, desc, sizes: read_stream(desc, sizes),
    "stream_pipe": lambda tmp_path, desc, sizes: read_pipe(desc, sizes),
}


@pytest.mark.parametrize("door", list(DOORS))
@pytest.mark.parametrize("desc, sizes, construct, error, message", [r[1:] for r in REFUSED],
                         ids=[r[0] for r in REFUSED])
def test_readers_refuse_what_the_constructor_refuses(tmp_path, door, desc, sizes, construct,
                                                     error, message):
    with pytest.raises(error) as read:
        DOORS[door](tmp_path, desc, sizes)
    assert type(read.value) is error
    assert str(read.value) == message
    if construct is not None:
        with pytest.raises(error) as made:
            construct()
        assert str(made.value) == message


def test_too_few_buffers_is_refused_alike_but_only_the_constructor_names_its_argument(tmp_path):
    desc = descriptor([4, 4], CSR, u64(3) + bytes(8), rows=rows(12))
    for door in DOORS.values():
        with pytest.raises(InvalidDescriptorError,
                           match=r"^a csr layout needs 3 buffer\(s\), but 1 were supplied$"):
            door(tmp_path, desc, [12])
    with pytest.raises(InvalidDescriptorError,
                       match=r"^a csr layout needs 3 buffer\(s\), but 1 were supplied; pass the "
                             r"rest via aux_buffers=\[\.\.\.\]$"):
        Tensor(bytes(12), f32, [4, 4], layout=CsrLayout(3))


@tensor_hooks
@pytest.mark.parametrize("door", list(DOORS))
@pytest.mark.parametrize("desc, sizes", [
    (descriptor([3], STRIDED, u64(2**64 - 1), rows=rows(12), offset=8), [12]),
    (descriptor([3], ROW_MAJOR, rows=rows(16), offset=4), [16]),
    (descriptor([2**40, 0, 2**40], ROW_MAJOR, rows=rows(0)), [0]),
    (descriptor([2**64 - 1, 3], ROW_MAJOR, rows=rows(0)), [0]),  # a dynamic extent
    (descriptor([4, 4], CSR, u64(3) + bytes(8), rows=rows(12, 24, 40, 16), quant=per_channel(3)),
     [12, 24, 40, 16]),
], ids=["strided_back_to_the_start", "full_after_the_offset", "zero_extent", "dynamic",
        "scales_after"])
def test_readers_hand_out_what_fits(tmp_path, door, desc, sizes):
    got = DOORS[door](tmp_path, desc, sizes)
    (t,) = got.values() if isinstance(got, dict) else got
    assert [quilix._test_store_bytes(t, i) for i in range(t.buffer_count)] == fill(sizes)


@pytest.mark.parametrize("alignment", [0, 64, 2048, 4097, 4351, 2**22])
def test_a_data_alignment_the_writer_would_refuse_is_refused(tmp_path, alignment):
    csr = descriptor([2, 2], CSR, u64(2) + bytes(8), rows=rows(8, 16, 24))
    path = tmp_path / "aligned.qlix"
    data = bytearray(container([("x", csr, fill([8, 16, 24]))]))
    struct.pack_into("<I", data, 16, alignment)
    path.write_bytes(bytes(data))
    message = (f"^invalid frame header: data_buffer_alignment {alignment} is invalid "
               r"\(must be a power of two in \[4096, 2097152\]\)$")
    for read in (quilix.load, quilix.load_kv):
        with pytest.raises(FileError, match=message):
            read(str(path))


def test_entries_sharing_a_descriptor_cost_no_more_than_the_file(tmp_path):
    # 4,096 entries on one 170 KB descriptor: decoded once per entry, the
    # load would hold about 700 MB for a file of under 400 KB.
    path = tmp_path / "shared.qlix"
    path.write_bytes(shared_descriptor(4096, 170_000))
    size = path.stat().st_size
    code = (
        "import quilix\n"
        + PEAK_MEMORY +
        "before = peak()\n"
        "try:\n"
        f"    quilix.load({str(path)!r})\n"
        "except quilix.FileError as e:\n"
        "    print(e)\n"
        "print(peak() - before)\n"
    )
    done = run_fresh(code, timeout=120)
    assert done.returncode == 0, done.stderr
    message, grown = done.stdout.splitlines()
    assert message == ("invalid frame header: the requested entries need more descriptor bytes "
                       f"than the file holds ({size} bytes)")
    # A small multiple of the file, and a few MB for the runtime's workers.
    assert int(grown) < 8 * size + (4 << 20)
    # Any one entry alone reads.
    (t,) = quilix.load(str(path), names=["e4095"]).values()
    assert quilix._test_store_bytes(t, 0) == b"\x07"


def test_the_readers_docstrings_name_every_error_they_refuse_with():
    for reader in [quilix.load, StreamReader]:
        for error in {row[4] for row in REFUSED}:
            assert error.__name__ in reader.__doc__, (reader, error)
        # ...and where what they do not check is checked.
        assert "Tensor.to_scipy checks them" in " ".join(reader.__doc__.split()), reader


@pytest.mark.parametrize("door", list(DOORS))
def test_index_contents_pass_the_readers_and_are_checked_at_to_scipy(tmp_path, door):
    # Sizes that fit, contents that are noise: the readers hand them out as
    # they are, and SciPy is not given them.
    csr = descriptor([2, 2], CSR, u64(2) + bytes(8), rows=rows(8, 16, 24))
    got = DOORS[door](tmp_path, csr, [8, 16, 24])
    (t,) = got.values() if isinstance(got, dict) else got
    first_pointer = struct.unpack("<Q", fill([24])[0][:8])[0]
    with pytest.raises(InvalidDescriptorError) as info:
        t.to_scipy()
    assert str(info.value) == f"row_ptr[0] = {first_pointer}; the pointers must start at 0"
