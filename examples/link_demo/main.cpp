// A host program on the device client: connect to a device by address, list its resources,
// read one, subscribe to a stream for a few seconds and report what arrived and at what rate.
// Samples of an IMU stream (ImuData) are decoded and shown in units.
//
//   tovi_example_link_demo 127.0.0.1:7400 [--get glove/info/serial] [--stream glove/imu] [--seconds 3]
//   tovi_example_link_demo tcp/127.0.0.1:7447 --zenoh SERIAL [--get imu] [--stream imu]   (a Zenoh device)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tovi_client/backend/typed.hpp"
#include "tovi_client/connections/connect.hpp"
#include "tovi_client/zenoh_backend/connect.hpp"
#include "tovi_client/zenoh_backend/keys.hpp"
#include "tovi_core/schemas/generated/imu_data.hpp"
#include "tovi_core/schemas/registry.hpp"

using namespace tovi_client;
using Clock = std::chrono::steady_clock;
using tovi_core::schemas::generated::imu_data::ImuData;

namespace {
constexpr const char* kUsage =
    "usage: %s ADDRESS [--get PATH] [--stream PATH] [--seconds N]\n"
    "  Connects to the link device at ADDRESS (IPv4:port, e.g. 127.0.0.1:7400), lists its\n"
    "  resources, reads PATH (default glove/info/serial) and subscribes to the stream PATH\n"
    "  (default glove/imu) for N seconds (default 3).\n"
    "  With --zenoh SERIAL, ADDRESS is the Zenoh endpoint of the device with that serial number.\n";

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

// The device kinds a DISCOVER reply names.
std::string device_kind(std::uint16_t type) {
  switch (type) {
    case 1: return "glove";
    case 2: return "second-generation hand";
    case 3: return "first-generation hand";
    default: return "unknown device (type " + std::to_string(type) + ")";
  }
}

void print_imu(const char* label, const ImuData& s) {
  std::printf("  %s #%u: acceleration (%.3f, %.3f, %.3f) m/s², angular velocity (%.3f, %.3f, %.3f) rad/s,"
              " orientation (x %.3f, y %.3f, z %.3f, w %.3f)\n",
              label, s.header.seq, s.linear_acceleration.x, s.linear_acceleration.y, s.linear_acceleration.z,
              s.angular_velocity.x, s.angular_velocity.y, s.angular_velocity.z, s.orientation.x, s.orientation.y,
              s.orientation.z, s.orientation.w);
}
}  // namespace

int main(int argc, char** argv) {
  std::string address, get_path = "glove/info/serial", stream_path = "glove/imu", zenoh_serial;
  double seconds = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      std::printf(kUsage, argv[0]);
      return 0;
    }
    const bool option = a == "--get" || a == "--stream" || a == "--seconds" || a == "--zenoh";
    if (option && i + 1 < argc) {
      const char* v = argv[++i];
      if (a == "--get") get_path = v;
      else if (a == "--zenoh") zenoh_serial = v;
      else if (a == "--stream") stream_path = v;
      else seconds = std::atof(v);
    } else if (!option && !a.starts_with("-") && address.empty()) {
      address = a;
    } else {
      std::fprintf(stderr, option ? "%s needs a value\n" : "unexpected argument %s\n", argv[i]);
      std::fprintf(stderr, kUsage, argv[0]);
      return 2;
    }
  }
  if (address.empty()) {
    std::fprintf(stderr, kUsage, argv[0]);
    return 2;
  }

  const auto t0 = Clock::now();
  auto client = zenoh_serial.empty()
                    ? connections::connect_address("demo", address)
                    : zenoh_backend::zenoh_connect_thread(connections::ClientManager::global(), "demo", zenoh_serial,
                                                          "zenoh://" + zenoh_backend::sanitize_key_segment(zenoh_serial),
                                                          zenoh_backend::AttachMode::ClientOnly, address, false,
                                                          std::chrono::seconds(5));
  if (!client) {
    std::fprintf(stderr, "connect %s failed: %s\n", address.c_str(), client.error().to_string().c_str());
    return 1;
  }
  const double connect_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::printf("connected to %s: serial %s in %.1f ms\n", address.c_str(), client->client_serial_number().c_str(),
              connect_ms);
  if (const auto& info = client->device_info()) {
    std::printf("  %s, firmware %s\n", device_kind(info->device_type).c_str(), info->firmware_version.c_str());
  }

  const auto resources = client->resource_list();
  std::printf("%zu resources:\n", resources.size());
  for (const auto& r : resources) {
    const std::string_view schema = r.schema_id == 0 ? "any" : tovi_core::schemas::schema_type_name(r.schema_id);
    std::printf("  %-24s id 0x%04x node %u %-8.*s [%s]\n", r.path.c_str(), r.resource_id, r.node_id,
                static_cast<int>(schema.size()), schema.data(), access_text(r).c_str());
  }

  auto rec = client->resolve_resource(get_path);
  if (rec && rec->schema_id == tovi_core::schemas::schema_id_of<std::string>) {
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
  // An IMU stream is decoded with the resource's data format; anything else is counted only.
  const auto stream_rec = client->resolve_resource(stream_path);
  const bool imu = stream_rec && stream_rec->schema_id == ImuData::kSchemaId;
  const auto format = stream_rec ? static_cast<std::uint8_t>(stream_rec->format) : std::uint8_t{0};
  std::optional<ImuData> first_imu, last_imu;
  std::uint64_t samples = 0, bytes = 0, undecodable = 0;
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
    if (imu) {
      auto v = backend::stream_decode_typed<ImuData>(**s, format);
      if (!v) {
        if (undecodable++ == 0) std::fprintf(stderr, "IMU sample does not decode: %s\n", v.error().to_string().c_str());
        continue;
      }
      if (!first_imu) first_imu = *v;
      last_imu = std::move(*v);
    }
  }
  const double span = first && last && *last > *first ? std::chrono::duration<double>(*last - *first).count() : 0;
  const double rate = span > 0 ? double(samples - 1) / span : 0;
  std::printf("received %llu samples, %llu bytes, %.1f samples/s\n", static_cast<unsigned long long>(samples),
              static_cast<unsigned long long>(bytes), rate);
  if (first_imu) {
    print_imu("first sample", *first_imu);
    print_imu("last sample ", *last_imu);
  }

  stream.reset();  // release the device stream before disconnecting
  auto d = connections::ClientManager::global().disconnect("demo", DisconnectReason::UserInitiated);
  if (!d) std::fprintf(stderr, "disconnect: %s\n", d.error().to_string().c_str());
  std::printf("disconnected\n");
  return samples > 0 ? 0 : 1;
}
