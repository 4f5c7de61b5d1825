#!/usr/bin/env python3
"""Finds temporaries written inside a co_await expression that GCC 12 destroys twice.

GCC 12 runs the destructor of an object built by brace initialisation inside the operand of
co_await (an aggregate such as `Cmd{std::move(reply)}`, also as a call's argument), and of the
values a lambda captures by copy when the lambda is made there, once more after the operand has
used it: a sender, a string or a shared pointer inside is then freed twice. A braced list passed
to a function there does not compile. Each such object is named before the co_await instead:

    Cmd c{std::move(reply)};
    co_await tx.send(std::move(c));

    auto loop = [s]() -> rt::Task<> { ... };
    co_await loop();

What is flagged inside the operand (comments and literals left out, lambda bodies skipped):
  - `Name{...}` or `Name<...>{...}`: a braced temporary of a type; types that own nothing
    (durations, numbers, Unit) are let through by name (ALLOWED below);
  - `(...{` or `, {`: a braced list as an argument;
  - a lambda that captures anything other than by reference or `this`.

  scripts/check_co_await.py [paths...]   (default: every C++ source of the tree)
Exit status 1 when anything is found, with file:line and the expression.
"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from cxx_brackets import CLOSE, OPEN, match_close, operand_end  # noqa: E402

ALLOWED = {
    # no resources: destroying them twice is harmless
    "std::chrono::nanoseconds", "std::chrono::microseconds", "std::chrono::milliseconds",
    "std::chrono::seconds", "std::chrono::minutes", "std::chrono::hours", "nanoseconds",
    "microseconds", "milliseconds", "seconds", "tovi_core::Unit", "Unit", "std::monostate",
    "std::size_t", "std::uint8_t", "std::uint16_t", "std::uint32_t", "std::uint64_t",
    "std::int32_t", "std::int64_t", "int", "bool", "double", "float",
}
SKIP_DIRS = {"build", ".git", "node_modules"}
EXTS = (".cpp", ".hpp", ".h", ".cc", ".ipp")


def strip(text):
    """The text with comments, string and character literals blanked (line breaks kept)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""' + re.sub(r"[^\n]", " ", text[i + 2:j]))
            i = j
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():  # digit separator 1'000
                out.append(c)
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (min(j, n) - i - 1) + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


LAMBDA_INTRO = re.compile(r"\[([^\[\]]*)\]\s*(?:\(|\{|->|mutable|noexcept)")
TYPE_BRACE = re.compile(r"((?:::)?[A-Za-z_]\w*(?:\s*::\s*[A-Za-z_]\w*)*)\s*(<)?")


def lambda_captures_owning(captures):
    for cap in captures.split(","):
        cap = cap.strip()
        if not cap or cap == "this" or cap == "&" or cap.startswith("&"):
            continue
        return True
    return False


def scan_operand(s, start, end, found):
    """Appends (offset, what) for each faulty temporary in s[start:end]."""
    i = start
    while i < end:
        c = s[i]
        if c == "[":
            before = s[:i].rstrip()
            prev = before[-1:]
            word = re.search(r"(\w+)$", before)
            after_keyword = word is not None and word.group(1) in ("co_await", "return", "co_return", "co_yield")
            m = LAMBDA_INTRO.match(s, i)
            if m and (after_keyword or not (prev.isalnum() or prev in "_)]")):
                if lambda_captures_owning(m.group(1)):
                    found.append((i, "a lambda that captures by copy"))
                # skip to the end of its body
                j = s.find("{", m.end() - 1)
                if j < 0 or j >= end:
                    return
                i = match_close(s, j)
                continue
        if c == "{":
            before = s[start:i].rstrip()
            prev = before[-1:] if before else ""
            if prev in "(,":
                found.append((i, "a braced list as an argument"))
            elif prev == ">" or prev.isalnum() or prev == "_":
                # the name (and template arguments) right before the brace
                k = len(before)
                if prev == ">":
                    depth = 0
                    while k > 0:
                        k -= 1
                        if before[k] == ">":
                            depth += 1
                        elif before[k] == "<":
                            depth -= 1
                            if depth == 0:
                                break
                    name_end = k
                else:
                    name_end = k
                m = re.search(r"((?:::)?[A-Za-z_]\w*(?:\s*::\s*[A-Za-z_]\w*)*)\s*$", before[:name_end])
                name = re.sub(r"\s+", "", m.group(1)) if m else ""
                if name and name not in ALLOWED and name not in ("return", "co_return", "else", "do", "try"):
                    found.append((i, "a braced temporary of " + name))
            i = match_close(s, i)
            continue
        i += 1


def check_file(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    if "co_await" not in text:
        return []
    s = strip(text)
    problems = []
    for m in re.finditer(r"\bco_await\b", s):
        if re.search(r"\boperator\s*$", s[:m.start()]):
            continue  # a declaration of operator co_await
        start = m.end()
        end = operand_end(s, start)
        found = []
        scan_operand(s, start, end, found)
        for off, what in found:
            line = s.count("\n", 0, m.start()) + 1
            expr = " ".join(text[m.start():end].split())
            problems.append(f"{path}:{line}: {what} inside co_await: {expr[:160]}")
    return problems


def sources(roots):
    for root in roots:
        if os.path.isfile(root):
            yield root
            continue
        for d, dirs, files in os.walk(root):
            dirs[:] = [x for x in dirs if x not in SKIP_DIRS and not x.startswith("build")]
            for f in files:
                if f.endswith(EXTS):
                    yield os.path.join(d, f)


def main(argv):
    roots = argv[1:] or ["."]
    problems = []
    for p in sorted(sources(roots)):
        problems += check_file(p)
    for p in problems:
        print(p)
    if problems:
        print(f"check_co_await: {len(problems)} temporaries inside co_await expressions; name each before the co_await",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
