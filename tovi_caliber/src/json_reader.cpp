/*
 * Parses JSON text with RapidJSON and checks its values against the shape a caller expects,
 * throwing ReadError on a mismatch. read_record matches values to a table of fields and hands each
 * one to that field's callback, while the single-value readers test the type before they touch the
 * content. type_name words the offending value for their messages.
 */
#include "json_reader.hpp"

#include <fmt/format.h>
#include <rapidjson/error/en.h>

namespace tovi_caliber::json {

void parse_document(std::string_view text, rapidjson::Document& doc) {
  // Full precision rounds decimals to the nearest double, and iterative parsing keeps deeply
  // nested input from using up the call stack. Text left over after the first value is a parse
  // error.
  doc.Parse<rapidjson::kParseFullPrecisionFlag | rapidjson::kParseIterativeFlag>(text.data(), text.size());
  if (doc.HasParseError()) {
    throw ReadError(fmt::format("{} at offset {}", rapidjson::GetParseError_En(doc.GetParseError()),
                                doc.GetErrorOffset()));
  }
}

std::string type_name(const Value& v) {
  if (v.IsNull()) return "null";
  if (v.IsBool()) return fmt::format("boolean `{}`", v.GetBool());
  if (v.IsNumber()) return fmt::format("number `{}`", numfmt::display(v.GetDouble()));
  if (v.IsString()) return fmt::format("string \"{}\"", std::string_view(v.GetString(), v.GetStringLength()));
  if (v.IsArray()) return "sequence";
  return "map";
}

void read_record(const Value& v, std::string_view record_name, const std::vector<Field>& fields) {
  if (v.IsObject()) {
    std::vector<bool> seen(fields.size(), false);
    for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
      const std::string_view key(it->name.GetString(), it->name.GetStringLength());
      for (std::size_t i = 0; i < fields.size(); ++i) {
        bool match = false;
        for (const auto n : fields[i].names) match = match || n == key;
        if (!match) continue;
        // seen is kept per field and not per spelling, so a canonical name together with one of
        // its aliases is also a duplicate.
        if (seen[i]) throw ReadError(fmt::format("duplicate field `{}`", fields[i].names[0]));
        seen[i] = true;
        // A null in a nullable field skips the callback but has already set seen, so it satisfies
        // a required field.
        if (!(fields[i].nullable && it->value.IsNull())) fields[i].read(it->value);
        break;
      }
    }
    // Runs after the members, so callbacks may already have stored values when a missing field
    // throws.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && fields[i].required) throw ReadError(fmt::format("missing field `{}`", fields[i].names[0]));
    }
    return;
  }
  if (v.IsArray()) {
    const std::size_t n = v.Size();
    if (n > fields.size()) {
      throw ReadError(fmt::format("invalid length {}, expected fewer elements in array", n));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // A short array passes if the fields beyond its end are optional: with 3 fields and 2
      // elements, the third field decides.
      if (i >= n) {
        if (fields[i].required) {
          throw ReadError(
              fmt::format("invalid length {}, expected struct {} with {} elements", n, record_name, fields.size()));
        }
        continue;
      }
      const Value& e = v[static_cast<rapidjson::SizeType>(i)];
      if (!(fields[i].nullable && e.IsNull())) fields[i].read(e);
    }
    return;
  }
  throw ReadError(fmt::format("invalid type: {}, expected struct {}", type_name(v), record_name));
}

double read_f64(const Value& v) {
  if (!v.IsNumber()) throw ReadError(fmt::format("invalid type: {}, expected f64", type_name(v)));
  return v.GetDouble();
}

Vec3 read_triple(const Value& v) {
  if (!v.IsArray()) throw ReadError(fmt::format("invalid type: {}, expected an array of length 3", type_name(v)));
  if (v.Size() != 3) throw ReadError(fmt::format("invalid length {}, expected an array of length 3", v.Size()));
  // Braced initialisers run left to right, so the first bad element is the one reported.
  return {read_f64(v[0]), read_f64(v[1]), read_f64(v[2])};
}

std::string read_string(const Value& v) {
  if (!v.IsString()) throw ReadError(fmt::format("invalid type: {}, expected a string", type_name(v)));
  return std::string(v.GetString(), v.GetStringLength());
}

}  // namespace tovi_caliber::json
