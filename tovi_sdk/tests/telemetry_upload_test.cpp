// The uploader against a loopback stand-in of the analytics service: what is sent, what is
// deleted, and the pauses it takes (an injected sleep records them instead of waiting).
#include <chrono>

#include "telemetry_fixture.hpp"
#include "tovi_core/codec/json.hpp"
#include "tovi_sdk/telemetry/telemetry.hpp"
#include "tovi_sdk/telemetry/upload.hpp"

namespace tovi_sdk::telemetry {
namespace {

using namespace telemetry_test;
using std::chrono::seconds;

const std::string kKey = "tvk_" + std::string(43, 'A');

struct Sleeps {
  std::vector<long> seen;
  std::size_t stop_after = 1;
  std::function<void(std::size_t)> on_sleep;  // called with the sleep's index
  UploadSleep fn() {
    return [this](seconds d) {
      seen.push_back(static_cast<long>(d.count()));
      if (on_sleep) on_sleep(seen.size() - 1);
      return seen.size() < stop_after;
    };
  }
};

json::Value body_json(const std::string& body) {
  auto v = json::parse(body);
  EXPECT_TRUE(v) << body;
  return v ? *v : json::Value::object();
}
std::vector<std::string> batch_events(const std::string& body) {
  std::vector<std::string> out;
  const json::Value v = body_json(body);
  if (const json::Value* b = v.find("batch")) {
    for (const auto& e : b->items) out.push_back(e.find("event") ? e.find("event")->text : "?");
  }
  return out;
}

void file(const fs::path& dir, std::uint64_t ms, const std::string& name) {
  ASSERT_TRUE(create_queue_file_at(dir, std::vector{ev(name)}, ms));
}

TEST(TelemetryUpload, RefusedFileEndsPassAndIsFirstAfterBackoff) {
  StandIn svc;
  tovi_testing::TempDir d;
  const TelemetryQueue queue(d.path());
  file(d.path(), 1000, "first");
  file(d.path(), 2000, "second");
  file(d.path(), 3000, "third");
  svc.script({200, 500});
  Sleeps sleeps;
  std::vector<std::size_t> files_at_sleep;
  sleeps.stop_after = 2;
  sleeps.on_sleep = [&](std::size_t) { files_at_sleep.push_back(list_queue_files(d.path())->size()); };
  run_telemetry_queue(kKey, svc.endpoint(), false, queue, sleeps.fn());
  EXPECT_EQ(sleeps.seen, (std::vector<long>{5, 2}));
  EXPECT_EQ(files_at_sleep, (std::vector<std::size_t>{2, 0}));  // first deleted; second and third kept
  std::vector<std::string> sent;
  for (const auto& b : svc.bodies()) sent.push_back(batch_events(b).at(0));
  EXPECT_EQ(sent, (std::vector<std::string>{"first", "second", "second", "third"}));
}

TEST(TelemetryUpload, BackoffDoublesToCeilingAndResetsAfterGoodPass) {
  StandIn svc;
  tovi_testing::TempDir d;
  const TelemetryQueue queue(d.path());
  file(d.path(), 1000, "stuck");
  svc.script({500, 500, 500, 500, 500, 500, 500, 500, 500, 500});
  Sleeps sleeps;
  sleeps.stop_after = 10;
  run_telemetry_queue(kKey, svc.endpoint(), false, queue, sleeps.fn());
  EXPECT_EQ(sleeps.seen, (std::vector<long>{5, 10, 20, 40, 80, 160, 320, 600, 600, 600}));
  EXPECT_EQ(list_queue_files(d.path())->size(), 1u);

  // Two failures, a good pass, an idle pass, then a new failure starts again at 5 s.
  svc.script({500, 500, 200});
  Sleeps again;
  again.stop_after = 5;
  again.on_sleep = [&](std::size_t i) {
    if (i == 3) {
      file(d.path(), 5000, "later");
      svc.script({500});
    }
  };
  run_telemetry_queue(kKey, svc.endpoint(), false, queue, again.fn());
  EXPECT_EQ(again.seen, (std::vector<long>{5, 10, 2, 2, 5}));
}

TEST(TelemetryUpload, BodyCarriesStableUuidsAndOnlyPlausibleTimestamps) {
  SKIP_WITHOUT_HOST_TOOLS();
  StandIn svc;
  tovi_testing::TempDir d;
  const auto future = rfc3339_utc(std::chrono::system_clock::now() + seconds(30));
  const auto soon = rfc3339_utc(std::chrono::system_clock::now());
  const std::vector<QueuedTelemetryEvent> events{ev("past", "{\"seq\":1}", "2026-01-02T03:04:05.001500+00:00"),
                                                 ev("future", "{\"seq\":2}", future), ev("garbled", "not json", "yesterday"),
                                                 ev("now", "{\"seq\":3}", soon)};
  ASSERT_TRUE(create_queue_file_at(d.path(), events, 1000));
  svc.script({500});
  Sleeps sleeps;
  sleeps.stop_after = 2;
  run_telemetry_queue(kKey, svc.endpoint(), false, TelemetryQueue(d.path()), sleeps.fn());
  const auto bodies = svc.bodies();
  ASSERT_EQ(bodies.size(), 2u);  // refused, then sent again
  const json::Value a = body_json(bodies[0]), b = body_json(bodies[1]);
  EXPECT_EQ(a.find("api_key")->text, kKey);
  EXPECT_FALSE(a.find("historical_migration")->boolean);
  const auto& batch = a.find("batch")->items;
  ASSERT_EQ(batch.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(batch[i].find("uuid")->text, b.find("batch")->items[i].find("uuid")->text);
    EXPECT_EQ(batch[i].find("$distinct_id")->text, "id-1");
    EXPECT_EQ(batch[i].find("api_key")->text, kKey);
    EXPECT_EQ(batch[i].find("properties")->find("$lib")->text, "tovi-sdk-telemetry");
  }
  EXPECT_EQ(batch[0].find("timestamp")->text, "2026-01-02T03:04:05.001500+00:00");
  EXPECT_TRUE(batch[1].find("timestamp")->is_null());
  EXPECT_TRUE(batch[2].find("timestamp")->is_null());
  EXPECT_EQ(batch[3].find("timestamp")->text, soon);
  EXPECT_EQ(batch[0].find("properties")->find("seq")->text, "1");
  EXPECT_EQ(batch[2].find("properties")->find("seq"), nullptr);  // not an object: only the client's own

  // The uuid, computed independently.
  const fs::path script = d.path() / "uuid.py";
  put(script,
      "import hashlib,struct,sys\n"
      "h=hashlib.sha256()\n"
      "for t in sys.argv[1:]:\n  b=t.encode(); h.update(struct.pack('<Q',len(b))+b)\n"
      "d=bytearray(h.digest()[:16]); d[6]=(d[6]&0x0f)|0x80; d[8]=(d[8]&0x3f)|0x80\n"
      "x=d.hex(); print(x[:8]+'-'+x[8:12]+'-'+x[12:16]+'-'+x[16:20]+'-'+x[20:])\n");
  const auto& e = events[0];
  ASSERT_EQ(sh("python3 " + q(script) + " '" + e.event + "' '" + e.distinct_id + "' '" + e.properties + "' '" +
               e.timestamp + "' > " + q(d.path() / "out")),
            0);
  EXPECT_EQ(tovi_testing::read_all(d.path() / "out"), batch[0].find("uuid")->text + "\n");
  EXPECT_EQ(event_uuid(e)[14], '8');
}

TEST(TelemetryUpload, UndecodableFileIsDeletedUnsent) {
  StandIn svc;
  tovi_testing::TempDir d;
  put(d.path() / "1000", "\x05garbage");
  file(d.path(), 2000, "good");
  Sleeps sleeps;
  run_telemetry_queue(kKey, svc.endpoint(), false, TelemetryQueue(d.path()), sleeps.fn());
  ASSERT_EQ(svc.bodies().size(), 1u);
  EXPECT_EQ(batch_events(svc.bodies()[0]), std::vector<std::string>{"good"});
  EXPECT_TRUE(list_queue_files(d.path())->empty());
}

TEST(TelemetryUpload, LocalOnlyModesNeverSend) {
  StandIn svc;
  tovi_testing::TempDir d;
  file(d.path(), 1000, "kept");
  struct Case {
    const char* what;
    std::string endpoint;
    bool no_upload;
  };
  const Case cases[] = {{"no key", svc.endpoint(), true},
                        {"plain http elsewhere", "http://192.0.2.1:9", false},
                        {"not a URL", "ftp://127.0.0.1/", false},
                        {"empty endpoint", "", false}};
  for (const auto& c : cases) {
    Sleeps sleeps;
    sleeps.stop_after = 2;
    run_telemetry_queue(kKey, c.endpoint, c.no_upload, TelemetryQueue(d.path()), sleeps.fn());
    EXPECT_EQ(sleeps.seen, (std::vector<long>{2, 2})) << c.what;
  }
  EXPECT_TRUE(svc.bodies().empty());
  EXPECT_EQ(list_queue_files(d.path())->size(), 1u);
}

TEST(TelemetryUpload, UnreachableServiceKeepsFile) {
  int port = 0;
  {
    StandIn gone;  // a port that was just free, now closed
    port = std::stoi(gone.endpoint().substr(gone.endpoint().rfind(':') + 1));
  }
  tovi_testing::TempDir d;
  file(d.path(), 1000, "kept");
  Sleeps sleeps;
  run_telemetry_queue(kKey, "http://127.0.0.1:" + std::to_string(port), false, TelemetryQueue(d.path()), sleeps.fn());
  EXPECT_EQ(sleeps.seen, std::vector<long>{5});
  EXPECT_EQ(list_queue_files(d.path())->size(), 1u);
}

TEST(TelemetryUpload, EndpointTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://ingest.example.com", "https://ingest.example.com/batch/"},
      {"https://ingest.example.com/", "https://ingest.example.com/batch/"},
      {"https://ingest.example.com:8443/base", "https://ingest.example.com:8443/base/batch/"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/batch/"},
      {"http://localhost:1", "http://localhost:1/batch/"},
      {"http://[::1]:1", "http://[::1]:1/batch/"},
      {"http://example.com", nullptr},
      {"http://127.0.0.1.example.com", nullptr},
      {"http://127.0.0.256", nullptr},
      {"http://user@127.0.0.1", nullptr},
      {"https://a.example/x?y=1", nullptr},
      {"https://a.example/x y", nullptr},
      {"file:///etc/passwd", nullptr},
      {"", nullptr},
  };
  for (const auto& [in, want] : cases) {
    auto r = batch_url(in);
    if (want) {
      ASSERT_TRUE(r) << in;
      EXPECT_EQ(*r, want);
    } else {
      EXPECT_FALSE(r) << in;
    }
  }
}

TEST(TelemetryUpload, TimestampParserTable) {
  using namespace std::chrono;
  const auto base = sys_days(year(2026) / 1 / 2) + hours(3) + minutes(4) + seconds(5);
  const std::pair<const char*, std::optional<system_clock::time_point>> cases[] = {
      {"2026-01-02T03:04:05+00:00", base},
      {"2026-01-02T03:04:05Z", base},
      {"2026-01-02T03:04:05.001500+00:00", base + microseconds(1500)},
      {"2026-01-02T04:04:05+01:00", base},
      {"2026-01-02T03:04:05", std::nullopt},
      {"2026-02-30T03:04:05Z", std::nullopt},
      {"2026-01-02T03:04:05.Z", std::nullopt},
      {"2026-01-02T03:04:05+00:00 ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [in, want] : cases) {
    auto got = parse_rfc3339(in);
    EXPECT_EQ(got.has_value(), want.has_value()) << in;
    if (got && want) {
      EXPECT_EQ(duration_cast<microseconds>(*got - *want).count(), 0) << in;
    }
  }
}

}  // namespace
}  // namespace tovi_sdk::telemetry
