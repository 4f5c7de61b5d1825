#include "tovi_sim/firmware_service.hpp"

#include <httplib.h>

#include <algorithm>
#include <stdexcept>

namespace tovi_sim {

struct FirmwareService::Impl {
  httplib::Server server;
  std::thread thread;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  FirmwareKnobs k;
  std::map<std::string, std::vector<FirmwareRecord>> table;
  std::map<std::string, std::vector<std::uint8_t>> files;
  std::vector<std::string> requests;

  // Waits out the stall; false when the service is stopping.
  bool stall() {
    std::unique_lock lk(mu);
    const auto d = k.stall;
    return !cv.wait_for(lk, d, [&] { return stopping; });
  }

  static std::string json_text(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }
};

FirmwareService::FirmwareService() : impl_(std::make_unique<Impl>()) {
  auto* im = impl_.get();
  im->server.set_pre_routing_handler([im](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lk(im->mu);
    im->requests.push_back(req.method + " " + req.target);
    return httplib::Server::HandlerResponse::Unhandled;
  });
  im->server.Get("/v1/firmwares", [im](const httplib::Request& req, httplib::Response& res) {
    if (!im->stall()) return;
    std::lock_guard lk(im->mu);
    res.status = im->k.list_status;
    if (im->k.list_body) {
      res.set_content(*im->k.list_body, "application/json");
      return;
    }
    std::string body = "{\"data\":[";
    auto it = im->table.find(req.get_param_value("sn"));
    if (it != im->table.end()) {
      for (std::size_t i = 0; i < it->second.size(); ++i) {
        const auto& r = it->second[i];
        if (i) body += ",";
        body += "{\"version\":" + Impl::json_text(r.version) + ",\"id\":" + Impl::json_text(r.id) +
                ",\"has_elf\":" + (r.has_elf ? "true" : "false") + "}";
      }
    }
    res.set_content(body + "]}", "application/json");
  });
  im->server.Get(R"(/v1/firmwares/([^/]+)/elf)", [im](const httplib::Request& req, httplib::Response& res) {
    if (!im->stall()) return;
    std::vector<std::uint8_t> bytes;
    std::optional<std::size_t> cut;
    {
      std::lock_guard lk(im->mu);
      res.status = im->k.elf_status;
      if (im->k.elf_body) {
        bytes.assign(im->k.elf_body->begin(), im->k.elf_body->end());
      } else {
        auto it = im->files.find(req.matches[1].str());
        if (it == im->files.end()) {
          res.status = 404;
          return;
        }
        bytes = it->second;
      }
      if (im->k.elf_size) bytes.resize(*im->k.elf_size, 0);
      cut = im->k.truncate_elf_at;
    }
    auto shared = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
    const std::size_t total = shared->size();
    const std::size_t limit = cut ? std::min(*cut, total) : total;
    res.set_content_provider(total, "application/octet-stream",
                             [shared, limit](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               if (offset >= limit) return false;  // cut: the connection closes early
                               const std::size_t n = std::min({length, limit - offset, std::size_t{1} << 16});
                               sink.write(reinterpret_cast<const char*>(shared->data() + offset), n);
                               return true;
                             });
  });
}

FirmwareService::~FirmwareService() { stop(); }

void FirmwareService::add_firmware(const std::string& type, FirmwareRecord record, std::vector<std::uint8_t> elf) {
  std::lock_guard lk(impl_->mu);
  if (!elf.empty()) impl_->files[record.id] = std::move(elf);
  impl_->table[type].push_back(std::move(record));
}

void FirmwareService::knobs(const std::function<void(FirmwareKnobs&)>& edit) {
  std::lock_guard lk(impl_->mu);
  edit(impl_->k);
}

void FirmwareService::start(std::uint16_t port) {
  int p = port ? (impl_->server.bind_to_port("127.0.0.1", port) ? port : -1) : impl_->server.bind_to_any_port("127.0.0.1");
  if (p <= 0) throw std::runtime_error("firmware service: cannot bind 127.0.0.1");
  port_ = static_cast<std::uint16_t>(p);
  impl_->thread = std::thread([im = impl_.get()] { im->server.listen_after_bind(); });
  for (int i = 0; i < 2000 && !impl_->server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void FirmwareService::stop() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FirmwareService::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> FirmwareService::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

std::size_t FirmwareService::request_count() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests.size();
}

}  // namespace tovi_sim
