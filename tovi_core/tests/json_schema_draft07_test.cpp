// Every delivered document is a valid draft-07 schema, checked by an independent validator
// (Debian's python3-jsonschema), and a sample of every subscribable type, written with the
// JSON record writer, validates against its own document; broken samples do not.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "tovi_testing/temp_home.hpp"
#include "tovi_core/codec/json.hpp"
#include "tovi_core/schemas/json_schema.hpp"
#include "tovi_core/schemas/registry.hpp"

namespace json = tovi_core::codec::json;
namespace schemas = tovi_core::schemas;
using tovi_core::codec::Kind;
using tovi_core::codec::TypeDesc;

namespace {

// The probe in have_validator() and the real check both run this interpreter, so the decision to
// skip and the check itself see the same installed modules.
constexpr const char* kPython = "/usr/bin/python3";

// Reads {"schemas": {"<id>": "<text>"}, "valid": [[id, sample]], "invalid": [[id, sample, why]]}.
constexpr const char* kChecker = R"PY(
import json, sys
from jsonschema import Draft7Validator

def key_order(pairs):
    keys = [k for k, _ in pairs]
    if keys != sorted(keys, key=lambda k: k.encode("utf-8")):
        raise ValueError("keys out of byte order: %r" % keys)
    return dict(pairs)

data = json.load(open(sys.argv[1], encoding="utf-8"))
failures = []
validators = {}
for sid, text in data["schemas"].items():
    try:
        schema = json.loads(text, object_pairs_hook=key_order)
        if json.dumps(json.loads(text), separators=(",", ":"), ensure_ascii=False, sort_keys=True) != text:
            failures.append("%s: not compact sorted JSON" % sid)
        Draft7Validator.check_schema(schema)
        validators[int(sid)] = Draft7Validator(schema)
    except Exception as e:
        failures.append("%s: %s" % (sid, e))
for sid, sample in data["valid"]:
    errs = [e.message for e in validators[sid].iter_errors(json.loads(sample))] if sid in validators else ["no schema"]
    if errs:
        failures.append("sample of 0x%04x rejected: %s :: %s" % (sid, errs[0], sample[:300]))
for sid, sample, why in data["invalid"]:
    if validators[sid].is_valid(json.loads(sample)):
        failures.append("broken sample of 0x%04x (%s) accepted" % (sid, why))
print("checked %d schemas, %d samples, %d broken samples" % (len(validators), len(data["valid"]), len(data["invalid"])))
for f in failures:
    print("FAIL", f)
sys.exit(1 if failures else 0)
)PY";

// Runs the import through a shell and throws its output away. A missing interpreter and a missing
// module both end in a nonzero status, so either one reads as "no validator".
bool have_validator() {
  std::string cmd = std::string(kPython) + " -c 'import jsonschema' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Fills a value with one sample: lists get `list_len` elements, optionals a value when
// `with_optionals`.
void fill(const TypeDesc& t, void* p, std::size_t list_len, bool with_optionals) {
  // The byte view exists for offset arithmetic on arrays and records. The storage behind p must
  // already hold a constructed value, because the cases below assign to live objects such as
  // std::string.
  auto* b = static_cast<unsigned char*>(p);
  switch (t.kind) {
    case Kind::Bool: *static_cast<bool*>(p) = true; break;
    // The integer samples sit at or near the ends of their ranges, so a schema whose minimum or
    // maximum is too tight rejects them.
    case Kind::U8: *static_cast<std::uint8_t*>(p) = 255; break;
    case Kind::U16: *static_cast<std::uint16_t*>(p) = 65535; break;
    case Kind::U32: *static_cast<std::uint32_t*>(p) = 4000000000u; break;
    case Kind::U64: *static_cast<std::uint64_t*>(p) = 18446744073709551615ull; break;
    case Kind::I8: *static_cast<std::int8_t*>(p) = -128; break;
    case Kind::I16: *static_cast<std::int16_t*>(p) = -32768; break;
    case Kind::I32: *static_cast<std::int32_t*>(p) = -2000000000; break;
    case Kind::I64: *static_cast<std::int64_t*>(p) = -9000000000000000000ll; break;
    case Kind::F32: *static_cast<float*>(p) = -1.5f; break;
    case Kind::F64: *static_cast<double*>(p) = 0.1; break;
    // Quotes, a line break and non-ASCII text make the sample pass through the writer's escaping
    // and UTF-8 output.
    case Kind::String: *static_cast<std::string*>(p) = "text \"q\"\n中文"; break;
    case Kind::FixedStr: t.fixed_str->assign(p, "fixed"); break;
    case Kind::List: {
      // The resize has to come before mutable_data(), since growing a list can move its elements.
      // The same list_len goes down the recursion: with 3, a list of lists gets 3 x 3 = 9 inner
      // elements, and with 0 the loop does not run.
      t.list->resize(p, list_len);
      auto* d = static_cast<unsigned char*>(t.list->mutable_data(p));
      for (std::size_t i = 0; i < list_len; ++i) fill(*t.elem, d + i * t.elem->size, list_len, with_optionals);
      break;
    }
    case Kind::Array:
      // The element count comes from the type, so list_len affects only lists nested inside the
      // elements.
      for (std::uint32_t i = 0; i < t.count; ++i) fill(*t.elem, b + i * t.elem->size, list_len, with_optionals);
      break;
    case Kind::Optional:
      // emplace() returns the address of the contained value, which the recursive call then fills.
      if (with_optionals) fill(*t.elem, t.optional->emplace(p), list_len, with_optionals);
      else t.optional->reset(p);
      break;
    case Kind::Record:
      // Each field is found by its byte offset from the start of the record.
      for (const auto& f : t.record->fields) fill(*f.type, b + f.offset, list_len, with_optionals);
      break;
    default: break;
  }
}

// Builds one value of a type known only through its descriptor: raw storage, construct, fill,
// write, destroy, release. The order matters because fill() and the writer both need a constructed
// value.
std::string sample_json(const TypeDesc& t, std::size_t list_len, bool with_optionals) {
  // This form of operator new takes an explicit alignment, and the matching delete has to be given
  // the same one.
  void* p = ::operator new(t.size, std::align_val_t{alignof(std::max_align_t)});
  t.value->construct(p);
  fill(t, p, list_len, with_optionals);
  std::string out;
  json::write_compact(t, p, out);
  t.value->destroy(p);
  ::operator delete(p, std::align_val_t{alignof(std::max_align_t)});
  return out;
}

// Text that does not parse comes back as a default Value instead of an error, so callers pass
// literals or text that the writer has just produced.
json::Value parsed(const std::string& s) {
  auto r = json::parse(s);
  return r ? *r : json::Value{};
}

// Gathers schemas, good samples and broken samples into one JSON input, so that a single Python
// run checks them all. The verdict comes from the exit status and from the counts that the script
// prints.
TEST(JsonSchemaDraft07, AllDocumentsAreValidAndSamplesValidate) {
  if (!have_validator()) GTEST_SKIP() << "python3-jsonschema is not installed (" << kPython << "); skipping draft-07 checks";

  json::Value input = json::Value::object();
  json::Value docs = json::Value::object();
  for (const auto& [id, text] : schemas::build_schema_json_texts(schemas::export_all_schemas())) {
    // JSON object keys are strings, so the id is written in decimal here and the script turns it
    // back with int(). The samples carry their id as a number.
    docs.set(std::to_string(id), json::Value::string(text));
  }
  ASSERT_EQ(docs.members.size(), 142u);
  input.set("schemas", std::move(docs));

  json::Value valid = json::Value::array();
  std::size_t subscribable = 0;
  for (const schemas::SchemaInfo& info : schemas::all_schemas()) {
    if (!info.subscribable) continue;
    ++subscribable;
    // Length 0 gives empty lists and absent optionals, while 1 and 3 give filled ones. Three
    // samples for each of 138 types make 414.
    for (std::size_t len : {0u, 1u, 3u}) {
      json::Value pair = json::Value::array();
      pair.push(json::Value::from_u64(info.id));
      pair.push(json::Value::string(sample_json(*info.type, len, len != 0)));
      valid.push(std::move(pair));
    }
  }
  EXPECT_EQ(subscribable, 138u);
  input.set("valid", std::move(valid));

  // Samples broken by hand must be refused.
  json::Value invalid = json::Value::array();
  // Appends to `invalid` by reference, so each call has to come before that array is moved into
  // the input. The value is stored as text, which the script parses itself.
  auto broken = [&](std::uint16_t id, json::Value v, const char* why) {
    json::Value t = json::Value::array();
    t.push(json::Value::from_u64(id));
    t.push(json::Value::string(json::to_string(v)));
    t.push(json::Value::string(why));
    invalid.push(std::move(t));
  };
  const TypeDesc& log = *schemas::schema_info(0x010b)->type;
  {
    // Each case starts from a sample of the kind that must validate and changes one thing, so a
    // refusal can be traced to that change.
    json::Value v = parsed(sample_json(log, 1, true));
    v.set("data", parsed("[-1]"));
    broken(0x010b, std::move(v), "byte below its minimum");
  }
  {
    json::Value v = parsed(sample_json(log, 1, true));
    v.set("data", parsed("[1.5]"));
    broken(0x010b, std::move(v), "fraction for an integer");
  }
  {
    json::Value v = parsed(sample_json(log, 1, true));
    // Erases by position, which relies on "data" being the first member of the parsed sample.
    v.members.erase(v.members.begin());  // "data"
    broken(0x010b, std::move(v), "missing required property");
  }
  {
    json::Value v = parsed(sample_json(*schemas::schema_info(0x0134)->type, 1, true));
    v.set("ch", parsed("[1,2,3,4,5,6,7,8,9]"));
    broken(0x0134, std::move(v), "nine of ten channels");
  }
  {
    json::Value v = parsed(sample_json(*schemas::schema_info(0x0105)->type, 1, true));
    // Edits a copy of the nested object and puts it back, so the header's other members stay
    // valid.
    json::Value header = *v.find("header");
    header.set("frame_id", json::Value::from_u64(3));
    v.set("header", std::move(header));
    broken(0x0105, std::move(v), "number for the inlined header's text");
  }
  {
    json::Value v = parsed(sample_json(*schemas::schema_info(0x8003)->type, 1, true));
    std::string s = json::to_string(v);
    auto at = s.find("\"w\":");
    ASSERT_NE(at, std::string::npos);
    s.replace(at, 4, "\"v\":");  // the quaternion inside Pose inside FingertipPose loses w
    broken(0x8003, parsed(s), "quaternion without w, three levels down");
  }
  // Scalar types have documents too, and their samples are bare JSON values without an enclosing
  // object.
  broken(0x0001, parsed("256.5"), "fraction for uint8");
  broken(0x000c, parsed("1"), "number for a text");
  input.set("invalid", std::move(invalid));

  tovi_testing::TempDir dir;
  std::filesystem::path data = dir.path() / "input.json";
  std::filesystem::path script = dir.path() / "check.py";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before Python opens it.
  std::ofstream(data, std::ios::binary) << json::to_string(input);
  std::ofstream(script, std::ios::binary) << kChecker;
  // Error output is merged into the pipe, so a Python traceback shows up in the failure message.
  std::string cmd = std::string(kPython) + " '" + script.string() + "' '" + data.string() + "' 2>&1";
  std::FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  // The pipe is read to its end first, so the child cannot block on a full pipe while pclose()
  // waits for it to exit.
  int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << output;
  // Guards against a run that passes because it checked too little. The 8 broken samples are three
  // for 0x010b and one each for 0x0134, 0x0105, 0x8003, 0x0001 and 0x000c; adding a type or a case
  // changes this line.
  EXPECT_NE(output.find("checked 142 schemas, 414 samples, 8 broken samples"), std::string::npos) << output;
}

}  // namespace
