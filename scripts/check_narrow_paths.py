#!/usr/bin/env python3
"""Finds std::filesystem::path values made from narrow text outside the platform layer.

The SDK's texts are UTF-8: what a host passes through the C interface and the paths kept in our
own TOML and JSON files. On Windows, libstdc++ reads a narrow std::string, std::string_view or
const char* given to std::filesystem::path in the ANSI code page, so "récording.mcap" becomes
"rÃ©cording.mcap" on disk, and a name the code page cannot hold is not found at all. Such text
becomes a path through tovi_core::platform::utf8_path only.

The check knows no C++ types; it follows names. A name is taken as text when its nearest
declaration before the use (a variable, parameter or member of this file) is a std::string,
std::string_view, const char*, std::optional of those, or `auto` given one of those (fmt::format,
std::string(...), c_str_arg, env_var, ...). What is flagged, with such text as the operand:
  - `fs::path(text)`, `fs::path{text}`, `fs::path p(text)`, `fs::path p = text;`;
  - `a / text`, `a /= text` (a string has no `/`: it is a path being joined);
  - an argument passed where a function of the library takes a path (`const fs::path&`): its
    declarations are read from every library source and header;
  - an argument of a std::filesystem function, or of a std::ifstream/ofstream/fstream (whose
    narrow opening on Windows is the code page's too).
ASCII string literals are let through (they mean the same in every code page).

A reviewed exception carries the marker `narrow-path-ok:` and the reason in a comment on the
flagged line or on the line above, e.g. `// narrow-path-ok: a user id is ASCII (validated)`.

  scripts/check_narrow_paths.py [root]   (default: the tree this script is in)
Exit status 1 when anything is found, with file:line and the expression.
"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from cxx_brackets import CLOSE, OPEN, match_close, operand_end  # noqa: E402

# The library's sources: what a host's program runs. Tests, tools, examples and the platform
# layer (which is where text becomes a path) are left out.
LIBRARY_DIRS = [
    "tovi_core/src", "tovi_core/include", "tovi_client/src", "tovi_client/include", "tovi_sdk/src",
    "tovi_sdk/include", "tovi_recording/src", "tovi_recording/include", "tovi_caliber/src",
    "tovi_caliber/include", "tovi_tactile_calibrator/src", "tovi_tactile_calibrator/include",
    "tovi_retargeting/src", "tovi_retargeting/include", "tovi_sdk_c/src", "tovi_sdk_c/include",
]
PLATFORM_DIRS = ["tovi_core/src/platform", "tovi_core/include/tovi_core/platform"]
EXTS = (".cpp", ".hpp", ".h", ".cc", ".ipp", ".inc")
MARKER = "narrow-path-ok:"
U8_LITERAL = "__u8_literal__"  # a string literal holding bytes beyond ASCII

PATH_TYPE = r"(?:std::filesystem::|fs::|std::experimental::filesystem::)path"
TEXT_TYPE = (r"(?:std::string_view|std::string|const\s+char\s*\*|char\s*\*|"
             r"std::optional<\s*std::string(?:_view)?\s*>)")
IDENT = r"[A-Za-z_]\w*"
# Calls whose result is text.
TEXT_CALLS = re.compile(r"^(?:std::string|std::string_view|fmt::format|std::to_string|"
                        r"(?:\w+::)*c_str_arg|(?:\w+::)*env_var|(?:\w+::)*from_utf8_lossy)\s*[({]")


TOKENS = re.compile(r'''//[^\n]*|/\*.*?(?:\*/|\Z)|(?<![\w])R"([^(\s]*)\(.*?(?:\)\1"|\Z)|"(?:\\.|[^"\\\n])*"?|(?<![\w])'(?:\\.|[^'\\\n])*'?''', re.S)


def strip(text):
    """Comments blanked, literals as "" (or U8_LITERAL when not ASCII); line breaks kept."""

    def repl(m):
        t = m.group(0)
        breaks = "\n" * t.count("\n")
        if t.startswith("//"):
            return ""
        if t.startswith("/*"):
            return breaks
        if t.startswith("'"):
            return "' '"
        body = t
        if any(ord(ch) > 127 for ch in body) or re.search(r"\\x[89a-fA-F]|\\[0-7]{3}|\\u", body):
            return U8_LITERAL + breaks
        return '""' + breaks

    return TOKENS.sub(repl, text)


def split_args(s):
    """The depth-0 comma-separated parts of s."""
    parts, depth, start = [], 0, 0
    angle = 0
    for i, c in enumerate(s):
        if c in OPEN:
            depth += 1
        elif c in CLOSE:
            depth -= 1
        elif c == "<" and depth == 0 and re.search(r"\w$", s[:i]) and not re.search(r"<\s*$", s[:i]):
            angle += 1
        elif c == ">" and depth == 0 and angle > 0:
            angle -= 1
        elif c == "," and depth == 0 and angle == 0:
            parts.append(s[start:i])
            start = i + 1
    parts.append(s[start:])
    return [p.strip() for p in parts]


def library_files(root):
    for d in LIBRARY_DIRS:
        top = os.path.join(root, d)
        for base, dirs, files in os.walk(top):
            rel = os.path.relpath(base, root).replace(os.sep, "/")
            dirs[:] = sorted(x for x in dirs if x not in ("tests", "build"))
            if any(rel == p or rel.startswith(p + "/") for p in PLATFORM_DIRS):
                continue
            for f in sorted(files):
                if f.endswith(EXTS):
                    yield os.path.join(base, f)


DECL_PARAMS = re.compile(r"\b(" + IDENT + r")\s*\(")


def declarations(stripped, out, text_funcs):
    """Adds each function declaration of one file to out ({name: [parameter kinds]}, a kind being
    "path", "text" or "other", "=" marking a default), and to text_funcs the names of functions
    that return text ({name: {"text" or "other"}})."""
    for m in DECL_PARAMS.finditer(stripped):
        name = m.group(1)
        if name in ("if", "for", "while", "switch", "return", "sizeof", "decltype", "path", "catch"):
            continue
        before = stripped[max(0, m.start() - 200):m.start()]
        if not re.search(r"(?:[\w>&*]\s+|[&*])$", before) or re.search(
                r"(?:return|co_return|co_await|new|throw|else)\s+$|[.,(=!?:]\s*$|->\s*$", before):
            continue  # a call, not a declaration
        end = match_close(stripped, m.end() - 1)
        params = split_args(stripped[m.end():end - 1])
        if params == [""] or params == ["void"]:
            params = []
        kinds = []
        for p in params:
            if not re.search(r"[\w>&*\]]\s*[&*]?\s*" + IDENT + r"\s*(?:=.*)?$|^" + PATH_TYPE + r"|^" + TEXT_TYPE, p, re.S):
                kinds = None
                break
            ty = re.sub(r"^(?:const\s+)", "", p)
            if re.match(PATH_TYPE + r"\b(?!::)", ty):
                k = "path"
            elif re.match(TEXT_TYPE, ty):
                k = "text"
            else:
                k = "other"
            kinds.append(k + ("=" if "=" in p else ""))
        if kinds is None:
            continue
        out.setdefault(name, []).append(kinds)
        returns = "text" if re.search(r"(?<![\w:])(?:" + TEXT_TYPE + r")\s*$", before) else "other"
        text_funcs.setdefault(name, set()).add(returns)


def path_indices(overloads, nargs):
    """The argument positions where every overload that takes nargs arguments takes a path."""
    fits = [k for k in overloads if len(k) >= nargs and sum(1 for x in k if not x.endswith("=")) <= nargs]
    if not fits:
        return set()
    return {i for i in range(nargs) if all(k[i].startswith("path") for k in fits)}


class Names:
    """Which names of a file hold text, by their nearest declaration before a use."""

    def __init__(self, s, text_funcs):
        self.text_funcs = text_funcs
        self.decls = {}  # name -> [(offset, is_text)]
        typed = re.compile(r"(?<![\w:])(?:const\s+|static\s+|constexpr\s+|inline\s+)*(" + TEXT_TYPE + r"|" +
                           PATH_TYPE + r"|auto|" + IDENT + r"(?:::" + IDENT +
                           r")*(?:<[^;(){}]*>)?)\s*(?:const\s*)?[&*]*\s*(" + IDENT + r")\s*([=;,(){}\[]|:(?!:))")
        for m in typed.finditer(s):
            ty, name, after = m.group(1), m.group(2), m.group(3)
            if ty in ("return", "co_return", "co_await", "else", "case", "new", "delete", "throw", "using",
                      "namespace", "struct", "class", "typename", "template", "goto", "operator"):
                continue
            if after == "(" and ty != "auto" and not re.fullmatch(TEXT_TYPE + "|" + PATH_TYPE, ty):
                continue  # a function's declaration or a call, not a variable
            if re.fullmatch(TEXT_TYPE, ty):
                kind = True
            elif ty == "auto" and after == "=":
                kind = self.is_text(s[m.end():operand_end(s, m.end())].strip(), m.start(), s)
            else:
                kind = False
            self.decls.setdefault(name, []).append((m.start(2), kind))
        for v in self.decls.values():
            v.sort()

    def text_name(self, name, at):
        best = None
        for off, kind in self.decls.get(name, ()):
            if off < at:
                best = kind
            else:
                break
        return bool(best)

    def is_text(self, expr, at, s=None):
        expr = expr.strip()
        while expr.startswith("(") and match_close(expr, 0) == len(expr):
            expr = expr[1:-1].strip()
        if not expr or expr == '""':
            return False
        if U8_LITERAL in expr:
            return True
        call = re.match(r"(?:\w+\s*(?:::|\.|->)\s*)*(" + IDENT + r")\s*\(", expr)
        if call and call.group(1) in self.text_funcs and match_close(expr, call.end() - 1) == len(expr):
            return True
        if TEXT_CALLS.match(expr) or re.search(r"\.(?:c_str|substr|data)\(\)?", expr) and not re.search(r"\.(?:native|u8string)\(", expr):
            return True
        # a + b: text when a part is.
        parts = re.split(r"\s\+\s", expr)
        if len(parts) > 1:
            return any(self.is_text(p, at) for p in parts)
        m = re.fullmatch(r"\*?\s*(?:std::move\()?\s*(" + IDENT + r")\)?(?:\.value\(\)|->\w+)?", expr)
        if m and not expr.endswith(")") or (m and "std::move(" in expr) or (m and expr.endswith(".value()")):
            return self.text_name(m.group(1), at)
        m = re.fullmatch(r"\*\s*(" + IDENT + r")", expr)
        if m:
            return self.text_name(m.group(1), at)
        return False


def operand_after(s, i):
    """The primary expression that starts at s[i] (for the right side of `/`)."""
    j = i
    n = len(s)
    while j < n and s[j] in " \t\n":
        j += 1
    start = j
    if j < n and s[j] == "*":
        j += 1
    while j < n:
        m = re.match(r"\s*(?:" + IDENT + r"(?:\s*::\s*" + IDENT + r")*|" + U8_LITERAL + r"|\"\")", s[j:])
        if not m:
            break
        j += m.end()
        while j < n and s[j] in "([{":
            j = match_close(s, j)
        m2 = re.match(r"\s*(?:\.|->)", s[j:])
        if m2:
            j += m2.end()
            continue
        break
    return s[start:j]


def scan(path, s, raw_lines, funcs, text_funcs):
    found = []
    names = Names(s, text_funcs)

    def flag(off, what):
        line = s.count("\n", 0, off) + 1
        for ln in (line, line - 1):
            if 1 <= ln <= len(raw_lines) and MARKER in raw_lines[ln - 1]:
                return
        found.append((line, " ".join(what.split())))

    # fs::path(text), fs::path{text}, fs::path p(text), fs::path p{text}, fs::path p = text;
    for m in re.finditer(PATH_TYPE + r"\s*(?:(" + IDENT + r")\s*)?([({=])", s):
        if m.group(2) == "=":
            if not m.group(1):
                continue
            end = s.find(";", m.end())
            expr = s[m.end():end]
        else:
            end = match_close(s, m.end() - 1)
            expr = s[m.end():end - 1]
            if m.group(1) and m.group(2) == "(" and re.search(r"\b" + PATH_TYPE + r"|\b(?:const\s+)?std::\w+\s*&", expr):
                continue  # a function's declaration
            args = split_args(expr)
            if len(args) != 1:
                continue
        if names.is_text(expr, m.start()):
            flag(m.start(), s[m.start():end + 1])

    # a / text, a /= text
    for m in re.finditer(r"(?<![/*])/(=?)(?![/*=])", s):
        expr = operand_after(s, m.end())
        if expr and names.is_text(expr, m.start()):
            flag(m.start(), "/" + m.group(1) + " " + expr)

    # Calls: the library's functions that take a path, std::filesystem's, the file streams.
    call = re.compile(r"(?:(?<![\w:])(?:std::filesystem::|fs::)(\w+)|(?<![\w:])std::(?:i|o)?fstream\s+(\w+)|"
                      r"(?<![\w:])std::(?:i|o)?fstream|(?<![\w])(" + IDENT + r"))\s*\(")
    for m in call.finditer(s):
        name = m.group(3)
        if m.group(1) == "path":
            continue  # a construction, looked at above
        end = match_close(s, m.end() - 1)
        args = split_args(s[m.end():end - 1])
        if args == [""]:
            continue
        if name is not None:
            if name not in funcs:
                continue
            idx = path_indices(funcs[name], len(args))
            if not idx:
                continue
        else:
            idx = None
        for i, a in enumerate(args):
            if idx is not None and i not in idx:
                continue
            if names.is_text(a, m.start()):
                flag(m.start(), s[m.start():end])
                break
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    files = list(library_files(root))
    texts = {}
    funcs, returns = {}, {}
    for f in files:
        with open(f, encoding="utf-8", errors="replace") as fh:
            raw = fh.read()
        s = strip(raw)
        texts[f] = (raw, s)
        declarations(s, funcs, returns)
    # The platform layer's own functions take paths too.
    for p in PLATFORM_DIRS:
        top = os.path.join(root, p)
        for base, _, names in os.walk(top):
            for f in names:
                if f.endswith(EXTS):
                    with open(os.path.join(base, f), encoding="utf-8", errors="replace") as fh:
                        declarations(strip(fh.read()), funcs, returns)
    funcs.pop("utf8_path", None)
    # Functions that return text in every declaration of that name.
    text_funcs = {name for name, kinds in returns.items() if kinds == {"text"}}
    bad = 0
    for f in files:
        raw, s = texts[f]
        for line, what in scan(f, s, raw.split("\n"), funcs, text_funcs):
            print(f"{os.path.relpath(f, root)}:{line}: a path from narrow text (platform::utf8_path): {what}")
            bad += 1
    if bad:
        print(f"check_narrow_paths: {bad} place(s); mark a reviewed one with a `{MARKER} <reason>` comment")
        return 1
    print(f"check_narrow_paths: {len(files)} files, no path made from narrow text")
    return 0


if __name__ == "__main__":
    sys.exit(main())
