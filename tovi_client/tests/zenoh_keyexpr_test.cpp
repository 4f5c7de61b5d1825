/*
 * Checks how key expressions are brought to canonical form and how two of them relate: by
 * intersection, where some key matches both, and by inclusion, where the first matches whatever
 * the second does. Hand-written tables pin down single rules. Generated keys are then run through
 * the matcher and through a slow but simple model: reference_match works on whole chunks and reads
 * `$*` as plain text, so glob covers `$*` inside a chunk. Other tests hold the code to its length
 * limits and to processor-time budgets. The tests share helpers but no state, so their order does
 * not matter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "tovi_client/zenoh/keyexpr.hpp"
#include "tovi_testing/cpu_time.hpp"

using namespace tovi_client::zenoh;

namespace {

struct CanonCase {
  const char* in;
  const char* out;  // nullptr: invalid
};

void expect_canon(std::span<const CanonCase> cases) {
  for (const auto& c : cases) {
    auto r = canonize_keyexpr(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(r.has_value()) << c.in;
    } else {
      // An assertion, not an expectation, because the next lines dereference `r`. When it fails it
      // leaves this helper, so the rest of the table goes unchecked.
      ASSERT_TRUE(r.has_value()) << c.in;
      EXPECT_EQ(*r, c.out) << c.in;
      // Canonizing must end in a form that the checker accepts, so a second pass would have
      // nothing left to do.
      EXPECT_TRUE(is_canonical_keyexpr(*r)) << *r;
    }
  }
}

struct MeetCase {
  const char* a;
  const char* b;
  bool intersects;
};

// Intersection is symmetric: each pair is checked both ways round.
void expect_meets(std::span<const MeetCase> cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(keyexpr_intersects(c.a, c.b), c.intersects) << c.a << " vs " << c.b;
    EXPECT_EQ(keyexpr_intersects(c.b, c.a), c.intersects) << c.b << " vs " << c.a;
  }
}

}  // namespace

TEST(ZenohKeyExpr, Canonize) {
  const CanonCase cases[] = {
      {"a/b/c", "a/b/c"},
      {"a/**/**/b", "a/**/b"},
      {"a/**/*/b", "a/*/**/b"},
      {"**/*/**/*", "*/*/**"},
      {"a/$*/b", "a/*/b"},
      {"tovi/S1/@alive", "tovi/S1/@alive"},
      {"", nullptr},
      {"/a", nullptr},
      {"a/", nullptr},
      {"a//b", nullptr},
      {"a/b*", nullptr},
      {"a/#", nullptr},
      {"a?b", nullptr},
      {"a/$x", nullptr},
  };
  expect_canon(cases);
}

TEST(ZenohKeyExpr, IntersectionTable) {
  const MeetCase cases[] = {
      {"a/b", "a/b", true},
      {"a/b", "a/c", false},
      {"a/*", "a/b", true},
      {"a/*", "a/b/c", false},
      {"a/**", "a", true},
      {"a/**", "a/b/c", true},
      {"**", "x/y/z", true},
      {"a/*/c", "a/**", true},
      {"*/b", "a/*", true},
      {"a/**/c", "a/b/d/c", true},
      {"a/**/c", "a/b/d", false},
      {"**/c", "a/**", true},
      {"tovi/*/@alive", "tovi/S1/@alive", true},
      {"tovi/*/@alive", "tovi/S1/x/@alive", false},
      {"tovi/S1/**", "tovi/S1/@capability", false},
      {"tovi/S1/*", "tovi/S1/@status", false},
      {"tovi/S1/**", "tovi/S1/@node/3", false},
      {"tovi/S1/@node/*", "tovi/S1/@node/3", true},
      {"**", "@a", false},
      {"@a/**", "@a", true},
      {"tovi/**", "tovi/S1/imu/data", true},
      {"*", "**", true},
      {"**", "**", true},
  };
  expect_meets(cases);
}

TEST(ZenohKeyExpr, Inclusion) {
  EXPECT_TRUE(keyexpr_includes("a/**", "a/b/*"));
  EXPECT_TRUE(keyexpr_includes("a/*", "a/b"));
  // `**` also stands for no chunk or for several, and a single `*` covers neither.
  EXPECT_FALSE(keyexpr_includes("a/*", "a/**"));
  EXPECT_FALSE(keyexpr_includes("a/b", "a/*"));
  EXPECT_FALSE(keyexpr_includes("a/**", "a/@b"));
  EXPECT_TRUE(keyexpr_includes("**", "a/b/c"));
}

// `$*` inside a chunk: any run of characters within that chunk, possibly none, never a
// verbatim chunk.
TEST(ZenohKeyExpr, SubChunkWildcard) {
  const CanonCase canon[] = {
      {"demo/w/1$*/x", "demo/w/1$*/x"},
      {"a$*$*b", "a$*b"},
      {"a$*$*$*", "a$*"},
      {"$*a$*", "$*a$*"},
      {"a/$*$*/b", "a/*/b"},
      {"$*$*$*", "*"},
      {"**/$*", "*/**"},
      {"**/$*$*/**/b$*", "*/**/b$*"},
      {"@$*", "@$*"},
      {"a$", nullptr},
      {"a$b", nullptr},
      {"$**", nullptr},
      {"a$**b", nullptr},
      {"a*$*", nullptr},
      {"a$*b*", nullptr},
      {"a$*#", nullptr},
  };
  expect_canon(canon);

  // Two patterns meet when one text fits both, and their literal parts may overlap in it: `ab$*`
  // and `$*ba` share `aba`. In a chunk that starts with `@`, `$*` is no wildcard, so `@$*` meets
  // `@$*` but not `@v1`.
  const MeetCase meets[] = {
      {"demo/w/1$*/x", "demo/w/1abc/x", true},
      {"demo/w/1$*/x", "demo/w/1/x", true},
      {"demo/w/1$*/x", "demo/w/21/x", false},
      {"demo/w/1$*/x", "demo/w/1abc/y", false},
      {"demo/w/1$*/x", "demo/w/*/x", true},
      {"demo/w/1$*/x", "demo/**", true},
      {"demo/w/1$*/x", "demo/w/1$*", false},
      {"a/c$*/b", "a/$*c/b", true},
      {"a/c$*/b", "a/uncool/b", false},
      {"a/x$*y", "a/$*z", false},
      {"a$*b", "$*c$*", true},
      {"a$*b", "a$*c", false},
      {"ab$*", "$*ba", true},
      {"$*v1", "@v1", false},
      {"my-api/@$*/**", "my-api/@v1/**", false},
      {"my-api/@$*/**", "my-api/*/**", false},
      {"my-api/@$*/**", "my-api/**", false},
      {"@$*", "*", false},
      {"**/@$*", "a/@$*", true},
      {"a/**/1$*/x", "a/b/c/1abc/x", true},
      {"a/**/1$*/x", "a/b/c/2/x", false},
      {"a/**/1$*/x", "**/$*c/x", true},
      {"a/**/1$*/x", "**/@1/x", false},
  };
  expect_meets(meets);

  struct Cover {
    const char* a;
    const char* b;
    bool includes;
  } covers[] = {
      {"demo/w/1$*/x", "demo/w/1abc/x", true},
      {"demo/w/1$*/x", "demo/w/1/x", true},
      {"demo/w/1abc/x", "demo/w/1$*/x", false},
      {"demo/w/*/x", "demo/w/1$*/x", true},
      {"demo/w/1$*/x", "demo/w/*/x", false},
      {"demo/**", "demo/w/1$*/x", true},
      {"a/c$*/b", "a/cool/b", true},
      {"a/c$*/b", "a/c$*l/b", true},
      {"a/c$*l/b", "a/c$*/b", false},
      {"$*a$*", "a$*", true},
      {"$*a$*", "$*b$*", false},
      {"$*ab$*", "a$*b", false},
      {"a$*", "ab$*", true},
      {"ab$*", "a$*", false},
      {"$*x", "@x", false},
      {"*", "@$*", false},
      {"**", "a/1$*", true},
      {"**", "a/@$*", false},
      {"a/**/c$*", "a/b/cd", true},
      {"a/**/c$*", "a/b/**/c$*d", true},
      {"a/**/c$*d", "a/b/**/c$*", false},
      {"1$*", "*", false},
      {"1$*", "**", false},
  };
  for (const auto& c : covers) {
    EXPECT_EQ(keyexpr_includes(c.a, c.b), c.includes) << c.a << " includes " << c.b;
    // An expression matches at least one key, so one that covers another must also meet it. The
    // reverse does not hold, so it is not checked.
    if (c.includes) {
      EXPECT_TRUE(keyexpr_intersects(c.a, c.b)) << c.a << " vs " << c.b;
    }
  }
}

namespace {

// The plain definition of both relations, a full chunks x chunks table: what the matcher
// must agree with on every pair.
std::vector<std::string> chunks_of(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t p; (p = s.find('/', start)) != std::string::npos; start = p + 1) out.push_back(s.substr(start, p - start));
  // The last chunk has no slash after it, so the loop leaves it over. An empty string gives one
  // empty chunk.
  out.push_back(s.substr(start));
  return out;
}

bool reference_match(const std::string& at, const std::string& bt, bool inclusion) {
  const auto a = chunks_of(at), b = chunks_of(bt);
  auto verb = [](const std::string& c) { return !c.empty() && c[0] == '@'; };
  const size_t n = a.size(), m = b.size();
  // `t[i][j]` tells whether the chunks of `a` from `i` on relate to those of `b` from `j` on.
  // Cells depend only on higher indexes, so the table is filled from the end and the answer is in
  // `t[0][0]`.
  std::vector<std::vector<char>> t(n + 1, std::vector<char>(m + 1, 0));
  t[n][m] = 1;
  // With `b` used up, what is left of `a` can match only if it is all `**`.
  for (size_t i = n; i-- > 0;) t[i][m] = a[i] == "**" && t[i + 1][m];
  if (!inclusion)
    for (size_t j = m; j-- > 0;) t[n][j] = b[j] == "**" && t[n][j + 1];
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      bool r;
      // `**` either ends here, taking nothing, or takes `b[j]` and stays in place for more. It may
      // not take a verbatim chunk. For inclusion it may take a `**` of `b` as if that were one
      // chunk.
      if (a[i] == "**") r = t[i + 1][j] || (!verb(b[j]) && t[i][j + 1]);
      else if (inclusion && a[i] == "*") r = b[j] != "**" && !verb(b[j]) && t[i + 1][j + 1];
      else if (inclusion) r = a[i] == b[j] && t[i + 1][j + 1];
      else if (b[j] == "**") r = t[i][j + 1] || (!verb(a[i]) && t[i + 1][j]);
      else {
        // Both sides are single chunks here, so equal text or a `*` on either side is enough,
        // unless that `*` faces a verbatim chunk.
        const bool c = a[i] == b[j] || (a[i] == "*" && !verb(b[j])) || (b[j] == "*" && !verb(a[i]));
        r = c && t[i + 1][j + 1];
      }
      t[i][j] = r;
    }
  }
  return t[0][0];
}

// Every canonical key of up to `len` chunks over a small alphabet.
std::vector<std::string> all_keys(size_t len, std::vector<const char*> alphabet = {"a", "b", "@v", "*", "**"}) {
  std::vector<std::string> out, level = {""};
  for (size_t l = 1; l <= len; ++l) {
    std::vector<std::string> grown;
    for (auto& k : level)
      for (auto* c : alphabet) grown.push_back(k.empty() ? std::string(c) : k + "/" + c);
    // Only the output is filtered; `level` keeps the other spellings too. Five chunks to choose
    // from and a length of 4 give at most 5 + 25 + 125 + 625 = 780 keys.
    for (auto& k : grown)
      if (is_canonical_keyexpr(k)) out.push_back(k);
    level = std::move(grown);
  }
  return out;
}

}  // namespace

TEST(ZenohKeyExpr, MatchesThePlainTableOnEveryPair) {
  const auto keys = all_keys(4);
  for (auto& a : keys)
    for (auto& b : keys) {
      ASSERT_EQ(keyexpr_intersects(a, b), reference_match(a, b, false)) << a << " vs " << b;
      ASSERT_EQ(keyexpr_includes(a, b), reference_match(a, b, true)) << a << " includes " << b;
    }
}

// Chunks that hold one another as text ("a" in "ba"), where finding a run of chunks inside a key
// must keep to chunk boundaries.
TEST(ZenohKeyExpr, MatchesThePlainTableWhereChunksOverlapAsText) {
  const auto keys = all_keys(4, {"a", "ab", "ba", "**"});
  for (auto& a : keys)
    for (auto& b : keys) {
      ASSERT_EQ(keyexpr_intersects(a, b), reference_match(a, b, false)) << a << " vs " << b;
      ASSERT_EQ(keyexpr_includes(a, b), reference_match(a, b, true)) << a << " includes " << b;
    }
}

TEST(ZenohKeyExpr, LongKeysRefused) {
  std::string k = "a";
  // 256 chunks take only 511 characters, far below the 4096 allowed, so this tests the chunk limit
  // alone. The single long chunks below test the length limit alone.
  for (int i = 1; i < 256; ++i) k += "/a";
  EXPECT_TRUE(canonize_keyexpr(k).has_value());
  EXPECT_FALSE(canonize_keyexpr(k + "/a").has_value());  // 257 chunks
  EXPECT_TRUE(canonize_keyexpr(std::string(4096, 'x')).has_value());
  EXPECT_FALSE(canonize_keyexpr(std::string(4097, 'x')).has_value());
}

using tovi_testing::cpu_per_call;

TEST(ZenohKeyExpr, LongKeyAgainstDoubleStarIsCheap) {
  std::string key = "c0";
  for (int i = 1; i < 256; ++i) key += "/c" + std::to_string(i);
  std::string mid = key;  // the general shape: `**` inside, on both sides
  // The slashes in the search text make it match the whole chunk, and the rest of the key stays as
  // it was.
  mid.replace(mid.find("/c100/"), 6, "/**/");
  struct Case {
    std::string a, b;
    bool expect;
  } cases[] = {{key, "**", true}, {"**", key, true}, {key, "c0/**", true}, {key, "x/**", false},
               {mid, "**/c255", true}, {mid, "**/zz", false}};
  for (auto& c : cases) {
    ASSERT_EQ(keyexpr_intersects(c.a, c.b), c.expect) << c.b;
    bool sink = false;
    // The result goes into `sink`, which is printed below, so that the optimizer cannot drop the
    // call being timed.
    const auto per = cpu_per_call([&] { sink ^= keyexpr_intersects(c.a, c.b); });
    EXPECT_LT(per, std::chrono::microseconds(20)) << c.b << " " << sink;
  }
}

// Literal keys that differ cost a scan and a compare, and a chunk of `$*` against a literal one
// costs about its length, not the product of the lengths: a peer's subscription on a 4 KiB chunk
// of `x$*` pieces once cost each put on a 4 KiB key milliseconds.
TEST(ZenohKeyExpr, LiteralAndSubChunkShapesAreCheap) {
  std::string key = "c0", other;
  for (int i = 1; i < 256; ++i) key += "/c" + std::to_string(i);
  other = key;
  // The keys differ only in their last character, `c255` against `c25x`, so a comparison from the
  // front has to read all of it.
  other.back() = 'x';
  std::string pattern, text(4095, 'x');
  while (pattern.size() + 3 <= 4094) pattern += "x$*";
  // The pattern is 1364 pieces of `x$*` and a `y`. Against a long run of `x` the pieces can be
  // placed in a great many ways, which is costly for a matcher that tries them in turn.
  pattern += "y";
  text += "y";
  std::string near_miss = text;
  // The pattern must end in `y`, so this text fails only at its very end.
  near_miss.back() = 'z';
  struct Case {
    std::string a, b;
    bool intersects, includes;
    std::chrono::microseconds budget;
  } cases[] = {
      {key, other, false, false, std::chrono::microseconds(20)},
      {other, key, false, false, std::chrono::microseconds(20)},
      {pattern, text, true, true, std::chrono::microseconds(200)},
      {text, pattern, true, false, std::chrono::microseconds(200)},
      {pattern, near_miss, false, false, std::chrono::microseconds(200)},
      {"a/" + pattern, "a/" + text, true, true, std::chrono::microseconds(200)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.b.substr(0, 16));
    ASSERT_EQ(keyexpr_intersects(c.a, c.b), c.intersects);
    ASSERT_EQ(keyexpr_includes(c.a, c.b), c.includes);
    // Processor time: a quadratic match costs milliseconds of it per call.
    bool sink = false;
    const auto per = cpu_per_call([&] { sink ^= keyexpr_intersects(c.a, c.b); });
    EXPECT_LT(per, c.budget) << sink;
  }
}

namespace {
// The plain backtracking reading of a `$*` pattern, for reference.
bool glob(std::string_view p, std::string_view t) {
  if (p.empty()) return t.empty();
  if (p.starts_with("$*")) {
    // `k` is how much of the text `$*` takes, from nothing to all of it. For `$*b` against `ab`,
    // `k` = 0 fails on `a` and `k` = 1 leaves `b`, which matches.
    for (size_t k = 0; k <= t.size(); ++k)
      if (glob(p.substr(2), t.substr(k))) return true;
    return false;
  }
  return !t.empty() && p[0] == t[0] && glob(p.substr(1), t.substr(1));
}
}  // namespace

// A chunk of `$*` against a literal chunk, beside the backtracking reading of the same pattern, on
// every pattern of up to four pieces over `a`, `b`, `$*` and every text of up to five letters.
TEST(ZenohKeyExpr, SubChunkAgainstLiteralMatchesBacktracking) {
  std::vector<std::string> patterns{""}, texts{""};
  for (int len = 0; len < 4; ++len)
    for (size_t i = 0, n = patterns.size(); i < n; ++i)
      for (const char* p : {"a", "b", "$*"}) patterns.push_back(patterns[i] + p);
  for (int len = 0; len < 5; ++len)
    for (size_t i = 0, n = texts.size(); i < n; ++i)
      for (const char* t : {"a", "b"}) texts.push_back(texts[i] + t);
  for (auto& p : patterns) {
    auto canon = canonize_keyexpr(p);
    // Skips the empty pattern, which is refused, and patterns with no `$*` left, among them a lone
    // `$*`, which has become `*`.
    if (!canon || canon->find("$*") == std::string::npos) continue;
    for (auto& t : texts) {
      if (t.empty()) continue;
      // A literal text names a single key, so meeting it and covering it are the same question,
      // and one expected value serves both checks.
      const bool want = glob(*canon, t);
      EXPECT_EQ(keyexpr_intersects(*canon, t), want) << *canon << " " << t;
      EXPECT_EQ(keyexpr_includes(*canon, t), want) << *canon << " " << t;
    }
  }
}
