#pragma once
// A firmware service on 127.0.0.1 (cpp-httplib) that stands in for the maker's: the firmware list
// "/v1/firmwares?sn=<type>" and the ELF files "/v1/firmwares/<id>/elf", served from a table.
//
//   tovi_sim::FirmwareService svc;
//   svc.add_firmware("T1", {"1.2.3", "a7", true}, elf_bytes);
//   svc.start();                                   // ephemeral port
//   svc.base_url();                                // "http://127.0.0.1:40321"
//   svc.knobs([](auto& k) { k.elf_status = 500; });
//   svc.requests();                                // "GET /v1/firmwares?sn=T1", ... (raw targets)
//
// Knobs: the status and body of either answer, a stall before answering (ended early by stop),
// an ELF answer cut after N bytes while announcing its full length, and a served ELF padded to a
// chosen size.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tovi_sim {

struct FirmwareRecord {
  std::string version;
  std::string id;
  bool has_elf = true;
};

struct FirmwareKnobs {
  int list_status = 200;
  std::optional<std::string> list_body;  // replaces the list built from the table
  int elf_status = 200;
  std::optional<std::string> elf_body;   // replaces the table's file
  std::chrono::milliseconds stall{0};    // before every answer
  std::optional<std::size_t> truncate_elf_at;  // send this many bytes, announce them all
  std::optional<std::size_t> elf_size;         // pad (with zeros) or cut the file to this size
};

class FirmwareService {
 public:
  FirmwareService();
  ~FirmwareService();
  FirmwareService(const FirmwareService&) = delete;
  FirmwareService& operator=(const FirmwareService&) = delete;

  void add_firmware(const std::string& type, FirmwareRecord record, std::vector<std::uint8_t> elf = {});
  void knobs(const std::function<void(FirmwareKnobs&)>& edit);
  void start(std::uint16_t port = 0);
  void stop();
  std::uint16_t port() const noexcept { return port_; }
  std::string base_url() const;
  std::vector<std::string> requests() const;
  std::size_t request_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace tovi_sim
