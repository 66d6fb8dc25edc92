"""The nesting depth of SigMF metadata as tests/sigmf/README.md counts it, written apart from
every reader so that the readers' tests can check theirs against it."""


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
