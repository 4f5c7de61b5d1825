// Records a simulated Zenoh device's "cmd" topic (one the host may publish to) through the C
// interface, which records the device's stream there, into a directory, beside "published.expect.json" saying what an independent reader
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
    run = c_sim::record_device_stream(z, dir / "published.mcap", kMessages);
    topic = "/" + z.serial + "/cmd";
  }
  if (!run.error.empty()) {
    std::fprintf(stderr, "recording_published_corpus: %s\n", run.error.c_str());
    return 1;
  }
  // What the summary counts, every one on the topic, and at least what the run waited for.
  if (run.frames_written < kMessages || run.channel_messages != run.frames_written) {
    std::fprintf(stderr, "recording_published_corpus: %llu frames written, %llu on the topic\n",
                 static_cast<unsigned long long>(run.frames_written), static_cast<unsigned long long>(run.channel_messages));
    return 1;
  }
  std::ofstream(dir / "published.expect.json")
      << fmt::format("{{\"topic\": \"{}\", \"frames_written\": {}, \"channels\": {{\"{}\": {}}}}}\n", topic,
                     run.frames_written, topic, run.frames_written);
  std::printf("published: %llu frames written of %llu the device published\n",
              static_cast<unsigned long long>(run.frames_written), static_cast<unsigned long long>(run.published));
  return 0;
}
