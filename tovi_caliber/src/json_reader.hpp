// A small strict reader over RapidJSON values, with the rules of derived record readers: exact keys,
// duplicate keys refused, unknown keys skipped, missing required keys named, and records also
// accepted as arrays of their values in key order.
#pragma once

#include <rapidjson/document.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tovi_caliber/math.hpp"

namespace tovi_caliber::json {

class ReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Value = rapidjson::Value;

/// Parses a whole text holding exactly one JSON value; throws ReadError.
void parse_document(std::string_view text, rapidjson::Document& doc);

std::string type_name(const Value& v);

struct Field {
  std::vector<std::string_view> names;  // first is the canonical name, others are aliases
  bool required = true;
  bool nullable = false;                // null is accepted and means absent
  std::function<void(const Value&)> read;
};

/// Reads a record from an object or an array of its values. Throws ReadError.
void read_record(const Value& v, std::string_view record_name, const std::vector<Field>& fields);

double read_f64(const Value& v);
Vec3 read_triple(const Value& v);
std::string read_string(const Value& v);

}  // namespace tovi_caliber::json
