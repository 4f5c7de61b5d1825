// A host program on the device client: connect to a device by address, list its resources,
// read one, subscribe to a stream for a few seconds and report what arrived and at what rate.
// Samples of an IMU stream (ImuData) are decoded and shown in units.
//
//   tovi_example_link_demo 127.0.0.1:7400 [--get glove/info/serial] [--stream glove/imu] [--seconds 3]
//   tovi_example_link_demo tcp/127.0.0.1:7447 --zenoh SERIAL [--get imu] [--stream imu]   (a Zenoh device)
//   tovi_example_link_demo 127.0.0.1:7400 --share [--seconds 10]   (share it with other local processes)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "tovi_client/backend/typed.hpp"
#include "tovi_client/connections/connect.hpp"
#include "tovi_client/zenoh_backend/connect.hpp"
#include "tovi_client/zenoh_backend/capability_pages.hpp"
#include "tovi_client/zenoh_backend/keys.hpp"
#include "tovi_client/zenoh_backend/session.hpp"
#include "tovi_client/zenoh_bridge/bridge.hpp"
#include "tovi_core/schemas/generated/imu_data.hpp"
#include "tovi_core/schemas/registry.hpp"

using namespace tovi_client;
using Clock = std::chrono::steady_clock;
using tovi_core::schemas::generated::imu_data::ImuData;

namespace {
// Serves as a printf format with one %s for the program name, so a literal percent sign in the
// text would have to be doubled.
constexpr const char* kUsage =
    "usage: %s ADDRESS [--get PATH] [--stream PATH] [--seconds N]\n"
    "  Connects to the link device at ADDRESS (IPv4:port, e.g. 127.0.0.1:7400), lists its\n"
    "  resources, reads PATH (default glove/info/serial) and subscribes to the stream PATH\n"
    "  (default glove/imu) for N seconds (default 3).\n"
    "  With --zenoh SERIAL, ADDRESS is the Zenoh endpoint of the device with that serial number.\n"
    "  With --share, the device is shared over Zenoh for N seconds (default 3) instead: the line\n"
    "  \"sharing SERIAL at ENDPOINT\" names the endpoint other local processes connect to.\n";

std::string access_text(const capability::ResourceRecord& r) {
  std::string s;
  if (r.can_get()) s += "GET ";
  if (r.can_set()) s += "SET ";
  if (r.can_sub()) s += "SUB ";
  if (r.can_pub()) s += "PUB ";
  // Each flag adds a trailing space, so "GET SUB " loses its last character. A resource with no
  // access gives an empty string, which this guard leaves alone.
  if (!s.empty()) s.pop_back();
  return s;
}

std::string hex(const std::vector<std::uint8_t>& b) {
  std::string s;
  char tmp[4];
  for (auto v : b) {
    // The width of two keeps leading zeros, so 10 becomes 0a and each byte takes exactly two
    // digits. The four-byte buffer has room for them and the terminator.
    std::snprintf(tmp, sizeof tmp, "%02x", v);
    s += tmp;
  }
  return s;
}

// The device kinds the SDK names, by the device type a device reports (a DISCOVER reply, or a
// Zenoh device's capability summary, whose device id it is). Any other id names no kind: the SDK
// gives such a device no kind's behaviour, and its C interface reports it as type 0, unknown
// (`tovi-sim --zenoh` reports id 5).
std::string device_kind(std::uint16_t type) {
  switch (type) {
    case 1: return "glove";
    case 2: return "second-generation hand";
    case 3: return "first-generation hand";
    case 0xFE: return "example device";
    default: return "device of a type the SDK does not know (device id " + std::to_string(type) + ")";
  }
}

void print_imu(const char* label, const ImuData& s) {
  std::printf("  %s #%u: acceleration (%.3f, %.3f, %.3f) m/s², angular velocity (%.3f, %.3f, %.3f) rad/s,"
              " orientation (x %.3f, y %.3f, z %.3f, w %.3f)\n",
              label, s.header.seq, s.linear_acceleration.x, s.linear_acceleration.y, s.linear_acceleration.z,
              s.angular_velocity.x, s.angular_velocity.y, s.angular_velocity.z, s.orientation.x, s.orientation.y,
              s.orientation.z, s.orientation.w);
}
// Shares the device on the process's shared Zenoh session for `seconds`, then stops sharing.
int share_for(const backend::DeviceClient& client, double seconds) {
  namespace rt = tovi_core::rt;
  // Both the session and the runtime are checked before anything is started, so an early return
  // leaves no bridge behind to stop.
  auto session = zenoh_backend::shared_session();
  if (!session) {
    std::fprintf(stderr, "share: %s\n", session.error().to_string().c_str());
    return 1;
  }
  auto runtime = zenoh_backend::bridge_runtime();
  if (!runtime) {
    std::fprintf(stderr, "share: %s\n", runtime.error().c_str());
    return 1;
  }
  std::vector<std::string> nodes;
  // Collects the paths of the device's nodes for the summary and leaves out nodes without one.
  for (const auto& [id, n] : client.capability()->nodes)
    if (!n.path.empty()) nodes.push_back(n.path);
  // The device's own firmware version and type, so that a process connecting to the share
  // names the device as this one does.
  const auto& info = client.device_info();
  // The device information is optional: without it the summary carries an empty firmware version
  // and type 0, the type of an unknown device.
  auto snapshot = zenoh_backend::capability_summary_json(client.resource_list(), nodes,
                                                         info ? info->firmware_version : std::string(),
                                                         client.client_serial_number(), info ? info->device_type : 0);
  // The sending half stays in this scope until the function ends and is never used; sharing is
  // ended through the handle instead.
  auto [cancel_tx, cancel_rx] = rt::oneshot::channel<tovi_core::Unit>();
  auto started = runtime->spawn(zenoh_bridge::start_bridge(std::move(snapshot), client, *session, std::move(cancel_rx)))
                     .join_blocking();
  // Two failures are possible: the task could not be joined, or it ran and the bridge did not
  // start. The inner result may be read only when the outer one holds a value, which is why
  // started is tested first.
  if (!started || !*started) {
    std::fprintf(stderr, "share failed: %s\n",
                 started ? (*started).error().to_string().c_str() : started.error().to_string().c_str());
    return 1;
  }
  auto handle = std::move(*started).value();
  const auto eps = (*session)->listen_endpoints();
  std::printf("sharing %s at %s\n", client.client_serial_number().c_str(), eps.empty() ? "-" : eps.front().c_str());
  // Output to a pipe is buffered in blocks, so without the flush a process waiting to read the
  // endpoint would see it only much later.
  std::fflush(stdout);
  // The seconds may be fractional, such as 2.5, so they are converted to the clock's own ticks
  // before being added.
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end && !handle.is_finished()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The bridge uses the client, so sharing stops before the device is disconnected. The wait above
  // also ends early if the bridge finishes by itself.
  auto stopped = handle.stop_blocking();
  std::printf("stopped sharing%s\n", stopped ? "" : (": " + stopped.error().to_string()).c_str());
  // The name must match the one main connected under, because the manager finds the client by it.
  auto d = connections::ClientManager::global().disconnect("demo", DisconnectReason::UserInitiated);
  if (!d) std::fprintf(stderr, "disconnect: %s\n", d.error().to_string().c_str());
  // Only a failed stop makes the exit code 1; a failed disconnect is printed and nothing more.
  return stopped ? 0 : 1;
}
}  // namespace

int main(int argc, char** argv) {
  std::string address, get_path = "glove/info/serial", stream_path = "glove/imu", zenoh_serial;
  double seconds = 3;
  bool share = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      std::printf(kUsage, argv[0]);
      return 0;
    }
    // Names the options that take a value. It is computed before the branches so that one of them
    // given last, without a value, reaches the error branch and gets its own message.
    const bool option = a == "--get" || a == "--stream" || a == "--seconds" || a == "--zenoh";
    if (a == "--share") {
      share = true;
    } else if (option && i + 1 < argc) {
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
  // A serial selects the Zenoh path, and then the address is the endpoint to reach it through;
  // otherwise the address is the link device itself. Both register the client as "demo", so the
  // later disconnect works for either.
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
    // The schema name is a string_view and need not end in a terminator, so its length is passed
    // as the precision, while the width of 8 keeps the columns aligned.
    std::printf("  %-24s id 0x%04x node %u %-8.*s [%s]\n", r.path.c_str(), r.resource_id, r.node_id,
                static_cast<int>(schema.size()), schema.data(), access_text(r).c_str());
  }

  // Sharing replaces the read and the stream below. share_for also disconnects, so nothing is left
  // to do here.
  if (share) return share_for(*client, seconds);

  auto rec = client->resolve_resource(get_path);
  // Only a resource whose schema is a string is decoded as text. Any other, and a path that does
  // not resolve, goes to the raw read, which prints hex or reports the error.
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
  // Held in an optional so that the stream can be destroyed on demand, before the disconnect and
  // not at the end of main.
  std::optional<backend::RawStream> stream(std::move(sub).value());
  std::printf("subscribed to %s (stream %u) for %.1f s\n", stream_path.c_str(), stream->stream_id(), seconds);
  // An IMU stream is decoded with the resource's data format; anything else is counted only.
  const auto stream_rec = client->resolve_resource(stream_path);
  // The choice rests on the schema the device declares for the resource, not on its path, so an
  // IMU stream under another name is decoded too.
  const bool imu = stream_rec && stream_rec->schema_id == ImuData::kSchemaId;
  const auto format = stream_rec ? static_cast<std::uint8_t>(stream_rec->format) : std::uint8_t{0};
  std::optional<ImuData> first_imu, last_imu;
  std::uint64_t samples = 0, bytes = 0, undecodable = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::optional<Clock::time_point> first, last;
  while (Clock::now() < end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    // The conversion to whole milliseconds rounds down, so 0.4 ms left would become 0; the minimum
    // of 1 ms keeps each call a real wait and the loop from spinning.
    auto s = stream->recv_for(std::max(left, std::chrono::milliseconds(1)));
    if (!s) {
      // An empty wait is not an error: the loop condition then decides whether the time is up.
      if (s.error().kind() == ClientError::Kind::NoData) continue;
      // After a lag the stream can still be read, so the loop goes on. The skipped samples are
      // missing from the totals.
      if (s.error().kind() == ClientError::Kind::Lagged) continue;
      std::fprintf(stderr, "stream ended: %s\n", s.error().to_string().c_str());
      break;
    }
    if (!first) first = Clock::now();
    last = Clock::now();
    // Counted before decoding, so the sample and byte totals also include samples that turn out
    // not to decode.
    ++samples;
    bytes += (*s)->size();
    if (imu) {
      auto v = backend::stream_decode_typed<ImuData>(**s, format);
      if (!v) {
        // Only the first failure is printed, so a stream in the wrong format does not flood the
        // output at its sample rate.
        if (undecodable++ == 0) std::fprintf(stderr, "IMU sample does not decode: %s\n", v.error().to_string().c_str());
        continue;
      }
      if (!first_imu) first_imu = *v;
      last_imu = std::move(*v);
    }
  }
  // Measured from the first to the last arrival, so the delay before the stream starts does not
  // lower the rate. It stays 0 with fewer than two samples.
  const double span = first && last && *last > *first ? std::chrono::duration<double>(*last - *first).count() : 0;
  // There is one interval fewer than there are samples: 301 samples over 3 s give 100 per second.
  // The test of span also keeps the unsigned samples - 1 from wrapping when nothing arrived.
  const double rate = span > 0 ? double(samples - 1) / span : 0;
  std::printf("received %llu samples, %llu bytes, %.1f samples/s\n", static_cast<unsigned long long>(samples),
              static_cast<unsigned long long>(bytes), rate);
  if (first_imu) {
    print_imu("first sample", *first_imu);
    // last_imu is set each time a sample decodes, so it holds a value whenever first_imu does;
    // with one sample both lines show the same data.
    print_imu("last sample ", *last_imu);
  }

  stream.reset();  // release the device stream before disconnecting
  auto d = connections::ClientManager::global().disconnect("demo", DisconnectReason::UserInitiated);
  if (!d) std::fprintf(stderr, "disconnect: %s\n", d.error().to_string().c_str());
  std::printf("disconnected\n");
  // Receiving nothing counts as failure, even when the connect and the read succeeded.
  return samples > 0 ? 0 : 1;
}
