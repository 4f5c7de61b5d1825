"""Bracket matching over C++ text whose comments and literals are already blanked: shared by the
source checks in scripts/."""

OPEN, CLOSE = "([{", ")]}"


def match_close(s, i):
    """Index just past the bracket that closes the one at s[i]."""
    depth = 0
    while i < len(s):
        if s[i] in OPEN:
            depth += 1
        elif s[i] in CLOSE:
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return len(s)


def operand_end(s, i):
    """Where the expression starting at s[i] ends: `;`, a depth-0 `,`, or an unmatched closer."""
    depth = 0
    while i < len(s):
        c = s[i]
        if c in OPEN:
            depth += 1
        elif c in CLOSE:
            if depth == 0:
                return i
            depth -= 1
        elif depth == 0 and c in ";,":
            return i
        i += 1
    return len(s)
