// A host program on the device client: connect to a device by address, list its resources,
// read one, subscribe to a stream for a few seconds and report what arrived and at what rate.
//
//   tovi_example_link_demo 127.0.0.1:7400 [--get glove/info/serial] [--stream glove/imu] [--seconds 3]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tovi_client/backend/typed.hpp"
#include "tovi_client/connections/connect.hpp"

using namespace tovi_client;
using Clock = std::chrono::steady_clock;

namespace {
std::string access_text(const capability::ResourceRecord& r) {
  std::string s;
  if (r.can_get()) s += "GET ";
  if (r.can_set()) s += "SET ";
  if (r.can_sub()) s += "SUB ";
  if (r.can_pub()) s += "PUB ";
  if (!s.empty()) s.pop_back();
  return s;
}

std::string hex(const std::vector<std::uint8_t>& b) {
  std::string s;
  char tmp[4];
  for (auto v : b) {
    std::snprintf(tmp, sizeof tmp, "%02x", v);
    s += tmp;
  }
  return s;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ADDRESS [--get PATH] [--stream PATH] [--seconds N]\n", argv[0]);
    return 2;
  }
  std::string address = argv[1], get_path = "glove/info/serial", stream_path = "glove/imu";
  double seconds = 3;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--get") get_path = argv[i + 1];
    else if (a == "--stream") stream_path = argv[i + 1];
    else if (a == "--seconds") seconds = std::atof(argv[i + 1]);
  }

  const auto t0 = Clock::now();
  auto client = connections::connect_address("demo", address);
  if (!client) {
    std::fprintf(stderr, "connect %s failed: %s\n", address.c_str(), client.error().to_string().c_str());
    return 1;
  }
  const double connect_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::printf("connected to %s: serial %s in %.1f ms\n", address.c_str(), client->client_serial_number().c_str(),
              connect_ms);
  if (const auto& info = client->device_info()) {
    std::printf("  firmware %s, device type %u\n", info->firmware_version.c_str(), info->device_type);
  }

  const auto resources = client->resource_list();
  std::printf("%zu resources:\n", resources.size());
  for (const auto& r : resources) {
    std::printf("  %-24s id 0x%04x node %u schema 0x%04x [%s]\n", r.path.c_str(), r.resource_id, r.node_id, r.schema_id,
                access_text(r).c_str());
  }

  auto rec = client->resolve_resource(get_path);
  if (rec && rec->schema_id == backend::kSchemaText) {
    auto v = backend::get_typed<std::string>(*client, get_path);
    if (!v) {
      std::fprintf(stderr, "GET %s failed: %s\n", get_path.c_str(), v.error().to_string().c_str());
      return 1;
    }
    std::printf("GET %s = \"%s\"\n", get_path.c_str(), v->c_str());
  } else {
    auto v = client->get_raw(get_path);
    if (!v) {
      std::fprintf(stderr, "GET %s failed: %s\n", get_path.c_str(), v.error().to_string().c_str());
      return 1;
    }
    std::printf("GET %s = %s (%zu bytes)\n", get_path.c_str(), hex(*v).c_str(), v->size());
  }

  auto sub = client->subscribe_raw(stream_path);
  if (!sub) {
    std::fprintf(stderr, "subscribe %s failed: %s\n", stream_path.c_str(), sub.error().to_string().c_str());
    return 1;
  }
  std::optional<backend::RawStream> stream(std::move(sub).value());
  std::printf("subscribed to %s (stream %u) for %.1f s\n", stream_path.c_str(), stream->stream_id(), seconds);
  std::uint64_t samples = 0, bytes = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::optional<Clock::time_point> first, last;
  while (Clock::now() < end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    auto s = stream->recv_for(std::max(left, std::chrono::milliseconds(1)));
    if (!s) {
      if (s.error().kind() == ClientError::Kind::NoData) continue;
      if (s.error().kind() == ClientError::Kind::Lagged) continue;
      std::fprintf(stderr, "stream ended: %s\n", s.error().to_string().c_str());
      break;
    }
    if (!first) first = Clock::now();
    last = Clock::now();
    ++samples;
    bytes += (*s)->size();
  }
  const double span = first && last && *last > *first ? std::chrono::duration<double>(*last - *first).count() : 0;
  const double rate = span > 0 ? double(samples - 1) / span : 0;
  std::printf("received %llu samples, %llu bytes, %.1f samples/s\n", static_cast<unsigned long long>(samples),
              static_cast<unsigned long long>(bytes), rate);

  stream.reset();  // release the device stream before disconnecting
  auto d = connections::ClientManager::global().disconnect("demo", DisconnectReason::UserInitiated);
  if (!d) std::fprintf(stderr, "disconnect: %s\n", d.error().to_string().c_str());
  std::printf("disconnected\n");
  return samples > 0 ? 0 : 1;
}
