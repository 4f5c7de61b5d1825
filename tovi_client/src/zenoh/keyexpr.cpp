#include "tovi_client/zenoh/keyexpr.hpp"

#include <cstring>
#include <vector>

#include "limits.hpp"

namespace tovi_client::zenoh {
namespace {

std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t p = s.find('/', start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

bool verbatim(std::string_view c) { return !c.empty() && c.front() == '@'; }
bool dstar(std::string_view c) { return c == "**"; }

bool has_sub_wild(std::string_view c) { return c.find('$') != std::string_view::npos; }

// Chunks holding `$*` (any run of characters, possibly none) among literal characters, matched
// character by character. A `$*` of `x` may take any piece of `y`. In an intersection a `$*` of
// `y` may as well take characters of `x`; for inclusion it stands for text nobody spelled out,
// so only a `$*` of `x` can take it. One row of the table at a time, with an early exit.
bool sub_chunks_match(std::string_view xs, std::string_view ys, bool both_ways) {
  static constexpr int kWild = -1;
  auto pieces = [](std::string_view s) {
    std::vector<int> out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '$' && i + 1 < s.size() && s[i + 1] == '*') out.push_back(kWild), ++i;
      else out.push_back(static_cast<unsigned char>(s[i]));
    }
    return out;
  };
  const std::vector<int> x = pieces(xs), y = pieces(ys);
  const size_t n = x.size(), m = y.size();
  std::vector<char> next(m + 1, 0), cur(m + 1, 0);
  next[m] = 1;
  for (size_t j = m; j-- > 0;) next[j] = both_ways && y[j] == kWild && next[j + 1];
  for (size_t i = n; i-- > 0;) {
    cur[m] = x[i] == kWild && next[m];
    bool any = cur[m];
    for (size_t j = m; j-- > 0;) {
      if (x[i] == kWild) cur[j] = next[j] || cur[j + 1];
      else if (y[j] == kWild) cur[j] = both_ways && (cur[j + 1] || next[j]);
      else cur[j] = x[i] == y[j] && next[j + 1];
      any = any || cur[j];
    }
    if (!any) return false;
    next.swap(cur);
  }
  return next[0];
}

// A chunk with `$*` against one without: the pieces between the wildcards must appear in order,
// the first at the start and the last at the end, each at its leftmost place; linear in practice,
// where the table above costs the product of the lengths.
bool sub_chunk_matches_literal(std::string_view pattern, std::string_view text) {
  const size_t first = pattern.find("$*");
  const size_t last = pattern.rfind("$*");
  const std::string_view head = pattern.substr(0, first), tail = pattern.substr(last + 2);
  if (text.size() < head.size() + tail.size() || !text.starts_with(head) || !text.ends_with(tail)) return false;
  std::string_view mid = text.substr(head.size(), text.size() - head.size() - tail.size());
  for (size_t at = first + 2; at < last;) {
    const size_t end = pattern.find("$*", at);
    const std::string_view piece = pattern.substr(at, end - at);
    const size_t found = mid.find(piece);
    if (found == std::string_view::npos) return false;
    mid.remove_prefix(found + piece.size());
    at = end + 2;
  }
  return true;
}

bool chunks_intersect(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // A verbatim chunk is matched only by itself.
  if (verbatim(a) || verbatim(b)) return false;
  if (a == "*" || b == "*") return true;
  const bool wa = has_sub_wild(a), wb = has_sub_wild(b);
  if (!wa && !wb) return false;
  if (!wb) return sub_chunk_matches_literal(a, b);
  if (!wa) return sub_chunk_matches_literal(b, a);
  return sub_chunks_match(a, b, true);
}

// Whether every chunk `y` stands for is one that `x` stands for; neither is `**`.
bool chunk_includes(std::string_view x, std::string_view y) {
  if (x == y) return true;
  if (verbatim(x) || verbatim(y)) return false;
  if (x == "*") return true;
  if (y == "*" || !has_sub_wild(x)) return false;
  if (!has_sub_wild(y)) return sub_chunk_matches_literal(x, y);
  return sub_chunks_match(x, y, false);
}

// The chunks of a key expression, taken from either end without copying.
struct Chunks {
  std::string_view rest;
  bool done = false;
  explicit Chunks(std::string_view s) : rest(s) {}
  bool empty() const { return done; }
  std::string_view front() const { return rest.substr(0, rest.find('/')); }
  std::string_view back() const {
    const size_t p = rest.rfind('/');
    return p == std::string_view::npos ? rest : rest.substr(p + 1);
  }
  void pop_front() {
    const size_t p = rest.find('/');
    if (p == std::string_view::npos) done = true, rest = {};
    else rest.remove_prefix(p + 1);
  }
  void pop_back() {
    const size_t p = rest.rfind('/');
    if (p == std::string_view::npos) done = true, rest = {};
    else rest = rest.substr(0, p);
  }
  // The remainder is a single "**".
  bool only_dstar() const { return !done && rest == "**"; }
  bool any_verbatim() const {
    if (done) return false;
    if (verbatim(rest)) return true;
    return rest.find("/@") != std::string_view::npos;
  }
  bool all_dstar() const {
    for (Chunks c = *this; !c.empty(); c.pop_front())
      if (!dstar(c.front())) return false;
    return true;
  }
};

// The general case, `**` inside: the table of "a[i..] and b[j..] match", one row at a time from
// the end. `step(i, j, next, cur)` gives a cell from the row below (`next`) and the cell to its
// right; a row with no match means none of the rows above it can match either.
template <class Step>
bool match_table(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b, bool b_tail_dstar,
                 Step step) {
  const size_t n = a.size(), m = b.size();
  std::vector<char> next(m + 1, 0), cur(m + 1, 0);
  next[m] = 1;
  if (b_tail_dstar)
    for (size_t j = m; j-- > 0;) next[j] = dstar(b[j]) && next[j + 1];
  for (size_t i = n; i-- > 0;) {
    cur[m] = dstar(a[i]) && next[m];
    bool any = cur[m];
    for (size_t j = m; j-- > 0;) {
      cur[j] = step(i, j, next, cur);
      any = any || cur[j];
    }
    if (!any) return false;
    next.swap(cur);
  }
  return next[0];
}

bool intersects_table(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  return match_table(a, b, true, [&](size_t i, size_t j, const std::vector<char>& next, const std::vector<char>& cur) {
    if (dstar(a[i])) return next[j] || (!verbatim(b[j]) && cur[j + 1]);
    if (dstar(b[j])) return cur[j + 1] || (!verbatim(a[i]) && next[j]);
    return chunks_intersect(a[i], b[j]) && next[j + 1];
  });
}

bool includes_table(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  return match_table(a, b, false, [&](size_t i, size_t j, const std::vector<char>& next, const std::vector<char>& cur) {
    if (dstar(a[i])) return next[j] || (!verbatim(b[j]) && cur[j + 1]);
    return !dstar(b[j]) && chunk_includes(a[i], b[j]) && next[j + 1];
  });
}

}  // namespace

namespace {
// A key without wildcards is its own canonical form once its chunks are checked; that is most
// keys a session sends and receives, so they are checked without splitting them.
enum class Literal { Valid, Invalid, Wild };
Literal check_literal(std::string_view text) {
  if (text.empty() || text.size() > detail::kMaxKeyExprBytes) return Literal::Invalid;
  size_t chunks = 1;
  char prev = '/';
  for (const char ch : text) {
    if (ch == '*' || ch == '$') return Literal::Wild;
    if (ch == '#' || ch == '?') return Literal::Invalid;
    if (ch == '/') {
      if (prev == '/') return Literal::Invalid;
      ++chunks;
    }
    prev = ch;
  }
  if (prev == '/' || chunks > detail::kMaxKeyExprChunks) return Literal::Invalid;
  return Literal::Valid;
}
}  // namespace

std::optional<std::string> canonize_keyexpr(std::string_view text) {
  switch (check_literal(text)) {
    case Literal::Valid: return std::string(text);
    case Literal::Invalid: return std::nullopt;
    case Literal::Wild: break;
  }
  std::vector<std::string_view> chunks = split(text);
  if (chunks.size() > detail::kMaxKeyExprChunks) return std::nullopt;
  // Chunks whose runs of `$*` were folded into one; reserved so the views stay put.
  std::vector<std::string> folded;
  folded.reserve(chunks.size());
  for (auto& c : chunks) {
    if (c.empty()) return std::nullopt;
    if (c == "*" || c == "**") continue;
    bool wild = false, run = false;
    for (size_t k = 0; k < c.size(); ++k) {
      const char ch = c[k];
      if (ch == '$') {
        if (k + 1 == c.size() || c[k + 1] != '*') return std::nullopt;
        ++k;
        run = run || (k + 2 < c.size() && c[k + 1] == '$' && c[k + 2] == '*');
        wild = true;
      } else if (ch == '*' || ch == '#' || ch == '?') {
        return std::nullopt;
      }
    }
    if (!wild) continue;
    if (run) {
      std::string f;
      for (size_t k = 0; k < c.size(); ++k) {
        if (c[k] != '$') {
          f.push_back(c[k]);
        } else {
          ++k;
          if (!f.ends_with("$*")) f += "$*";
        }
      }
      c = folded.emplace_back(std::move(f));
    }
    // A chunk that is nothing but `$*` is `*`.
    if (c == "$*") c = "*";
  }
  std::string out;
  auto emit = [&](std::string_view c) {
    if (!out.empty()) out.push_back('/');
    out.append(c);
  };
  for (size_t i = 0; i < chunks.size();) {
    if (chunks[i] != "*" && chunks[i] != "**") {
      emit(chunks[i++]);
      continue;
    }
    size_t stars = 0;
    bool any_dstar = false;
    for (; i < chunks.size() && (chunks[i] == "*" || chunks[i] == "**"); ++i) {
      if (chunks[i] == "*") ++stars;
      else any_dstar = true;
    }
    for (size_t k = 0; k < stars; ++k) emit("*");
    if (any_dstar) emit("**");
  }
  return out;
}

bool is_canonical_keyexpr(std::string_view text) {
  if (const Literal l = check_literal(text); l != Literal::Wild) return l == Literal::Valid;
  auto c = canonize_keyexpr(text);
  return c && *c == text;
}

namespace {
// No wildcard anywhere: such keys meet (or include one another) only when they are equal.
bool literal(std::string_view k) {
  return !std::memchr(k.data(), '*', k.size()) && !std::memchr(k.data(), '$', k.size());
}

// `pattern` is `**` at both ends with runs of chunks between, against `key`, literal without
// verbatim chunks: each run found whole in the key, in order, at its leftmost place. Nothing when a
// run holds a wildcard (the table decides then).
std::optional<bool> dstar_runs_match(std::string_view pattern, std::string_view key) {
  if (!pattern.starts_with("**/") || !pattern.ends_with("/**")) return std::nullopt;
  size_t pos = 0;
  for (size_t at = 3; at < pattern.size();) {
    const size_t end = pattern.find("/**", at);
    const std::string_view run = pattern.substr(at, end - at);
    if (!literal(run)) return std::nullopt;
    for (size_t f = key.find(run, pos);; f = key.find(run, f + 1)) {
      if (f == std::string_view::npos) return false;
      if ((f == 0 || key[f - 1] == '/') && (f + run.size() == key.size() || key[f + run.size()] == '/')) {
        pos = f + run.size();
        break;
      }
    }
    at = end + 4;
  }
  return true;
}
}  // namespace

bool keyexpr_intersects(std::string_view a_text, std::string_view b_text) {
  if (a_text == b_text) return true;
  if (literal(a_text) && literal(b_text)) return false;
  Chunks a(a_text), b(b_text);
  // Literal chunks and `*` on both ends pair up one to one.
  for (; !a.empty() && !b.empty() && !dstar(a.front()) && !dstar(b.front()); a.pop_front(), b.pop_front())
    if (!chunks_intersect(a.front(), b.front())) return false;
  for (; !a.empty() && !b.empty() && !dstar(a.back()) && !dstar(b.back()); a.pop_back(), b.pop_back())
    if (!chunks_intersect(a.back(), b.back())) return false;
  if (a.empty()) return b.all_dstar();
  if (b.empty()) return a.all_dstar();
  // A lone `**` takes whatever is left on the other side, verbatim chunks excepted.
  if (a.only_dstar()) return !b.any_verbatim();
  if (b.only_dstar()) return !a.any_verbatim();
  if (literal(b.rest) && !b.any_verbatim())
    if (auto r = dstar_runs_match(a.rest, b.rest)) return *r;
  if (literal(a.rest) && !a.any_verbatim())
    if (auto r = dstar_runs_match(b.rest, a.rest)) return *r;
  return intersects_table(split(a.rest), split(b.rest));
}

bool keyexpr_includes(std::string_view a_text, std::string_view b_text) {
  if (a_text == b_text) return true;
  if (literal(a_text) && literal(b_text)) return false;
  Chunks a(a_text), b(b_text);
  for (; !a.empty() && !b.empty() && !dstar(a.front()); a.pop_front(), b.pop_front())
    if (dstar(b.front()) || !chunk_includes(a.front(), b.front())) return false;
  for (; !a.empty() && !b.empty() && !dstar(a.back()); a.pop_back(), b.pop_back())
    if (dstar(b.back()) || !chunk_includes(a.back(), b.back())) return false;
  if (a.empty()) return b.empty();
  if (b.empty()) return a.all_dstar();
  if (a.only_dstar()) return !b.any_verbatim();
  if (literal(b.rest) && !b.any_verbatim())
    if (auto r = dstar_runs_match(a.rest, b.rest)) return *r;
  return includes_table(split(a.rest), split(b.rest));
}

}  // namespace tovi_client::zenoh
