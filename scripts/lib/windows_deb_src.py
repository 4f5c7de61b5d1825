#!/usr/bin/env python3
"""Prints the deb-src entries (deb822) that the machine's Debian archive lacks.

    windows_deb_src.py SOURCES_LIST SOURCES_DIR OWN_FILE

Reads the one-line entries of SOURCES_LIST and the *.list / *.sources files of SOURCES_DIR
(what apt reads, OWN_FILE left out), keeps the binary entries of the Debian archive (signed
with Debian's archive key, or at an address ending in /debian or /debian-security) and prints,
for those without a source entry of the same address and suite, one deb-src stanza each: the
same address, suite, components and key. Prints nothing when nothing is missing.
"""
import os
import re
import sys


def debian_uri(uri: str) -> bool:
    return re.search(r"/debian(-security)?/?$", uri) is not None


def one_line_entries(path):
    out = []
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError:
        return out
    for line in lines:
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        opts = {}
        m = re.match(r"^(deb|deb-src)\s+(\[[^\]]*\]\s+)?(\S+)\s+(\S+)\s*(.*)$", line)
        if not m:
            continue
        if m.group(2):
            for kv in m.group(2).strip()[1:-1].split():
                if "=" in kv:
                    k, v = kv.split("=", 1)
                    opts[k.lower()] = v
        out.append({
            "types": [m.group(1)], "uris": [m.group(3)], "suites": [m.group(4)],
            "components": m.group(5).split(), "signed-by": opts.get("signed-by", ""),
            "enabled": True,
        })
    return out


def deb822_entries(path):
    out = []
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except OSError:
        return out
    for stanza in re.split(r"\n\s*\n", text):
        fields = {}
        key = None
        for line in stanza.splitlines():
            if line.startswith("#") or not line.strip():
                continue
            if line[0] in " \t" and key:
                fields[key] += "\n" + line.strip()
                continue
            if ":" not in line:
                continue
            key, value = line.split(":", 1)
            key = key.strip().lower()
            fields[key] = value.strip()
        if "types" not in fields or "uris" not in fields:
            continue
        out.append({
            "types": fields["types"].split(), "uris": fields["uris"].split(),
            "suites": fields.get("suites", "").split(), "components": fields.get("components", "").split(),
            "signed-by": fields.get("signed-by", ""),
            "enabled": fields.get("enabled", "yes").lower() not in ("no", "false", "0"),
        })
    return out


def main() -> int:
    sources_list, sources_dir, own = sys.argv[1:4]
    entries = one_line_entries(sources_list)
    try:
        names = sorted(os.listdir(sources_dir))
    except OSError:
        names = []
    for name in names:
        path = os.path.join(sources_dir, name)
        if os.path.abspath(path) == os.path.abspath(own):
            continue
        if name.endswith(".list"):
            entries += one_line_entries(path)
        elif name.endswith(".sources"):
            entries += deb822_entries(path)
    entries = [e for e in entries if e["enabled"]]
    have_src = {(u.rstrip("/"), s) for e in entries if "deb-src" in e["types"] for u in e["uris"] for s in e["suites"]}
    stanzas = []
    for e in entries:
        if "deb" not in e["types"]:
            continue
        for uri in e["uris"]:
            if not (debian_uri(uri) or "debian-archive-keyring" in e["signed-by"]):
                continue
            suites = [s for s in e["suites"] if (uri.rstrip("/"), s) not in have_src]
            if not suites:
                continue
            lines = ["Types: deb-src", f"URIs: {uri}", "Suites: " + " ".join(suites)]
            if e["components"]:
                lines.append("Components: " + " ".join(e["components"]))
            if e["signed-by"] and "\n" not in e["signed-by"]:
                lines.append("Signed-By: " + e["signed-by"])
            stanzas.append("\n".join(lines))
    if stanzas:
        print("# Source packages of the Debian archive this machine installs from (scripts/setup --windows).")
        print("\n\n".join(stanzas))
    return 0


if __name__ == "__main__":
    sys.exit(main())
