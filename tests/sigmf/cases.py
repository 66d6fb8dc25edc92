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
