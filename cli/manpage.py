#!/usr/bin/env python3
"""Writes the thresh-detect(1) manual page from docs/cli.md, so that the manual and the reference
a reader finds online are one text: every section of cli.md, in its order, in roff.

Usage: manpage.py docs/cli.md VERSION OUT.1

cli.md keeps to the Markdown this reads: ## and ### headings, paragraphs, "- " lists (nested by
two spaces, a paragraph of an item indented like it), tables, fenced or four-space code, and
inline `code`, **bold** and [links](...), whose text alone is kept.
"""
import re
import sys


def blocks(lines):
    """The Markdown blocks of `lines` (indentation already removed): (kind, payload) pairs."""
    out, i = [], 0
    while i < len(lines):
        line = lines[i]
        if not line.strip():
            i += 1
        elif line.startswith("```"):
            end = next(j for j in range(i + 1, len(lines)) if lines[j].startswith("```"))
            out.append(("code", lines[i + 1:end]))
            i = end + 1
        elif line.startswith("    "):
            j = i
            while j < len(lines) and (lines[j].startswith("    ") or not lines[j].strip()):
                j += 1
            out.append(("code", [l[4:] for l in lines[i:j]]))
            i = j
        elif line.startswith("#"):
            level = len(line) - len(line.lstrip("#"))
            out.append(("heading", (level, line[level:].strip())))
            i += 1
        elif line.startswith("|"):
            j = i
            while j < len(lines) and lines[j].startswith("|"):
                j += 1
            rows = [[c.strip() for c in l.strip().strip("|").split("|")] for l in lines[i:j]]
            out.append(("table", [r for r in rows if not all(re.fullmatch(r":?-+:?", c) for c in r)]))
            i = j
        elif line.startswith("- "):
            items = []
            while i < len(lines) and lines[i].startswith("- "):
                body, i = [lines[i][2:]], i + 1
                # The item goes on over lines indented by two, blank lines between them included.
                while i < len(lines) and (lines[i].startswith("  ") or (
                        not lines[i].strip() and i + 1 < len(lines) and lines[i + 1].startswith("  "))):
                    body.append(lines[i][2:])
                    i += 1
                items.append(blocks(body))
                while i < len(lines) and not lines[i].strip() and i + 1 < len(lines) and lines[i + 1].startswith("- "):
                    i += 1
            out.append(("list", items))
        else:
            j = i
            while j < len(lines) and lines[j].strip() and not re.match(r"(- |\||```|#)", lines[j]):
                j += 1
            out.append(("para", " ".join(l.strip() for l in lines[i:j])))
            i = j
    return out


def escape(text):
    """Plain text as roff: backslashes, minus signs and the few characters outside ASCII."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return text.replace("\u2014", "\\(em").replace("\u00b1", "\\(+-")


def inline(text):
    """A paragraph's Markdown as roff text: `code` and **bold** in bold, links by their text."""
    text = re.sub(r"\*\*(`[^`]*`)\*\*", r"\1", text)  # bold code is bold already
    parts = re.split(r"(`[^`]*`)", text)
    out = []
    for p in parts:
        if p.startswith("`") and p.endswith("`") and len(p) > 1:
            out.append("\\fB" + escape(p[1:-1]) + "\\fR")
            continue
        p = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", p)
        pieces = re.split(r"\*\*(.+?)\*\*", p)
        out.append("".join("\\fB" + escape(x) + "\\fR" if k % 2 else escape(x) for k, x in enumerate(pieces)))
    return line_safe("".join(out))


def line_safe(text):
    """Text that roff cannot take for a request: a leading . or ' is guarded."""
    return "\\&" + text if text[:1] in (".", "'") else text


def plain(text):
    """A heading's or tag's text without its Markdown."""
    return re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text).replace("`", "").replace("**", "")


def table(rows):
    """A table as tagged paragraphs: the first cell the tag, the others its text. The options
    table's tag is the option and its argument, and its default follows the meaning."""
    head, body = rows[0], rows[1:]
    out = []
    for r in body:
        if [h.lower() for h in head] == ["option", "argument", "default", "meaning"]:
            tag = r[0] + (" " + r[1] if r[1] else "")
            # A default in parentheses already says what it is: "(required)".
            default = r[2] if r[2].startswith("(") else f"(default: {r[2]})"
            text = r[3] + (" " + default if r[2] else "")
        else:
            tag, text = r[0], "; ".join(c for c in r[1:] if c)
        out += [".TP", inline(tag), inline(text)]
    return out


def roff(bs, depth=0):
    """The roff lines of blocks `bs`, lists nested `depth` deep."""
    out = []
    for kind, x in bs:
        if kind == "heading":
            level, text = x
            title = plain(text).upper() if level == 2 else plain(text)
            out.append((".SH" if level == 2 else ".SS") + ' "' + escape(title) + '"')
        elif kind == "para":
            out += [".PP" if depth == 0 else '.IP "" 2', inline(x)]
        elif kind == "code":
            out += [".PP" if depth == 0 else '.IP "" 2', ".RS 4", ".nf"]
            out += [line_safe(escape(l)) for l in x]
            out += [".fi", ".RE"]
        elif kind == "table":
            out += table(x)
        elif kind == "list":
            for item in x:
                out.append(".IP \\(bu 2")
                first, *rest = item
                if first[0] == "para":
                    out.append(inline(first[1]))
                else:
                    rest = [first] + rest
                for kind2, y in rest:
                    if kind2 == "list":
                        out += [".RS 2"] + roff([(kind2, y)], depth + 1) + [".RE"]
                    else:
                        out += roff([(kind2, y)], depth + 1)
    return out


def page(markdown, version):
    """The manual page of docs/cli.md's text `markdown`, for thresh-detect `version`."""
    bs = blocks(markdown.splitlines())
    out = ['.\\" Made by cli/manpage.py from docs/cli.md: edit that instead.',
           f'.TH THRESH\\-DETECT 1 "" "thresh\\-detect {escape(version)}" "User Commands"']
    sections, current = [], None
    for kind, x in bs:
        if kind == "heading" and x[0] == 1:
            continue  # the page's title, which .TH gives
        if kind == "heading" and x[0] == 2:
            current = [x[1], []]
            sections.append(current)
        elif current is not None:
            current[1].append((kind, x))
    for title, body in sections:
        if title == "Name":  # whatis reads "name \- summary" from it
            name, _, summary = plain(body[0][1]).partition(" \u2014 ")
            out += [".SH NAME", f"{escape(name)} \\- {escape(summary)}"]
        elif title == "Synopsis":
            out += [".SH SYNOPSIS", ".nf"] + [line_safe(escape(l)) for l in body[0][1]] + [".fi"]
        else:
            out += roff([("heading", (2, title))] + body)
    return "\n".join(out) + "\n"


def main(argv):
    src, version, dest = argv[1:]
    with open(src, encoding="utf-8") as f:
        text = page(f.read(), version)
    with open(dest, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main(sys.argv)
