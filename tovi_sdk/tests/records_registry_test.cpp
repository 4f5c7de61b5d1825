// registry.toml: the exact document, what Python's tomllib makes of it, and the reader's texts.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tovi_core/codec/json.hpp"
#include "tovi_sdk/records/registry.hpp"
#include "tovi_testing/temp_home.hpp"

namespace {

using namespace tovi_sdk::records::registry;
using tovi_core::codec::to_json_value;

UserRegistryFile sample() {
  UserRegistryFile f;
  f.current_user_id = "u-2";
  UserInfo def;
  def.display_name = "Default";
  def.is_default = true;
  def.created_at = "2026-01-02T03:04:05+00:00";
  def.updated_at = "2026-01-02T03:04:05.123+00:00";
  UserInfo ann;
  ann.user_id = "u-2";
  ann.display_name = "Ann \"A\" Ø";
  ann.description = "left\nhanded";
  ann.created_at = "2026-01-02T03:04:05.000001+00:00";
  ann.updated_at = "x";
  ann.external_id = "ext-9";
  f.users = {def, ann};
  return f;
}

TEST(RecordsRegistry, DocumentText) {
  auto text = write_registry_toml(sample());
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text,
            "current_user_id = \"u-2\"\n"
            "\n[[users]]\nuser_id = \"\"\ndisplay_name = \"Default\"\nis_default = true\n"
            "created_at = \"2026-01-02T03:04:05+00:00\"\nupdated_at = \"2026-01-02T03:04:05.123+00:00\"\n"
            "\n[[users]]\nuser_id = \"u-2\"\ndisplay_name = \"Ann \\\"A\\\" Ø\"\ndescription = \"left\\nhanded\"\n"
            "is_default = false\ncreated_at = \"2026-01-02T03:04:05.000001+00:00\"\nupdated_at = \"x\"\n"
            "external_id = \"ext-9\"\n");
  auto back = read_registry_toml(*text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, sample());
  UserRegistryFile none;
  EXPECT_EQ(*write_registry_toml(none), "current_user_id = \"\"\nusers = []\n");
  EXPECT_EQ(*read_registry_toml(*write_registry_toml(none)), none);
}

TEST(RecordsRegistry, PythonTomllibKeepsOrderAndOmitsAbsent) {
  if (std::system("python3 -c 'import tomllib' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 with tomllib missing";
  tovi_testing::TempDir dir;
  const auto path = dir.path() / "registry.toml";
  {
    std::ofstream out(path, std::ios::binary);
    out << *write_registry_toml(sample());
  }
  const std::string cmd =
      "python3 -c 'import tomllib,json,sys; d=tomllib.load(open(sys.argv[1],\"rb\")); "
      "print(json.dumps(d, ensure_ascii=False))' " + path.string();
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ASSERT_EQ(pclose(p), 0) << out;
  EXPECT_EQ(out,
            "{\"current_user_id\": \"u-2\", \"users\": [{\"user_id\": \"\", \"display_name\": \"Default\", "
            "\"is_default\": true, \"created_at\": \"2026-01-02T03:04:05+00:00\", \"updated_at\": "
            "\"2026-01-02T03:04:05.123+00:00\"}, {\"user_id\": \"u-2\", \"display_name\": \"Ann \\\"A\\\" Ø\", "
            "\"description\": \"left\\nhanded\", \"is_default\": false, \"created_at\": "
            "\"2026-01-02T03:04:05.000001+00:00\", \"updated_at\": \"x\", \"external_id\": \"ext-9\"}]}\n");
}

TEST(RecordsRegistry, ReaderTexts) {
  const std::string head = "current_user_id = \"\"\n[[users]]\n";
  struct Case {
    std::string doc;
    std::string err;  // empty: reads
  };
  const Case cases[] = {
      {head + "user_id = \"\"\ncreated_at = \"a\"\nupdated_at = \"b\"\n", "missing field `display_name`"},
      {head + "user_id = \"\"\ndisplay_name = \"d\"\ncreated_at = \"a\"\nupdated_at = \"b\"\n", "missing field `is_default`"},
      {head + "user_id = \"\"\ndisplay_name = \"d\"\nis_default = true\ncreated_at = 2026-01-02T03:04:05Z\nupdated_at = \"b\"\n",
       "invalid type: map, expected a string"},
      {head + "user_id = \"\"\ndisplay_name = 5\nis_default = true\ncreated_at = \"a\"\nupdated_at = \"b\"\n",
       "invalid type: integer `5`, expected a string"},
      {head + "user_id = \"\"\ndisplay_name = \"d\"\nis_default = \"yes\"\ncreated_at = \"a\"\nupdated_at = \"b\"\n",
       "invalid type: string \"yes\", expected a boolean"},
      {"users = []\n", "missing field `current_user_id`"},
      {"current_user_id = \"\"\n", "missing field `users`"},
      {head + "user_id = \"\"\ndisplay_name = \"d\"\nis_default = true\ncreated_at = \"a\"\nupdated_at = \"b\"\nshoe = 42\n", ""},
  };
  for (const auto& c : cases) {
    auto r = read_registry_toml(c.doc);
    EXPECT_EQ(r ? std::string() : r.error().message, c.err) << c.doc;
  }
  // The extra key is dropped by the next write.
  auto r = read_registry_toml(cases[7].doc);
  ASSERT_TRUE(r);
  EXPECT_EQ(write_registry_toml(*r)->find("shoe"), std::string::npos);
  auto bad = read_registry_toml("current_user_id = \n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message.rfind("TOML parse error at line 1, column ", 0), 0u) << bad.error().message;
}

TEST(RecordsRegistry, UserInfoValueTreeAndArrayForm) {
  UserInfo u;
  u.display_name = "D";
  u.description = "desc";
  u.is_default = true;
  u.created_at = "c";
  u.updated_at = "u";
  EXPECT_EQ(tovi_core::codec::json::to_string(to_json_value(u)),
            R"({"created_at":"c","description":"desc","display_name":"D","is_default":true,"updated_at":"u","user_id":""})");
  auto six = tovi_core::codec::from_json<UserInfo>(R"(["a","b",null,false,"c","d"])");
  ASSERT_TRUE(six) << six.error().to_string();
  EXPECT_FALSE(six->external_id);
  EXPECT_EQ(tovi_core::codec::from_json<UserInfo>(R"(["a","b",null,false,"c"])").error().message,
            "invalid length 5, expected struct UserInfo with 7 elements");
  EXPECT_EQ(tovi_core::codec::from_json<UserRegistryFile>(R"([""])").error().message,
            "invalid length 1, expected struct UserRegistryFile with 2 elements");
}

}  // namespace
