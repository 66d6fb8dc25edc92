#!/usr/bin/python3
"""Every relative link and #anchor in README.md and docs/*.md resolves; no network.

A link or image names a file or folder that exists, relative to the page; an #anchor names a
heading of the page it points into, slugged as GitHub slugs headings. Links with a scheme
(https:, mailto:) are not followed. Before the real pages, the check runs on a small page with one
broken link and one broken anchor and fails unless it reports both, so a check that finds nothing
cannot pass by accident.

Usage: check_links.py SOURCE_DIR
"""

import os
import re
import sys
import tempfile

FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})")
# [text](target "title") or ![alt](target); the text may hold one level of brackets and span lines.
INLINE = re.compile(r"!?\[(?:[^\[\]]|\[[^\[\]]*\])*\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE = re.compile(r"^ {0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+\"[^\"]*\")?\s*$", re.M)
HEADING = re.compile(r"^ {0,3}#{1,6}\s+(.*?)\s*#*\s*$")
INLINE_CODE = re.compile(r"(`+)(.+?)\1", re.S)


def outside_code(lines):
    """Each line, or "" for the lines of fenced code blocks and their fences."""
    fence = None
    for line in lines:
        m = FENCE.match(line)
        if fence is None and m:
            fence = m.group(1)
            yield ""
        elif fence is not None:
            if m and m.group(1)[0] == fence[0] and len(m.group(1)) >= len(fence):
                fence = None
            yield ""
        else:
            yield line


def prose(text):
    """The text with fenced code blocks and inline code blanked, line structure kept."""
    text = "\n".join(outside_code(text.split("\n")))
    return INLINE_CODE.sub(lambda m: " " * len(m.group(0)), text)


def slug(heading):
    """GitHub's anchor for a heading: markup dropped, lower case, punctuation removed, spaces to -."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # a link's text only
    text = text.replace("`", "").lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path, cache={}):
    """The anchors of the headings of a Markdown file (a repeated heading gets -1, -2, ...)."""
    if path not in cache:
        with open(path, encoding="utf-8") as f:
            lines = f.read().split("\n")
        seen, found = {}, set()
        for line in outside_code(lines):
            h = HEADING.match(line)
            if h:
                base = slug(h.group(1))
                n = seen.get(base, 0)
                seen[base] = n + 1
                found.add(base if n == 0 else f"{base}-{n}")
        cache[path] = found
    return cache[path]


def problems(page):
    """One line per link of `page` that does not resolve."""
    with open(page, encoding="utf-8") as f:
        text = prose(f.read())
    targets = [m.group(1) for m in INLINE.finditer(text)] + [m.group(1) for m in REFERENCE.finditer(text)]
    out = []
    for target in targets:
        if not target or re.match(r"^[a-zA-Z][a-zA-Z0-9+.-]*:", target):
            continue
        path, _, anchor = target.partition("#")
        resolved = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
        if not os.path.exists(resolved):
            out.append(f"{page}: link to {target}: {resolved} does not exist")
        elif anchor and resolved.endswith(".md") and anchor not in anchors(resolved):
            out.append(f"{page}: link to {target}: no heading with anchor #{anchor} in {resolved}")
    return out


def self_check():
    """The check must report a missing file and a missing anchor on a page made to have both."""
    with tempfile.TemporaryDirectory() as d:
        page = os.path.join(d, "page.md")
        with open(page, "w", encoding="utf-8") as f:
            f.write("# A `heading`: here\n\n[ok](#a-heading-here) [ok](page.md#a-heading-here)\n"
                    "[gone](missing.md) [wrong](#no-such-heading)\n"
                    "```\n[in code](not-checked.md)\n```\n`[inline](not-checked.md)`\n")
        found = problems(page)
    want = ["missing.md", "#no-such-heading"]
    if len(found) != 2 or not all(any(w in line for line in found) for w in want):
        sys.exit("check_links: the self-check on a page with two broken links reported:\n  "
                 + "\n  ".join(found or ["nothing"]))


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip().splitlines()[-1])
    root = sys.argv[1]
    self_check()
    docs = os.path.join(root, "docs")
    pages = [os.path.join(root, "README.md")]
    pages += sorted(os.path.join(docs, n) for n in os.listdir(docs) if n.endswith(".md"))
    found = [line for page in pages for line in problems(page)]
    for line in found:
        print(line, file=sys.stderr)
    if found:
        sys.exit(f"check_links: {len(found)} broken link(s) in {len(pages)} pages")
    print(f"check_links: every link in {len(pages)} pages resolves")


if __name__ == "__main__":
    main()
