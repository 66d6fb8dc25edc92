#!/usr/bin/python3
"""Runs every command and code example of README.md and docs/*.md as written; compares shown output.

The convention (docs/testing.md#doc-examples):
- ```sh blocks run with bash -e (a pipeline's status is its last command's, as in a shell),
  ```python blocks with /usr/bin/python3, ```c and ```cpp blocks are compiled against the
  library and run. Each page's blocks run in order in one
  temporary directory holding the fixtures (FIXTURES below), with the build's tools on PATH, its
  Python module (and the GNU Radio block, when built) on PYTHONPATH.
- HTML comments right above a block (blank lines between allowed) set how it runs:
    <!-- not run: REASON -->       not run; counted and listed as skipped with REASON
    <!-- output -->                the ```text block right after this one holds its output
                                   (standard output and standard error), compared after NORMALISE
    <!-- example: KEY ... -->      wrap=main  a C/C++ fragment: compiled as the body of main()
                                              (its #include lines go above main); further lines of
                                              the comment are hidden code put before the body
                                   continues  a python block run after the page's previous python
                                              block(s), as one program
                                   exit=N     the command's exit status is N, not 0
                                   needs=F    skipped (and listed) when F (gnuradio) is not built
- ```text, ```json and unlabelled blocks are shown, not run; a block in any other language must say
  <!-- not run: REASON -->.

Usage: run_examples.py --source DIR --build DIR [--tools DIR] [--python DIR] [--gnuradio DIR]
                       [--lib DIR] [--only PAGE[:LINE]] [--show]
Exit status 0 when every example that ran passed, 1 when one failed, 77 when the tools it needs
are not built (ctest then reports the test as skipped).
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

RUN = {"sh": "sh", "bash": "sh", "python": "python", "c": "c", "cpp": "cpp", "c++": "cpp"}
SHOWN = {"", "text", "json", "console-output"}
FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})\s*([\w+-]*)")
COMMENT = re.compile(r"<!--(.*?)-->", re.S)
TIMING = re.compile(r"\b\d+(?:\.\d+)?\s?(?:ns|us|µs|ms|s)\b")
TIMEOUT = 300

# The files every page's directory starts with: the demo recording, its samples as a raw cf32
# file, and the same samples stored as cu8 (rtl_sdr's datatype) and as ci16_le.
FIXTURES = ("thresh-demo.sigmf-meta", "thresh-demo.sigmf-data", "capture.cf32", "rtl.cu8", "capture.cs16")


class Block:
    """One fenced block: where it starts, its language, its text, and the markers above it."""

    def __init__(self, page, line, lang, text, comments):
        self.page, self.line, self.lang, self.text = page, line, lang, text
        self.skip = None       # reason it is not run
        self.output = False    # the next shown block is its output
        self.expected = None   # (line, text) of that output
        self.wrap = False
        self.setup = ""
        self.continues = False
        self.exit = 0
        self.needs = []
        self.error = None      # a malformed marker
        for c in comments:
            self._marker(c)

    def where(self):
        return f"{self.page}:{self.line}"

    def _marker(self, comment):
        head, _, rest = comment.strip().partition("\n")
        head = head.strip()
        if head.startswith("not run:"):
            self.skip = head[len("not run:"):].strip()
            if not self.skip:
                self.error = "<!-- not run: --> without a reason: say why it cannot run here"
        elif head.startswith("not run"):
            self.error = f"write <!-- not run: REASON -->, not <!-- {head} -->"
        elif head == "output":
            self.output = True
        elif head.startswith("example:"):
            for word in head[len("example:"):].split():
                key, _, value = word.partition("=")
                if key == "wrap" and value == "main":
                    self.wrap = True
                elif key == "continues" and not value:
                    self.continues = True
                elif key == "exit" and value.isdigit():
                    self.exit = int(value)
                elif key == "needs" and value:
                    self.needs += value.split(",")
                else:
                    self.error = f"unknown example setting {word!r} (known: wrap=main, continues, exit=N, needs=F)"
            self.setup = rest
        # any other comment is prose for the reader


def blocks(page, text):
    """The fenced blocks of a page, each with the HTML comments right above it."""
    lines = text.split("\n")
    out, i, pending, last_comment_end = [], 0, [], -1
    while i < len(lines):
        m = FENCE.match(lines[i])
        if m:
            fence, lang = m.group(1), m.group(2).lower()
            body, j = [], i + 1
            while j < len(lines):
                e = FENCE.match(lines[j])
                if e and e.group(1)[0] == fence[0] and len(e.group(1)) >= len(fence) and not e.group(2):
                    break
                body.append(lines[j])
                j += 1
            comments = pending if last_comment_end == i - 1 else []
            out.append(Block(page, i + 1, lang, "\n".join(body) + "\n", comments))
            pending, i = [], j + 1
            continue
        stripped = lines[i].strip()
        if stripped.startswith("<!--"):
            j = i
            while "-->" not in lines[j] and j + 1 < len(lines):
                j += 1
            found = COMMENT.search("\n".join(lines[i:j + 1]))
            if last_comment_end != i - 1:
                pending = []
            if found:
                pending.append(found.group(1))
            last_comment_end, i = j, j + 1
            continue
        if stripped == "" and last_comment_end == i - 1:
            last_comment_end = i  # blank lines between a marker and its block
        elif stripped:
            pending = []
        i += 1
    # Pair each command marked <!-- output --> with the shown block after it.
    for k, b in enumerate(out):
        if b.output:
            nxt = out[k + 1] if k + 1 < len(out) else None
            if b.lang in SHOWN:
                b.error = "<!-- output --> goes right above the command block, not above its ```text output"
            elif nxt is None or nxt.lang != "text":
                b.error = "marked <!-- output --> but the next block is not a ```text block"
            else:
                b.expected = (nxt.line, nxt.text)
    return out


def normalise(text):
    """Output as compared: timing figures as <time>, trailing spaces and blank lines dropped."""
    lines = [TIMING.sub("<time>", line.rstrip()) for line in text.rstrip("\n").split("\n")]
    while lines and not lines[-1]:
        lines.pop()
    return lines


def matches(expected, actual):
    """Whether actual lines match expected ones, where an expected line `...` stands for any lines."""
    if not expected:
        return not actual
    if expected[0] == "...":
        return any(matches(expected[1:], actual[k:]) for k in range(len(actual) + 1))
    return bool(actual) and expected[0] == actual[0] and matches(expected[1:], actual[1:])


class Runner:
    def __init__(self, args):
        self.args = args
        self.source = os.path.abspath(args.source)
        self.env = dict(os.environ)
        path = [p for p in (args.tools,) if p]
        self.env["PATH"] = os.pathsep.join(path + [self.env.get("PATH", "/usr/bin:/bin")])
        pythonpath = [p for p in (args.python, args.gnuradio) if p]
        self.env["PYTHONPATH"] = os.pathsep.join(pythonpath)
        libs = [p for p in (args.lib, args.gnuradio_lib) if p]
        self.env["LD_LIBRARY_PATH"] = os.pathsep.join(libs + [self.env.get("LD_LIBRARY_PATH", "")]).rstrip(os.pathsep)
        self.env.update(PYTHONDONTWRITEBYTECODE="1", MPLBACKEND="Agg", THRESH_SOURCE=self.source)
        self.features = {"gnuradio": bool(args.gnuradio)}
        self.ran, self.skipped, self.failed = 0, [], []

    def fixtures(self, into):
        """Writes the fixtures once (a cache in `into`), returns the directory holding them."""
        d = os.path.join(into, "fixtures")
        os.mkdir(d)
        subprocess.run(["thresh-detect", "demo", d], env=self.env, check=True, capture_output=True)
        os.symlink("thresh-demo.sigmf-data", os.path.join(d, "capture.cf32"))
        code = ("import numpy as np, sys\n"
                "z = np.fromfile(sys.argv[1], np.float32)\n"
                "np.clip(np.rint(z * 127.5 + 127.5), 0, 255).astype(np.uint8).tofile(sys.argv[2])\n"
                "np.clip(np.rint(z * 32768), -32768, 32767).astype('<i2').tofile(sys.argv[3])\n")
        subprocess.run(["/usr/bin/python3", "-c", code, os.path.join(d, "thresh-demo.sigmf-data"),
                        os.path.join(d, "rtl.cu8"), os.path.join(d, "capture.cs16")], env=self.env, check=True)
        return d

    def run(self, pages):
        with tempfile.TemporaryDirectory(prefix="thresh-docs-") as tmp:
            fixtures = self.fixtures(tmp)
            for page in pages:
                rel = os.path.relpath(page, self.source)
                with open(page, encoding="utf-8") as f:
                    found = blocks(rel, f.read())
                work = os.path.join(tmp, rel.replace(os.sep, "_"))
                os.mkdir(work)
                for name in FIXTURES:
                    os.symlink(os.path.realpath(os.path.join(fixtures, name)), os.path.join(work, name))
                chain = []
                for b in found:
                    self.one(b, work, chain)
        return self.report()

    def selected(self, b):
        only = self.args.only
        if not only:
            return True
        page, _, line = only.partition(":")
        return b.page == page and (not line or b.line == int(line))

    def one(self, b, work, chain):
        kind = RUN.get(b.lang)
        if b.error:
            return self.fail(b, b.error)
        if b.lang in SHOWN:
            return
        if kind is None and b.skip is None:
            return self.fail(b, f"no runner for ```{b.lang}: mark it <!-- not run: REASON --> or use sh, python, c or cpp")
        if kind == "python" and not b.continues:
            chain.clear()
        if kind == "python" and b.skip is None:
            chain.append(b.text)
        if not self.selected(b):
            return
        if b.skip is not None:
            self.skipped.append((b, b.skip))
            return
        missing = [f for f in b.needs if not self.features.get(f)]
        if missing:
            self.skipped.append((b, f"needs {', '.join(missing)}, not built here"))
            return
        if kind == "sh":
            cmd = ["bash", "-e", "-c", b.text]
        elif kind == "python":
            script = os.path.join(work, f"example_{b.line}.py")
            with open(script, "w", encoding="utf-8") as f:
                f.write("\n".join(chain))
            cmd = ["/usr/bin/python3", script]
        else:
            cmd = self.compile(b, work)
            if cmd is None:
                return
        try:
            p = subprocess.run(cmd, cwd=work, env=self.env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            return self.fail(b, f"did not finish in {TIMEOUT} s")
        out = p.stdout.decode("utf-8", "replace")
        if self.args.show:
            print(f"docs: {b.where()} printed:\n{out}", end="" if out.endswith("\n") else "\n")
        if p.returncode != b.exit:
            return self.fail(b, f"exit status {p.returncode}, expected {b.exit}", out)
        if b.expected:
            line, text = b.expected
            want, got = normalise(text), normalise(out)
            if not matches(want, got):
                return self.fail(b, f"output differs from the ```text block at {b.page}:{line}",
                                 "expected:\n" + "\n".join(want) + "\ngot:\n" + "\n".join(got))
        self.ran += 1
        print(f"docs: {b.where()} ({b.lang}) ok")

    def compile(self, b, work):
        """Builds a C or C++ block against the library; the command that runs it, or None."""
        cpp = RUN[b.lang] == "cpp"
        src = os.path.join(work, f"example_{b.line}.{'cpp' if cpp else 'c'}")
        text = b.text
        if b.wrap:
            includes = [l for l in text.split("\n") if l.lstrip().startswith("#include")]
            body = [l for l in text.split("\n") if not l.lstrip().startswith("#include")]
            std = (["#include <complex>", "#include <cstdint>", "#include <cstdio>", "#include <iostream>",
                    "#include <vector>", "#include <thresh/thresh.hpp>"] if cpp else
                   ["#include <stdint.h>", "#include <stdio.h>", "#include <stdlib.h>", "#include <string.h>",
                    "#include <thresh/thresh.h>"])
            text = "\n".join(std + includes + ["int main(void) {" if not cpp else "int main() {",
                                                f"#line 1 \"hidden setup at {b.page}:{b.line}\"",
                                                b.setup,
                                                f"#line {b.line + 1} \"{b.page}\""] + body +
                             ["return 0;", "}"]) + "\n"
        else:
            text = f"#line {b.line + 1} \"{b.page}\"\n" + text
        with open(src, "w", encoding="utf-8") as f:
            f.write(text)
        exe = src.rsplit(".", 1)[0]
        compiler = ["c++", "-std=c++20"] if cpp else ["cc", "-std=c11"]
        cmd = compiler + ["-O1", "-ffp-contract=off", "-Wall", "-Werror", "-I", os.path.join(self.source, "include"),
                          src, "-o", exe, "-L", self.args.lib, "-lthresh", "-Wl,-rpath," + self.args.lib]
        if not cpp:
            cmd.append("-lm")
        p = subprocess.run(cmd, cwd=work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if p.returncode != 0:
            self.fail(b, "does not compile", p.stdout.decode("utf-8", "replace"))
            return None
        return [exe]

    def fail(self, b, why, detail=""):
        self.failed.append(b)
        tail = "\n".join(detail.rstrip("\n").split("\n")[-40:])
        print(f"FAIL {b.where()} ({b.lang or 'no language'}): {why}" + ("\n  " + tail.replace("\n", "\n  ") if tail else ""))

    def report(self):
        for b, why in self.skipped:
            print(f"docs: skipped {b.where()} ({b.lang}): {why}")
        print(f"docs: {self.ran} examples ran, {len(self.skipped)} skipped, {len(self.failed)} failed")
        if self.failed:
            print("docs: failed: " + ", ".join(b.where() for b in self.failed))
        return 1 if self.failed else 0


SELF_CHECK = """# page
```sh
echo fine
```

<!-- output -->
```sh
echo one; echo 'took 12.5 ms'
```
```text
one
took 3 ms
```

<!-- output -->
```sh
echo two
```
```text
three
```

```sh
false
```

<!-- not run: shown only -->
```sh
rm -rf /
```

```cmake
project(x)
```

<!-- output -->
```text
misplaced
```

<!-- not run -->
```sh
true
```
"""


def self_check(runner):
    """The runner must pass two blocks, skip one and fail the rest on a page made to hold them."""
    work = tempfile.mkdtemp(prefix="thresh-docs-check-")
    found = blocks("page.md", SELF_CHECK)
    saved = runner.ran, runner.skipped, runner.failed, runner.args.only
    runner.ran, runner.skipped, runner.failed, runner.args.only = 0, [], [], ""

    quiet = open(os.devnull, "w")
    stdout, sys.stdout = sys.stdout, quiet
    try:
        for b in found:
            runner.one(b, work, [])
    finally:
        sys.stdout = stdout
        quiet.close()
    got = (runner.ran, [b.line for b, _ in runner.skipped], [b.line for b in runner.failed])
    runner.ran, runner.skipped, runner.failed, runner.args.only = saved
    shutil.rmtree(work)
    if got != (2, [28], [16, 23, 32, 37, 42]):
        sys.exit(f"run_examples: the self-check's page gave (ran, skipped lines, failed lines) {got}, "
                 "expected (2, [28], [16, 23, 32, 37, 42])")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--source", required=True)
    ap.add_argument("--tools", default="", help="directory holding thresh-detect")
    ap.add_argument("--python", default="", help="directory to put on PYTHONPATH for `import thresh`")
    ap.add_argument("--gnuradio", default="", help="directory to put on PYTHONPATH for `from gnuradio import thresh`")
    ap.add_argument("--gnuradio-lib", default="", help="directory holding libgnuradio-thresh")
    ap.add_argument("--lib", default="", help="directory holding libthresh.so")
    ap.add_argument("--only", default="", help="run only PAGE (relative to --source) or PAGE:LINE")
    ap.add_argument("--show", action="store_true", help="print what each example printed (to write its ```text block)")
    args = ap.parse_args()
    missing = [name for name, path in (("thresh-detect (--tools)", args.tools), ("the Python module (--python)", args.python),
                                       ("the library (--lib)", args.lib)) if not path or not os.path.isdir(path)]
    if missing:
        print("run_examples: skipped: not built: " + ", ".join(missing))
        return 77
    runner = Runner(args)
    self_check(runner)
    docs = os.path.join(args.source, "docs")
    pages = [os.path.join(args.source, "README.md")]
    pages += sorted(os.path.join(docs, n) for n in os.listdir(docs) if n.endswith(".md"))
    return runner.run(pages)


if __name__ == "__main__":
    sys.exit(main())
