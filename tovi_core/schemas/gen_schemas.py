#!/usr/bin/env python3
"""Generates the C++ message types and their field tables from schemas.toml.

    gen_schemas.py <schemas.toml> <output-dir>

Writes <out>/include/tovi_core/schemas/... (headers) and <out>/src/schema_tables.cpp.
Files are rewritten only when their content changes, so a rerun does not
force a rebuild.
"""

import os
import re
import sys
import tomllib

SCALARS = {
    "bool": ("bool", "kBoolDesc", 1),
    "u8": ("std::uint8_t", "kU8Desc", 1),
    "u16": ("std::uint16_t", "kU16Desc", 1),
    "u32": ("std::uint32_t", "kU32Desc", 1),
    "u64": ("std::uint64_t", "kU64Desc", 1),
    "i8": ("std::int8_t", "kI8Desc", 1),
    "i16": ("std::int16_t", "kI16Desc", 1),
    "i32": ("std::int32_t", "kI32Desc", 1),
    "i64": ("std::int64_t", "kI64Desc", 1),
    "f32": ("float", "kF32Desc", 4),
    "f64": ("double", "kF64Desc", 8),
    "string": ("std::string", "kStringDesc", 1),
}
SCALAR_LISTS = {"u8": "kVecU8Desc", "u16": "kVecU16Desc", "i16": "kVecI16Desc", "f32": "kVecF32Desc", "f64": "kVecF64Desc"}
CODEC_BITS = {
    "to_postcard": "kPostcardEncode",
    "from_postcard": "kPostcardDecode",
    "fixed_layout": "kFixedLayout",
}
NS_GEN = "tovi_core::schemas::generated"


def die(msg):
    sys.stderr.write(f"gen_schemas: {msg}\n")
    sys.exit(1)


def parse_type(t):
    """Type word -> nested tuple."""
    t = t.strip()
    m = re.fullmatch(r"list<(.+)>", t)
    if m:
        return ("list", parse_type(m.group(1)))
    m = re.fullmatch(r"optional<(.+)>", t)
    if m:
        return ("optional", parse_type(m.group(1)))
    m = re.fullmatch(r"(.+)\[(\d+)\]", t)
    if m:
        return ("array", parse_type(m.group(1)), int(m.group(2)))
    m = re.fullmatch(r"Quaternion<(f32|f64)>", t)
    if m:
        return ("quat", m.group(1))
    if t in SCALARS:
        return ("scalar", t)
    if re.fullmatch(r"[A-Z]\w*", t):
        return ("record", t)
    die(f"unknown type word '{t}'")


class Gen:
    def __init__(self, data):
        self.data = data
        self.records = {}
        for r in data["record"]:
            if r["name"] in self.records:
                die(f"record {r['name']} twice")
            self.records[r["name"]] = r
        self.plain = [r for r in data["record"] if "generic" not in r]
        for r in self.plain:
            r["_fields"] = [(f, parse_type(f["type"])) for f in r["fields"]]
            if r.get("handwritten"):
                r["_ns"] = r["namespace"]
                r["_header"] = "tovi_core/schemas/handwrite/%s_records.hpp" % r["namespace"].split("::")[-1]
            else:
                r["_ns"] = f"{NS_GEN}::{r['module']}"
                r["_header"] = f"tovi_core/schemas/generated/{r['module']}.hpp"
            r["_path"] = f"{r['_ns']}::{r['name']}"
        self.check()

    # ---- checks ---------------------------------------------------------
    def check(self):
        if len(self.plain) != 155:
            die(f"expected 155 records, found {len(self.plain)}")
        ids = self.data["all_schema_ids"]
        if len(ids) != 142 or len(set(ids)) != 142:
            die("all_schema_ids must hold 142 distinct ids")
        by_id = {}
        for s in self.data["scalar"]:
            by_id[s["id"]] = s
        for r in self.plain:
            if "id" in r:
                if r["id"] in by_id:
                    die(f"schema id 0x{r['id']:04x} twice")
                by_id[r["id"]] = r
        if set(by_id) != set(ids):
            die("all_schema_ids and the ids of the entries differ")
        for r in self.plain:
            for f, t in r["_fields"]:
                self.walk_check(t, r["name"])

    def walk_check(self, t, where):
        if t[0] == "record" and t[1] not in self.records:
            die(f"{where}: unknown record {t[1]}")
        if t[0] in ("list", "optional"):
            self.walk_check(t[1], where)
        if t[0] == "array":
            self.walk_check(t[1], where)

    # ---- C++ names -----------------------------------------------------
    def cpp(self, t):
        k = t[0]
        if k == "scalar":
            return SCALARS[t[1]][0]
        if k == "list":
            return f"std::vector<{self.cpp(t[1])}>"
        if k == "optional":
            return f"std::optional<{self.cpp(t[1])}>"
        if k == "array":
            return f"std::array<{self.cpp(t[1])}, {t[2]}>"
        if k == "quat":
            return "::tovi_core::schemas::quaternion::Quaternion<%s>" % ("float" if t[1] == "f32" else "double")
        return "::" + self.records[t[1]]["_path"]

    def ident(self, t):
        k = t[0]
        if k == "scalar":
            return t[1]
        if k == "list":
            return "list_" + self.ident(t[1])
        if k == "optional":
            return "opt_" + self.ident(t[1])
        if k == "array":
            return f"arr{t[2]}_" + self.ident(t[1])
        if k == "quat":
            return "Quaternion_" + t[1]
        return t[1]

    def desc_ref(self, t):
        """Expression naming the TypeDesc of t (an lvalue)."""
        k = t[0]
        if k == "scalar":
            return "::tovi_core::codec::" + SCALARS[t[1]][1]
        if k == "list" and t[1][0] == "scalar" and t[1][1] in SCALAR_LISTS:
            return "::tovi_core::codec::" + SCALAR_LISTS[t[1][1]]
        return "t_" + self.ident(t)

    def min_wire(self, t):
        k = t[0]
        if k == "scalar":
            return SCALARS[t[1]][2]
        if k in ("list", "optional"):
            return 1
        if k == "array":
            return t[2] * self.min_wire(t[1])
        if k == "quat":
            return 4 * (4 if t[1] == "f32" else 8)
        return sum(self.min_wire(ft) for _, ft in self.records[t[1]]["_fields"])

    def deps(self, r):
        out = []

        def walk(t):
            if t[0] == "record":
                out.append(t[1])
            elif t[0] in ("list", "optional", "array"):
                walk(t[1])

        for _, t in r["_fields"]:
            walk(t)
        return out

    def codecs(self, r):
        if "codecs" in r:
            bits = [CODEC_BITS[c] for c in r["codecs"]]
        else:
            bits = ["kAllRecordCodecs"]
            if self.subscribable(r):
                bits.append("kLeBytesDecode")
            if r.get("sendable"):
                bits += ["kLeBytesEncode", "kStreamEncode"]
        return " | ".join("::tovi_core::codec::" + b for b in bits)

    def subscribable(self, r):
        return "id" in r and not r.get("handwritten")

    # ---- output ---------------------------------------------------------
    def header_for(self, r):
        L = []
        w = L.append
        w("#pragma once")
        w("// Generated from tovi_core/schemas/schemas.toml. Do not edit.")
        w("")
        w("#include <array>")
        w("#include <cstdint>")
        w("#include <optional>")
        w("#include <string>")
        w("#include <string_view>")
        w("#include <vector>")
        w("")
        w('#include "tovi_core/codec/type_desc.hpp"')
        w('#include "tovi_core/schemas/quaternion.hpp"')
        for d in sorted(set(self.deps(r))):
            w(f'#include "{self.records[d]["_header"]}"')
        w("")
        w(f"namespace {r['_ns']} {{")
        w("")
        self.emit_struct(r, w)
        w(f"}}  // namespace {r['_ns']}")
        return "\n".join(L) + "\n"

    def emit_struct(self, r, w):
        if r.get("doc"):
            w(f"/// {r['doc']}")
        w(f"struct {r['name']} {{")
        w(f'  static constexpr std::string_view kTypeName = "{r["name"]}";')
        w(f'  static constexpr std::string_view kTypePath = "{r["_path"]}";')
        if "id" in r:
            w(f"  static constexpr std::uint16_t kSchemaId = 0x{r['id']:04x};")
        w(f"  static constexpr std::uint32_t kCodecs = {self.codecs(r)};")
        w("")
        for f, t in r["_fields"]:
            if f.get("doc"):
                w(f"  /// {f['doc']}")
            w(f"  {self.cpp(t)} {f['name']}{{}};")
        w("")
        w(f"  bool operator==(const {r['name']}&) const = default;")
        w("};")
        w("")
        w(f"const ::tovi_core::codec::TypeDesc& tovi_type_desc(const {r['name']}*) noexcept;")
        w("")

    def tables(self):
        L = []
        w = L.append
        w("// Generated from tovi_core/schemas/schemas.toml. Do not edit.")
        w("// The field tables of every message type: data only, walked by the codecs.")
        w("#include <cstddef>")
        w("")
        w('#include "tovi_core/schemas/all.hpp"')
        w('#include "tovi_core/schemas/registry.hpp"')
        w("")
        w('#pragma GCC diagnostic ignored "-Winvalid-offsetof"')
        w("")
        w("namespace tovi_core::schemas::detail_tables {")
        w("using namespace ::tovi_core::codec;")
        w("")
        # collect composite types
        comps = {}

        def collect(t):
            if t[0] in ("list", "optional", "array"):
                collect(t[1])
                if not (t[0] == "list" and t[1][0] == "scalar" and t[1][1] in SCALAR_LISTS):
                    comps[self.ident(t)] = t
            elif t[0] == "quat":
                comps[self.ident(t)] = t

        for r in self.plain:
            for _, t in r["_fields"]:
                collect(t)
        comps[self.ident(("quat", "f32"))] = ("quat", "f32")
        comps[self.ident(("quat", "f64"))] = ("quat", "f64")
        for r in self.plain:
            w(f"extern const TypeDesc t_{r['name']};")
            w(f"extern const RecordDesc r_{r['name']};")
        for name in comps:
            w(f"extern const TypeDesc t_{name};")
        w("extern const RecordDesc r_Quaternion_f32, r_Quaternion_f64;")
        w("")
        # quaternions
        q = self.records["Quaternion"]
        for bits, ctype, sname in (("f32", "float", "float"), ("f64", "double", "double")):
            qt = f"::tovi_core::schemas::quaternion::Quaternion<{ctype}>"
            w(f"constinit const FieldDesc f_Quaternion_{bits}[] = {{")
            for f in q["fields"]:
                w(f'  {{.name = "{f["name"]}", .type = &k{bits.upper()}Desc, .offset = offsetof({qt}, {f["name"]}), .doc = {cstr(f.get("doc", ""))}}},')
            w("};")
            # type_path is the instantiation as the codec texts name it; the JSON Schema's
            # type key is type_key() of the module path and schema_name ("...::Quaternion_for_float").
            w(f"constinit const RecordDesc r_Quaternion_{bits}{{")
            w('  .name = "Quaternion",')
            w(f'  .type_path = "tovi_core::schemas::quaternion::Quaternion<{bits}>",')
            w(f'  .schema_name = "Quaternion_for_{sname}",')
            w('  .expecting = "struct Quaternion",')
            w('  .expecting_len = "struct Quaternion with 4 elements",')
            w(f"  .fields = f_Quaternion_{bits},")
            w(f"  .size = sizeof({qt}),")
            w(f"  .description = {cstr(q.get('description', ''))},")
            w("};")
        w("")
        for name, t in comps.items():
            self.emit_comp(name, t, w)
        w("")
        for r in self.plain:
            self.emit_record_table(r, w)
        w("}  // namespace tovi_core::schemas::detail_tables")
        w("")
        w("namespace tovi_core::schemas::quaternion {")
        w("const ::tovi_core::codec::TypeDesc& tovi_type_desc(const Quaternion<float>*) noexcept { return detail_tables::t_Quaternion_f32; }")
        w("const ::tovi_core::codec::TypeDesc& tovi_type_desc(const Quaternion<double>*) noexcept { return detail_tables::t_Quaternion_f64; }")
        w("}  // namespace tovi_core::schemas::quaternion")
        for r in self.plain:
            w(f"namespace {r['_ns']} {{")
            w(f"const ::tovi_core::codec::TypeDesc& tovi_type_desc(const {r['name']}*) noexcept {{ return ::tovi_core::schemas::detail_tables::t_{r['name']}; }}")
            w("}")
        w("")
        self.emit_registry(w)
        return "\n".join(L) + "\n"

    def emit_comp(self, name, t, w):
        k = t[0]
        ct = self.cpp(t)
        if k == "quat":
            w(f'constinit const TypeDesc t_{name}{{.kind = Kind::Record, .size = sizeof({ct}), .min_wire = {self.min_wire(t)}, .name = "Quaternion", '
              f".record = &r_Quaternion_{t[1]}, .value = &basic_value_ops_for<{ct}>}};")
        elif k == "list":
            w(f'constinit const TypeDesc t_{name}{{.kind = Kind::List, .size = sizeof({ct}), .min_wire = 1, .name = "Vec", '
              f".elem = &{self.desc_ref(t[1])}, .value = &basic_value_ops_for<{ct}>, .list = &list_ops_for<{self.cpp(t[1])}>}};")
        elif k == "optional":
            w(f'constinit const TypeDesc t_{name}{{.kind = Kind::Optional, .size = sizeof({ct}), .min_wire = 1, .name = "Option", '
              f".elem = &{self.desc_ref(t[1])}, .value = &basic_value_ops_for<{ct}>, .optional = &optional_ops_for<{self.cpp(t[1])}>}};")
        elif k == "array":
            w(f'constinit const TypeDesc t_{name}{{.kind = Kind::Array, .size = sizeof({ct}), .count = {t[2]}, .min_wire = {self.min_wire(t)}, '
              f'.name = "array", .elem = &{self.desc_ref(t[1])}, .value = &basic_value_ops_for<{ct}>}};')

    def emit_record_table(self, r, w):
        ct = "::" + r["_path"]
        n = r["name"]
        w(f"constinit const FieldDesc f_{n}[] = {{")
        for f, t in r["_fields"]:
            parts = [f'.name = "{f["name"]}"', f".type = &{self.desc_ref(t)}", f".offset = offsetof({ct}, {f['name']})"]
            if f.get("description"):
                parts.append(f".description = {cstr(f['description'])}")
            if f.get("doc"):
                parts.append(f".doc = {cstr(f['doc'])}")
            w("  {" + ", ".join(parts) + "},")
        w("};")
        nf = len(r["_fields"])
        w(f"constinit const RecordDesc r_{n}{{")
        w(f'  .name = "{n}",')
        w(f'  .type_path = "{r["_path"]}",')
        w(f'  .schema_name = "{r.get("schema_name", n)}",')
        w(f'  .expecting = "struct {n}",')
        w(f'  .expecting_len = "struct {n} with {nf} element{"" if nf == 1 else "s"}",')
        w(f"  .fields = f_{n},")
        w(f"  .size = sizeof({ct}),")
        w(f"  .schema_id = 0x{r.get('id', 0):04x},")
        w(f"  .codecs = {self.codecs(r)},")
        if r.get("description"):
            w(f"  .description = {cstr(r['description'])},")
        if r.get("doc"):
            w(f"  .doc = {cstr(r['doc'])},")
        w("};")
        w(f'constinit const TypeDesc t_{n}{{.kind = Kind::Record, .size = sizeof({ct}), .min_wire = {self.min_wire(("record", n))}, '
          f'.name = "{n}", .record = &r_{n}, .value = &basic_value_ops_for<{ct}>}};')
        w(f"static_assert(std::is_standard_layout_v<{ct}>);")
        w("")

    # registry: one entry per schema id, in ALL_SCHEMA_IDS order
    def entries(self):
        by_id = {}
        for s in self.data["scalar"]:
            by_id[s["id"]] = ("scalar", s)
        for r in self.plain:
            if "id" in r:
                by_id[r["id"]] = ("record", r)
        return [(i,) + by_id[i] for i in self.data["all_schema_ids"]]

    def emit_registry(self, w):
        w("namespace tovi_core::schemas {")
        w("namespace {")
        w("using namespace ::tovi_core::codec;")
        w("constexpr SchemaInfo kInfos[] = {")
        for i, kind, e in self.entries():
            if kind == "scalar":
                t = parse_type(e["type"])
                ref = "::tovi_core::schemas::detail_tables::" + self.desc_ref(t) if not self.desc_ref(t).startswith("::") else self.desc_ref(t)
                bits = "kPostcardEncode | kPostcardDecode | kJsonEncode | kJsonDecode | kLeBytesDecode"
                if e.get("sendable"):
                    bits += " | kLeBytesEncode | kStreamEncode"
                w(f'  {{0x{i:04x}, "{e["name"]}", "{e["name"]}", &{ref}, true, {bits}}},')
            else:
                sub = "true" if self.subscribable(e) else "false"
                w(f'  {{0x{i:04x}, "{e["name"]}", "{e["_path"]}", &::tovi_core::schemas::detail_tables::t_{e["name"]}, {sub}, {self.codecs(e)}}},')
        w("};")
        w("constexpr const TypeDesc* kRecordTypes[] = {")
        w("  &::tovi_core::schemas::detail_tables::t_Quaternion_f32,")
        w("  &::tovi_core::schemas::detail_tables::t_Quaternion_f64,")
        for r in self.plain:
            w(f"  &::tovi_core::schemas::detail_tables::t_{r['name']},")
        w("};")
        w("}  // namespace")
        w("std::span<const SchemaInfo> all_schemas() noexcept { return kInfos; }")
        w("std::span<const ::tovi_core::codec::TypeDesc* const> all_record_types() noexcept { return kRecordTypes; }")
        w("}  // namespace tovi_core::schemas")

    def schema_ids_header(self):
        ids = self.data["all_schema_ids"]
        L = ["#pragma once", "// Generated from tovi_core/schemas/schemas.toml. Do not edit.", "",
             "#include <array>", "#include <cstdint>", "", "namespace tovi_core::schemas {", "",
             "/// Every known schema id: scalars, text and vectors, the two device blocks",
             "/// (without the telemetry records), the telemetry records, then the host-computed,",
             "/// tactile-derived and example types.",
             f"inline constexpr std::array<std::uint16_t, {len(ids)}> ALL_SCHEMA_IDS{{{{"]
        for k in range(0, len(ids), 8):
            L.append("    " + ", ".join(f"0x{i:04x}" for i in ids[k:k + 8]) + ",")
        L += ["}};", "", "}  // namespace tovi_core::schemas", ""]
        return "\n".join(L)

    def subscribable_header(self):
        subs = []
        for i, kind, e in self.entries():
            if kind == "scalar":
                t = parse_type(e["type"])
                subs.append((i, e["name"], self.cpp(t)))
            elif self.subscribable(e):
                subs.append((i, e["name"], "::" + e["_path"]))
        L = ["#pragma once", "// Generated from tovi_core/schemas/schemas.toml. Do not edit.",
             "// The subscribable types, for the per-type families.", "",
             "#include <array>", "#include <cstdint>", "#include <string>", "#include <vector>", "",
             '#include "tovi_core/schemas/all.hpp"', "",
             "namespace tovi_core::schemas {", "",
             "template <class... Ts>", "struct TypeList {", "  static constexpr std::size_t size = sizeof...(Ts);", "};", "",
             "/// X(schema_id, Name, CppType) once for each subscribable type, in ALL_SCHEMA_IDS order.",
             "#define TOVI_FOR_EACH_SUBSCRIBABLE(X) \\"]
        for i, n, c in subs:
            L.append(f"  X(0x{i:04x}, {re.sub(r'[^A-Za-z0-9_]', '_', n)}, {c.replace(', ', ',')}) \\")
        L.append("")
        L.append("using SubscribableTypes = TypeList<")
        L.append(",\n".join(f"    {c}" for _, _, c in subs))
        L.append(">;")
        L.append("")
        L.append(f"inline constexpr std::array<std::uint16_t, {len(subs)}> SUBSCRIBABLE_SCHEMA_IDS{{{{")
        L.append("    " + ", ".join(f"0x{i:04x}" for i, _, _ in subs) + ",")
        L.append("}};")
        L.append("")
        # Every type with a schema id, the subscribable ones and the hand-written records.
        with_id = []
        for i, kind, e in self.entries():
            with_id.append((i, self.cpp(parse_type(e["type"])) if kind == "scalar" else "::" + e["_path"]))
        L.append("/// schema_id_of<T>: the schema id of a type that has one (every subscribable type among")
        L.append("/// them); has_schema_id<T> tells whether T has one.")
        L.append("template <class T>")
        L.append("struct SchemaIdOf;")
        for i, c in with_id:
            L.append(f"template <> struct SchemaIdOf<{c}> {{ static constexpr std::uint16_t value = 0x{i:04x}; }};")
        L.append("template <class T>")
        L.append("inline constexpr std::uint16_t schema_id_of = SchemaIdOf<T>::value;")
        L.append("template <class T>")
        L.append("inline constexpr bool has_schema_id = requires { SchemaIdOf<T>::value; };")
        L.append("")
        L.append("namespace detail {")
        L.append("constexpr bool ids_unique(const std::array<std::uint16_t, %d>& ids) {" % len(subs))
        L.append("  for (std::size_t i = 0; i < ids.size(); ++i)")
        L.append("    for (std::size_t j = i + 1; j < ids.size(); ++j)")
        L.append("      if (ids[i] == ids[j]) return false;")
        L.append("  return true;")
        L.append("}")
        L.append("}  // namespace detail")
        L.append(f"static_assert(SubscribableTypes::size == 138, \"138 subscribable types\");")
        L.append("static_assert(SUBSCRIBABLE_SCHEMA_IDS.size() == 138);")
        L.append("static_assert(detail::ids_unique(SUBSCRIBABLE_SCHEMA_IDS), \"subscribable schema ids are unique\");")
        L.append("")
        L.append("}  // namespace tovi_core::schemas")
        L.append("")
        return "\n".join(L)

    def all_header(self):
        L = ["#pragma once", "// Generated from tovi_core/schemas/schemas.toml. Do not edit.",
             "// Every message type, and short names for them in tovi_core::schemas::generated.", ""]
        heads = sorted(set(r["_header"] for r in self.plain))
        for h in heads:
            L.append(f'#include "{h}"')
        L.append("")
        L.append(f"namespace {NS_GEN} {{")
        for r in self.plain:
            if not r.get("handwritten"):
                L.append(f"using {r['module']}::{r['name']};")
        L.append("}")
        L.append("")
        return "\n".join(L)

    def handwrite_headers(self):
        groups = {}
        for r in self.plain:
            if r.get("handwritten"):
                groups.setdefault(r["_header"], []).append(r)
        out = {}
        for h, rs in groups.items():
            L = []
            w = L.append
            w("#pragma once")
            w("// Generated from tovi_core/schemas/schemas.toml. Do not edit.")
            w("")
            for inc in ("array", "cstdint", "optional", "string", "string_view", "vector"):
                w(f"#include <{inc}>")
            w("")
            w('#include "tovi_core/codec/type_desc.hpp"')
            w("")
            w(f"namespace {rs[0]['_ns']} {{")
            w("")
            for r in rs:
                self.emit_struct(r, w)
            w(f"}}  // namespace {rs[0]['_ns']}")
            out[h] = "\n".join(L) + "\n"
        return out


def cstr(s):
    if not s:
        return '""'
    b = s.encode("utf-8")
    out = []
    for c in b:
        if c == 0x22:
            out.append('\\"')
        elif c == 0x5C:
            out.append("\\\\")
        elif c == 0x0A:
            out.append("\\n")
        elif 0x20 <= c < 0x7F:
            out.append(chr(c))
        else:
            out.append('""\\x%02x""' % c)  # split literal so following hex digits are not absorbed
    return '"' + "".join(out) + '"'


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


def main():
    if len(sys.argv) != 3:
        die("usage: gen_schemas.py <schemas.toml> <output-dir>")
    with open(sys.argv[1], "rb") as f:
        data = tomllib.load(f)
    g = Gen(data)
    out = sys.argv[2]
    inc = os.path.join(out, "include")
    for r in g.plain:
        if not r.get("handwritten"):
            write(os.path.join(inc, r["_header"]), g.header_for(r))
    for h, text in g.handwrite_headers().items():
        write(os.path.join(inc, h), text)
    write(os.path.join(inc, "tovi_core/schemas/all.hpp"), g.all_header())
    write(os.path.join(inc, "tovi_core/schemas/schema_ids.hpp"), g.schema_ids_header())
    write(os.path.join(inc, "tovi_core/schemas/subscribable.hpp"), g.subscribable_header())
    write(os.path.join(out, "src", "schema_tables.cpp"), g.tables())


if __name__ == "__main__":
    main()
