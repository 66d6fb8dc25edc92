"""What the readers' tests share of tests/sigmf/: the cases of cases.json, laid out in a folder as
each names them, and the nesting depth of SigMF metadata as README.md counts it, written apart
from every reader so that the readers' tests can check theirs against it."""
import json
import pathlib
import shutil

CASES_DIR = pathlib.Path(__file__).resolve().parent
CASES = json.loads((CASES_DIR / "cases.json").read_text(encoding="utf-8"))


def make_case(case, folder, data=None):
    """Writes the case's metadata into `folder`, and its data file if it has one: `data(meta)`'s
    bytes, or zeros; returns the metadata's path."""
    meta = folder / case["meta"]
    if case.get("directory"):
        meta.mkdir()
    elif "nest" in case:
        n = case["nest"]
        meta.write_text(n["head"] + n["open"] * n["times"] + n["close"] * n["times"] + n["tail"], encoding="utf-8")
    else:
        shutil.copyfile(CASES_DIR / case["meta"], meta)
    if case["data_bytes"] is not None:
        contents = data(meta) if data else b"\0" * case["data_bytes"]
        (folder / (case["meta"][: -len(".sigmf-meta")] + ".sigmf-data")).write_bytes(contents)
    return meta


def deepest(text):
    """The most arrays and objects open at once in `text`, byte by byte as tests/sigmf/README.md
    counts them."""
    level = top = 0
    inside = escape = False
    for c in text:
        if inside:
            if escape:
                escape = False
            elif c == ord("\\"):
                escape = True
            elif c == ord('"'):
                inside = False
        elif c == ord('"'):
            inside = True
        elif c in b"[{":
            level += 1
            top = max(top, level)
        elif c in b"]}":
            level -= 1
    return top


def write_annotated(meta, n, data_samples=1 << 16):
    """Writes SigMF metadata `meta` (a cf32_le recording with `data_samples` zero samples beside
    it) holding `n` annotations of about 75 bytes each, in descending order of start so that
    readers sort them, chunk by chunk so that writing it costs no memory of its size; returns
    the metadata's size in bytes."""
    meta = pathlib.Path(meta)
    with open(meta, "w", encoding="utf-8") as f:
        f.write('{"global": {"core:datatype": "cf32_le", "core:version": "1.0.0", "core:sample_rate": 1e6},\n'
                ' "captures": [{"core:sample_start": 0}],\n "annotations": [\n')
        for lo in range(0, n, 10000):
            f.write(",\n".join(
                f'  {{"core:sample_start": {7 * (n - k)}, "core:sample_count": 5, "core:label": "burst {k}",'
                f' "core:comment": "made"}}' for k in range(lo, min(n, lo + 10000))))
            f.write(",\n" if lo + 10000 < n else "\n")
        f.write(" ]\n}\n")
    with open(meta.with_name(meta.name[: -len(".sigmf-meta")] + ".sigmf-data"), "wb") as f:
        f.truncate(8 * data_samples)
    return meta.stat().st_size


# Runs a command and prints its peak resident size and exit status. A child's ru_maxrss counts the
# memory of the process it was forked from, so the command is started from this small one rather
# than from a test or benchmark holding much.
_LAUNCH = """
import os, sys
pid = os.posix_spawn(sys.argv[1], sys.argv[1:], os.environ,
                     file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)])
_, status, usage = os.wait4(pid, 0)
print(usage.ru_maxrss * 1024, os.waitstatus_to_exitcode(status))
"""


def measured(argv, env=None):
    """Runs `argv` (its output discarded) from a small launcher and gives (its peak resident
    bytes, the wall seconds, its exit status, its standard error). The peak includes the
    launcher's few MiB, alike for every command."""
    import subprocess
    import sys
    import time

    start = time.perf_counter()
    r = subprocess.run([sys.executable, "-c", _LAUNCH, *map(str, argv)], env=env, capture_output=True)
    seconds = time.perf_counter() - start
    rss, status = map(int, r.stdout.split())
    return rss, seconds, status, r.stderr.decode(errors="replace")


def not_text(raw):
    """Why the metadata bytes `raw` are not JSON text as tests/sigmf/README.md's first rule says,
    or None when they may be: Python's own UTF-8 decoder finds the first byte that is not UTF-8."""
    at = 3 if raw.startswith(b"\xef\xbb\xbf") else 0
    while at < len(raw) and raw[at] in b" \t\n\r":
        at += 1
    if at < len(raw) and raw[at] not in b'{["-0123456789tfn':
        c = raw[at]
        shown = f'"{chr(c)}"' if 0x20 < c < 0x7F else f"byte 0x{c:02x}"
        return f"it begins with {shown}, which begins no JSON value"
    try:
        raw.decode("utf-8")
        bad = len(raw)
    except UnicodeDecodeError as e:
        bad = e.start
    nul = raw.find(b"\0")
    if 0 <= nul < bad:
        return f"a NUL byte at offset {nul}"
    if bad < len(raw):
        return f"a byte that is not UTF-8 at offset {bad}"
    return None


def texts_near_text(seed, n):
    """`n` metadata texts that are mostly text, broken in the ways the first rule names: random
    bytes, NUL bytes, truncated, overlong and surrogate UTF-8 forms, code points past U+10FFFF,
    in JSON-like text after a byte order mark and whitespace or not."""
    import random

    rng = random.Random(seed)
    pieces = [b'{"global": ', b"[", b'"', b"\\", b" ", b"\n", b"a", b"1", b"\xc3\xa9", b"\xe2\x82\xac",
              b"\xf0\x9f\x98\x80", b"\0", b"\xc0\xaf", b"\xe0\x80\xaf", b"\xed\xa0\x80", b"\xf4\x90\x80\x80",
              b"\xe2\x82", b"\xff", b"\x80", b"\xf5", b"x", b"\t"]
    out = []
    for _ in range(n):
        head = rng.choice([b"", b"\xef\xbb\xbf", b" \r\n", b"\xef\xbb\xbf\t"])
        body = b"".join(rng.choice(pieces) for _ in range(rng.randrange(1, 12)))
        if rng.random() < 0.2:
            body = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 40)))
        out.append(head + body)
    return out
