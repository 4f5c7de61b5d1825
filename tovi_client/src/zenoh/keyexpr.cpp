#include "tovi_client/zenoh/keyexpr.hpp"

#include <vector>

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

bool chunks_intersect(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (a == "*") return !verbatim(b);
  if (b == "*") return !verbatim(a);
  return false;
}

}  // namespace

std::optional<std::string> canonize_keyexpr(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::vector<std::string_view> chunks = split(text);
  for (auto& c : chunks) {
    if (c.empty()) return std::nullopt;
    if (c == "$*") c = "*";
    if (c == "*" || c == "**") continue;
    for (char ch : c)
      if (ch == '*' || ch == '$' || ch == '#' || ch == '?') return std::nullopt;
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
  auto c = canonize_keyexpr(text);
  return c && *c == text;
}

bool keyexpr_intersects(std::string_view a_text, std::string_view b_text) {
  const auto a = split(a_text), b = split(b_text);
  const size_t n = a.size(), m = b.size();
  // dp[i][j]: a[i..] and b[j..] intersect.
  std::vector<char> dp((n + 1) * (m + 1), 0);
  auto at = [&](size_t i, size_t j) -> char& { return dp[i * (m + 1) + j]; };
  at(n, m) = 1;
  for (size_t i = n; i-- > 0;) at(i, m) = dstar(a[i]) && at(i + 1, m);
  for (size_t j = m; j-- > 0;) at(n, j) = dstar(b[j]) && at(n, j + 1);
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      bool r;
      if (dstar(a[i])) r = at(i + 1, j) || (!verbatim(b[j]) && at(i, j + 1));
      else if (dstar(b[j])) r = at(i, j + 1) || (!verbatim(a[i]) && at(i + 1, j));
      else r = chunks_intersect(a[i], b[j]) && at(i + 1, j + 1);
      at(i, j) = r;
    }
  }
  return at(0, 0);
}

bool keyexpr_includes(std::string_view a_text, std::string_view b_text) {
  const auto a = split(a_text), b = split(b_text);
  const size_t n = a.size(), m = b.size();
  std::vector<char> dp((n + 1) * (m + 1), 0);
  auto at = [&](size_t i, size_t j) -> char& { return dp[i * (m + 1) + j]; };
  at(n, m) = 1;
  for (size_t i = n; i-- > 0;) at(i, m) = dstar(a[i]) && at(i + 1, m);
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      bool r;
      if (dstar(a[i])) r = at(i + 1, j) || (!verbatim(b[j]) && at(i, j + 1));
      else if (a[i] == "*") r = !dstar(b[j]) && !verbatim(b[j]) && at(i + 1, j + 1);
      else r = a[i] == b[j] && at(i + 1, j + 1);
      at(i, j) = r;
    }
  }
  return at(0, 0);
}

}  // namespace tovi_client::zenoh
