"""The core's utilities: the native checks, and the journey reader's line
numbers as a caller sees them."""
import pytest

import Tessivar
from native_build import build_and_run


def test_native_utilities(tmp_path):
    build_and_run(tmp_path, "core_test.cpp", ["functions.cpp"])


def _crlf_split_by_the_buffer(tail):
    """Header, lines up to one that ends at the last byte of the reader's
    first 1 MiB fill with "\r", the "\n" of its pair opening the next fill,
    then `tail`; also the file line number of the first line of `tail`."""
    head, filler = b"path,conv\n", b"a>b,1\n"
    n, rest = divmod((1 << 20) - 1 - len(head), len(filler))
    line = b"c>" + b"d" * (rest - 4) + b",1"
    assert len(head + filler * n + line) == (1 << 20) - 1
    return head + filler * n + line + b"\r\n" + tail, n + 3


def test_short_row_of_a_crlf_file_names_its_line(tmp_path):
    # A "\r\n" pair ends one line: the line numbers in errors are those of
    # an editor, also where the pair is split between two reads.
    big, big_line = _crlf_split_by_the_buffer(b"e\r\nf,2\r\n")
    for data, line in [(b"path,conv\r\na,1\r\nb,2\r\nc\r\nd,1\r\n", 4),
                       (b"path,conv\r\n\r\na,1\r\nc\r\n", 4),
                       (big, big_line)]:
        src = tmp_path / "j.csv"
        src.write_bytes(data)
        with pytest.raises(ValueError, match=r", line %d: 1 field\(s\), field 2 is needed$" % line):
            Tessivar.heuristic_models(str(src), "path", "conv", verbose=0)
