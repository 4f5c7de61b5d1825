// Records what the host publishes to a simulated Zenoh device's "cmd" topic through the C
// interface, into a directory, beside "published.expect.json" saying what an independent reader
// must find (recording_read.mjs):
//   recording_published_corpus <dir>
#include <cstdio>
#include <fstream>

#include <fmt/format.h>

#include "published_zenoh.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  constexpr std::uint32_t kMessages = 40;
  c_sim::PublishedRun run;
  std::string topic;
  {
    c_sim::PublishedZenoh z;
    run = c_sim::record_published(z.dev, dir / "published.mcap", kMessages);
    topic = "/" + z.serial + "/cmd";
  }
  if (!run.error.empty()) {
    std::fprintf(stderr, "recording_published_corpus: %s\n", run.error.c_str());
    return 1;
  }
  // Every message the host published while the recording ran, and nothing else.
  std::ofstream(dir / "published.expect.json")
      << fmt::format("{{\"topic\": \"{}\", \"frames_written\": {}, \"channels\": {{\"{}\": {}}}}}\n", topic, kMessages,
                     topic, kMessages);
  std::printf("published: %llu frames written of %u published\n", static_cast<unsigned long long>(run.frames_written),
              kMessages);
  return 0;
}
