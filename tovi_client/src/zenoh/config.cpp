// Configuration by Zenoh key and JSON5 value.
#include <fmt/format.h>

#include <cctype>
#include <charconv>

#include "tovi_client/zenoh/session.hpp"

namespace tovi_client::zenoh {
namespace {

// A JSON5 value of the few shapes configuration keys take.
struct Member;
struct Value {
  enum class Kind { Null, Bool, Int, String, Array, Object } kind = Kind::Null;
  bool b = false;
  int64_t i = 0;
  std::string s;
  std::vector<Value> items;                            // arrays
  std::vector<Member> members;                         // objects
};
struct Member {
  std::string key;
  Value value;
};

class Parser {
 public:
  explicit Parser(std::string_view t) : t_(t) {}
  tovi_core::Result<Value, std::string> parse() {
    Value v;
    if (!value(v, 0)) return tovi_core::make_err(error_);
    skip();
    if (p_ != t_.size()) return tovi_core::make_err(fail("trailing characters"));
    return v;
  }

 private:
  std::string fail(const char* what) {
    error_ = fmt::format("invalid JSON5 at offset {}: {}", p_, what);
    return error_;
  }
  void skip() {
    while (p_ < t_.size()) {
      if (std::isspace(static_cast<unsigned char>(t_[p_]))) {
        ++p_;
      } else if (t_.compare(p_, 2, "//") == 0) {
        while (p_ < t_.size() && t_[p_] != '\n') ++p_;
      } else if (t_.compare(p_, 2, "/*") == 0) {
        const auto e = t_.find("*/", p_ + 2);
        p_ = e == std::string_view::npos ? t_.size() : e + 2;
      } else {
        break;
      }
    }
  }
  bool string(std::string& out) {
    const char q = t_[p_++];
    while (p_ < t_.size() && t_[p_] != q) {
      char c = t_[p_++];
      if (c == '\\') {
        if (p_ >= t_.size()) break;
        c = t_[p_++];
        switch (c) {
          case 'n': c = '\n'; break;
          case 't': c = '\t'; break;
          case 'r': c = '\r'; break;
          case '\\': case '"': case '\'': case '/': break;
          default: fail("unsupported escape"); return false;
        }
      }
      out.push_back(c);
    }
    if (p_ >= t_.size()) {
      fail("unterminated string");
      return false;
    }
    ++p_;
    return true;
  }
  bool value(Value& v, int depth) {
    if (depth > 8) {
      fail("nested too deeply");
      return false;
    }
    skip();
    if (p_ >= t_.size()) {
      fail("value expected");
      return false;
    }
    const char c = t_[p_];
    if (c == '"' || c == '\'') {
      v.kind = Value::Kind::String;
      return string(v.s);
    }
    if (c == '[' || c == '{') {
      const bool obj = c == '{';
      v.kind = obj ? Value::Kind::Object : Value::Kind::Array;
      ++p_;
      while (true) {
        skip();
        if (p_ < t_.size() && t_[p_] == (obj ? '}' : ']')) {
          ++p_;
          return true;
        }
        if (obj) {
          std::string key;
          if (p_ < t_.size() && (t_[p_] == '"' || t_[p_] == '\'')) {
            if (!string(key)) return false;
          } else {
            while (p_ < t_.size() && (std::isalnum(static_cast<unsigned char>(t_[p_])) || t_[p_] == '_'))
              key.push_back(t_[p_++]);
            if (key.empty()) {
              fail("member name expected");
              return false;
            }
          }
          skip();
          if (p_ >= t_.size() || t_[p_] != ':') {
            fail("':' expected");
            return false;
          }
          ++p_;
          Value m;
          if (!value(m, depth + 1)) return false;
          v.members.push_back(Member{std::move(key), std::move(m)});
        } else {
          Value item;
          if (!value(item, depth + 1)) return false;
          v.items.push_back(std::move(item));
        }
        skip();
        if (p_ < t_.size() && t_[p_] == ',') {
          ++p_;
          continue;
        }
        skip();
        if (p_ < t_.size() && t_[p_] == (obj ? '}' : ']')) continue;
        fail(obj ? "',' or '}' expected" : "',' or ']' expected");
        return false;
      }
    }
    if (t_.compare(p_, 4, "true") == 0) {
      p_ += 4;
      v.kind = Value::Kind::Bool;
      v.b = true;
      return true;
    }
    if (t_.compare(p_, 5, "false") == 0) {
      p_ += 5;
      v.kind = Value::Kind::Bool;
      return true;
    }
    if (t_.compare(p_, 4, "null") == 0) {
      p_ += 4;
      return true;
    }
    if (c == '-' || c == '+' || std::isdigit(static_cast<unsigned char>(c))) {
      size_t start = p_;
      if (c == '+') start = ++p_;
      if (p_ < t_.size() && t_[p_] == '-') ++p_;
      while (p_ < t_.size() && std::isdigit(static_cast<unsigned char>(t_[p_]))) ++p_;
      auto [ptr, ec] = std::from_chars(t_.data() + start, t_.data() + p_, v.i);
      if (ec != std::errc() || ptr != t_.data() + p_) {
        fail("bad integer");
        return false;
      }
      v.kind = Value::Kind::Int;
      return true;
    }
    fail("unexpected character");
    return false;
  }

  std::string_view t_;
  size_t p_ = 0;
  std::string error_;
};

tovi_core::Result<std::vector<std::string>, std::string> strings(const Value& v) {
  if (v.kind != Value::Kind::Array) return tovi_core::make_err(std::string("expected an array of strings"));
  std::vector<std::string> out;
  for (auto& i : v.items) {
    if (i.kind != Value::Kind::String) return tovi_core::make_err(std::string("expected an array of strings"));
    out.push_back(i.s);
  }
  return out;
}

}  // namespace

tovi_core::Result<void, Error> Config::insert_json5(std::string_view key, std::string_view json5) {
  auto bad = [&](const std::string& why) {
    return tovi_core::make_err(Error{fmt::format("invalid value for '{}': {}", key, why)});
  };
  auto parsed = Parser(json5).parse();
  if (!parsed) return bad(parsed.error());
  const Value& v = *parsed;
  auto want_bool = [&](bool& out) -> tovi_core::Result<void, Error> {
    if (v.kind != Value::Kind::Bool) return bad("expected true or false");
    out = v.b;
    return {};
  };
  auto want_ms = [&](std::chrono::milliseconds& out) -> tovi_core::Result<void, Error> {
    if (v.kind != Value::Kind::Int || v.i <= 0) return bad("expected a positive number of milliseconds");
    out = std::chrono::milliseconds(v.i);
    return {};
  };
  auto want_strings = [&](std::vector<std::string>& out) -> tovi_core::Result<void, Error> {
    auto l = strings(v);
    if (!l) return bad(l.error());
    out = std::move(*l);
    return {};
  };
  if (key == "mode") {
    if (v.kind != Value::Kind::String) return bad("expected \"router\", \"peer\" or \"client\"");
    if (v.s == "router") mode = Mode::Router;
    else if (v.s == "peer") mode = Mode::Peer;
    else if (v.s == "client") mode = Mode::Client;
    else return bad("expected \"router\", \"peer\" or \"client\"");
    return {};
  }
  if (key == "listen/endpoints") {
    if (v.kind == Value::Kind::Object) {
      std::optional<std::vector<std::string>> per_mode[3];
      for (auto& [name, m] : v.members) {
        auto l = strings(m);
        if (!l) return bad(l.error());
        const int idx = name == "router" ? 0 : name == "peer" ? 1 : name == "client" ? 2 : -1;
        if (idx < 0) return bad(fmt::format("unknown mode '{}'", name));
        per_mode[idx] = std::move(*l);
      }
      for (int i = 0; i < 3; ++i) listen_for_mode[i] = std::move(per_mode[i]);
      return {};
    }
    auto r = want_strings(listen);
    if (r)
      for (auto& o : listen_for_mode) o.reset();
    return r;
  }
  if (key == "connect/endpoints") return want_strings(connect);
  if (key == "transport/link/tx/lease") return want_ms(lease);
  if (key == "transport/unicast/open_timeout") return want_ms(open_timeout);
  if (key == "transport/unicast/accept_timeout") return want_ms(accept_timeout);
  if (key == "transport/unicast/lowlatency") return want_bool(lowlatency);
  if (key == "transport/unicast/qos/enabled") return want_bool(qos);
  if (key == "scouting/multicast/enabled") return want_bool(multicast_scouting);
  if (key == "scouting/multicast/address") {
    if (v.kind != Value::Kind::String) return bad("expected an address string");
    multicast_address = v.s;
    return {};
  }
  if (key == "scouting/multicast/interface") {
    if (v.kind != Value::Kind::String) return bad("expected an interface name or address");
    multicast_interface = v.s;
    return {};
  }
  if (key == "scouting/multicast/listen") {
    bool b = false;
    if (auto r = want_bool(b); !r) return r;
    multicast_listen = b;
    return {};
  }
  if (key == "scouting/multicast/ttl") {
    if (v.kind != Value::Kind::Int || v.i < 1 || v.i > 255) return bad("expected a number from 1 to 255");
    multicast_ttl = static_cast<unsigned>(v.i);
    return {};
  }
  if (key == "scouting/timeout") return want_ms(scouting_timeout);
  if (key == "scouting/delay") return want_ms(scouting_delay);
  if (key == "scouting/multicast/autoconnect") {
    std::vector<std::string> kinds;
    if (auto r = want_strings(kinds); !r) return r;
    for (auto& k : kinds)
      if (k != "router" && k != "peer" && k != "client") return bad(fmt::format("unknown kind '{}'", k));
    multicast_autoconnect = std::move(kinds);
    return {};
  }
  if (key == "scouting/gossip/autoconnect") return want_strings(gossip_autoconnect);
  return tovi_core::make_err(Error{fmt::format("unknown configuration key '{}'", key)});
}

std::vector<std::string> Config::effective_listen() const {
  const auto& m = listen_for_mode[static_cast<int>(mode)];
  return m ? *m : listen;
}

}  // namespace tovi_client::zenoh
