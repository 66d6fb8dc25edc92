"""The manual page against the tool and docs/cli.md: every option --help lists is in both, the
page's sections say what cli.md's say, and every variable the tool reads has its entry. The page
is rendered by groff and cli.md read with rules of this file's own, so a section the page's maker
drops or garbles shows.
"""
import gzip
import os
import pathlib
import re
import shutil
import subprocess

import pytest

BIN = os.environ.get("THRESH_DETECT", "thresh-detect")
ROOT = pathlib.Path(__file__).resolve().parents[2]
CLI_MD = ROOT / "docs" / "cli.md"


@pytest.fixture(scope="module")
def manual():
    """The rendered page, as plain text: its sections by name, in their order."""
    path = os.environ.get("THRESH_DETECT_MANUAL")
    if not path:
        pytest.skip("the manual page was not built (no python3 at configure time)")
    if shutil.which("groff") is None:
        pytest.skip("groff is not installed")
    with gzip.open(path) as f:
        roff = f.read()
    # No hyphenation, and lines long enough that no word is cut.
    r = subprocess.run(["groff", "-man", "-Tutf8", "-rHY=0", "-rLL=2000n", "-P-cbou"], input=roff,
                       capture_output=True, check=True)
    assert r.stderr == b"", r.stderr
    sections, name = {}, None
    for line in r.stdout.decode().splitlines():
        if re.fullmatch(r"[A-Z][A-Z ]+", line):
            name = line
            sections[name] = []
        elif name:
            sections[name].append(line)
    return {k: "\n".join(v) for k, v in sections.items()}


def markdown_sections():
    """docs/cli.md's ## sections: their title and text."""
    out, name = {}, None
    for line in CLI_MD.read_text().splitlines():
        if line.startswith("## "):
            name = line[3:].strip()
            out[name] = []
        elif name:
            out[name].append(line)
    return {k: "\n".join(v) for k, v in out.items()}


def words(text):
    """The words a reader reads: no Markdown marks, headings' hashes, list bullets, or table
    heads and rules (the page gives a table as its rows), and no spacing."""
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = re.sub(r"^\|.*\|\n\|[-:| ]+\|$", " ", text, flags=re.M)  # a table's head and rule
    text = re.sub(r"^(```\w*|#+ )", " ", text, flags=re.M)
    text = re.sub(r"^\s*(- |\u2022 )", " ", text, flags=re.M)
    for mark in ("`", "**"):
        text = text.replace(mark, "")
    text = text.replace("|", " ").replace("\u2022", " ")
    return text.replace("\u2014", "-").replace("\u2010", "-").replace("\u2212", "-").split()


def help_options():
    """The long options --help lists, and the short ones."""
    text = subprocess.run([BIN, "--help"], capture_output=True, check=True, timeout=60).stdout.decode()
    return sorted(set(re.findall(r"^\s+(?:-\w,)?(--[\w-]+)", text, re.M)) |
                  set(re.findall(r"^\s+(-\w),--", text, re.M)))


def test_every_option_of_help_is_in_the_manual_and_cli_md(manual):
    options = help_options()
    assert "--gap" in options and "-t" in options, options
    table = markdown_sections()["Options"]
    documented = set(re.findall(r"^\| (.*?) \|", table, re.M))
    for option in options:
        assert any(re.search(rf"`{re.escape(option)}`", row) for row in documented), f"{option} not in cli.md's table"
        assert re.search(rf"(^|[\s,]){re.escape(option)}\b", manual["OPTIONS"], re.M), f"{option} not in the manual"


@pytest.mark.parametrize("section", ["Synopsis", "Description", "Input", "Output formats", "Output file",
                                     "Exit status", "Signals", "Live monitoring", "Environment", "Examples"])
def test_manual_section_says_what_cli_md_says(manual, section):
    page = manual.get(section.upper())
    assert page is not None, f"no {section.upper()} section in the manual: {list(manual)}"
    assert words(page) == words(markdown_sections()[section])


def test_every_variable_the_tool_reads_is_in_the_environment_section(manual):
    # The tool's own sources and the library's: whatever they getenv() is the user's to set.
    read = set()
    for d in ("cli", "src"):
        for f in (ROOT / d).rglob("*.c*"):
            read |= set(re.findall(r'getenv\("(\w+)"\)', f.read_text(errors="replace")))
    read |= {"OMP_NUM_THREADS"}  # read by the OpenMP runtime for -j's default
    assert "THRESH_ISA" in read and "OMP_WAIT_POLICY" in read, read
    listed = set(re.findall(r"^\s*([A-Z][A-Z_]+)$", manual["ENVIRONMENT"], re.M))
    assert read <= listed, f"read but not in the manual: {read - listed}"
