#!/usr/bin/env python3
"""Checks that the areas inside each module form the stack that docs/layers.md writes down.

An area is the first folder under a module's `src/` or `include/<module>/` (a loose file there is
an area named by its stem: `error.hpp` and `error.cpp` are the area `error`). docs/layers.md has
one section per module, `## <module>`, whose numbered items run from the lowest level up:

    ## tovi_sdk
    1. `error`, `records`: what they hold
    2. `log`: ...

The areas of an item are the backticked names before its first colon. A source of an area may
include its own area's files and those of areas in lower items only; areas of the same item may not
include each other. An include that still runs up is let through when it carries the marker
`layer-ok:` and the reason in a comment on its line, or on a comment line right above the run of
includes it belongs to:

    // layer-ok: the device binds each model's topics itself
    #include "tovi_sdk/devices/tovi_glove/handlers/handlers.hpp"

Both include forms are read and resolved the way the compiler finds them: `#include "…"`
module-rooted (`tovi_sdk/manager/manager.hpp`, under include/), relative to the including file, or
relative to the module's src/; `#include <…>` module-rooted only. Includes of other modules and of
system headers are left alone; tests are not scanned. A module is a top folder with a `src/` or an
`include/<folder>/`; each one needs its section.

  scripts/check_layers.py [root]            (default: the tree this script is in)
  scripts/check_layers.py --edges MODULE [root]   prints which area includes which, with counts
Exit status 1 on any include that runs up or across the stack, on an area on disk that the doc
does not list, on a listed area that is not on disk, and on a module without a section; each with
file:line, the area or the module.
"""
import os
import re
import sys

DOC = os.path.join("docs", "layers.md")
EXTS = (".cpp", ".hpp", ".h", ".cc", ".c", ".ipp", ".inc")
MARKER = "layer-ok:"
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')
SECTION = re.compile(r"^##\s+(\S+)\s*$")
ITEM = re.compile(r"^(\d+)\.\s+(.*)$")


class DocError(Exception):
    pass


def read_doc(path):
    """[(module, [(number, [areas], line)])] in the doc's order."""
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError as e:
        raise DocError(f"{path}: cannot read: {e.strerror}")
    except UnicodeDecodeError:
        raise DocError(f"{path}: not UTF-8 text")
    modules = []
    for no, line in enumerate(lines, 1):
        m = SECTION.match(line)
        if m:
            modules.append((m.group(1), [], no))
            continue
        m = ITEM.match(line)
        if m and modules:
            head = m.group(2).split(":", 1)[0] if "`" in m.group(2).split(":", 1)[0] else ""
            areas = re.findall(r"`([^`]+)`", head)
            if not areas or ":" not in m.group(2):
                raise DocError(f"{path}:{no}: an item names no areas before a colon: {line}")
            modules[-1][1].append((int(m.group(1)), areas, no))
    for module, items, no in modules:
        if not items:
            raise DocError(f"{path}:{no}: the section '{module}' lists no areas")
        for want, (number, _, ino) in enumerate(items, 1):
            if number != want:
                raise DocError(f"{path}:{ino}: item {number} of '{module}' should be numbered {want}")
    return modules


def roots(root, module):
    """The module's source roots: (path relative to root, absolute path)."""
    out = []
    for rel in (os.path.join(module, "src"), os.path.join(module, "include", module)):
        full = os.path.join(root, rel)
        if os.path.isdir(full):
            out.append((rel, full))
    return out


def area_of(rel_to_root_dir):
    """The area of a path relative to one of the module's source roots."""
    first = rel_to_root_dir.split(os.sep, 1)
    if len(first) == 2:
        return first[0]
    return os.path.splitext(first[0])[0]


def areas_on_disk(root, module):
    found = {}
    for rel, full in roots(root, module):
        for name in sorted(os.listdir(full)):
            path = os.path.join(full, name)
            if os.path.isdir(path):
                found.setdefault(name, os.path.join(rel, name) + "/")
            elif name.endswith(EXTS):
                found.setdefault(os.path.splitext(name)[0], os.path.join(rel, name))
    return found


def sources(root, module):
    for rel, full in roots(root, module):
        for dirpath, dirnames, filenames in os.walk(full):
            dirnames.sort()
            for name in sorted(filenames):
                if name.endswith(EXTS):
                    path = os.path.join(dirpath, name)
                    yield path, os.path.relpath(path, full)


def modules_on_disk(root):
    """The top folders that hold a module: a src/ or an include/<folder>/."""
    found = []
    for name in sorted(os.listdir(root)):
        if name.startswith("."):
            continue
        if os.path.isdir(os.path.join(root, name, "src")) or os.path.isdir(os.path.join(root, name, "include", name)):
            found.append(name)
    return found


def resolve(root, module, path, target, angle=False):
    """The area that `#include "target"` (`<target>` when angle) in the file `path` reaches, or None
    (another module, a system header)."""
    candidates = []
    if target.startswith(module + "/"):
        candidates.append(os.path.join(root, module, "include", target))
    elif angle:
        return None
    else:
        candidates.append(os.path.join(os.path.dirname(path), target))
        candidates.append(os.path.join(root, module, "src", target))
    for cand in candidates:
        cand = os.path.normpath(cand)
        # A module-rooted path names the module's header even when the file is generated.
        if not os.path.exists(cand) and not target.startswith(module + "/"):
            continue
        for _, full in roots(root, module):
            rel = os.path.relpath(cand, full)
            if not rel.startswith(".." + os.sep) and rel != "..":
                return area_of(rel)
        if target.startswith(module + "/"):
            # include/<module>/ missing on disk: still the area named by the path
            rest = os.path.normpath(target[len(module) + 1:])
            return None if rest.startswith("..") else area_of(rest)
        return None
    return None


def scan(root, module):
    """[(file relative to root, line number, from area, to area, marked)] for every include in the
    module; marked when a `layer-ok:` comment covers it."""
    out = []
    for path, rel in sources(root, module):
        src_area = area_of(rel)
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
        except OSError:
            continue
        in_comment = False
        covered = False  # a marker comment line above this run of includes
        for no, line in enumerate(text.splitlines(), 1):
            raw = line
            if in_comment:
                if "*/" not in line:
                    continue
                line = line.split("*/", 1)[1]
                in_comment = False
            code = re.sub(r"/\*.*?\*/", "", line)
            if "/*" in code:
                code, in_comment = code.split("/*", 1)[0], True
            m = INCLUDE.match(code)
            if not m:
                stripped = raw.strip()
                covered = stripped.startswith("//") and (MARKER in stripped or covered)
                continue
            dst = resolve(root, module, path, m.group(1) or m.group(2), angle=m.group(1) is None)
            if dst is not None and dst != src_area:
                marked = covered or MARKER in raw
                out.append((os.path.relpath(path, root), no, src_area, dst, marked))
    return out


def check(root):
    try:
        modules = read_doc(os.path.join(root, DOC))
    except DocError as e:
        return [str(e)]
    problems = []
    listed = {module for module, _, _ in modules}
    for module in modules_on_disk(root):
        if module not in listed:
            problems.append(f"{module}/: the module {module} has no section in {DOC}")
    seen_modules = set()
    for module, items, no in modules:
        if module in seen_modules:
            problems.append(f"{DOC}:{no}: the module '{module}' has two sections")
            continue
        seen_modules.add(module)
        if not roots(root, module):
            problems.append(f"{DOC}:{no}: '{module}' is no module here (no {module}/src or "
                            f"{module}/include/{module})")
            continue
        level = {}
        for number, areas, ino in items:
            for a in areas:
                if a in level:
                    problems.append(f"{DOC}:{ino}: area '{a}' of {module} is listed twice")
                level[a] = number
        disk = areas_on_disk(root, module)
        for a, where in sorted(disk.items()):
            if a not in level:
                problems.append(f"{where}: area {a} of {module} is not listed in {DOC}")
        for a in sorted(level):
            if a not in disk:
                problems.append(f"{DOC}: area {a} of {module} is listed but has no folder or file")
        for file, line, src, dst, marked in scan(root, module):
            if marked or src not in level or dst not in level:
                continue  # a reviewed one, or reported above
            if level[dst] >= level[src]:
                how = "above" if level[dst] > level[src] else "same as"
                problems.append(f"{file}:{line}: area {src} includes area {dst} "
                                f"(level {level[dst]} {how} {level[src]})")
    return problems


def edges(root, module):
    counts = {}
    for _, _, src, dst, _ in scan(root, module):
        counts[(src, dst)] = counts.get((src, dst), 0) + 1
    for (src, dst), n in sorted(counts.items()):
        print(f"{src} -> {dst} {n}")


def main(argv):
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    if argv and argv[0] == "--edges":
        if len(argv) < 2:
            print("usage: check_layers.py --edges MODULE [root]", file=sys.stderr)
            return 2
        edges(argv[2] if len(argv) > 2 else here, argv[1])
        return 0
    root = argv[0] if argv else here
    problems = check(root)
    for p in problems:
        print(p)
    if problems:
        print(f"check_layers: {len(problems)} problem(s); the stack is written in {DOC}",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
