#include "tests/fakes/fake_posthog.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace kestova::fakes {

using nlohmann::json;

FakePostHog::FakePostHog(const std::string& log_path) : server_(std::make_unique<httplib::Server>()) {
  if (!log_path.empty()) {
    log_.open(log_path, std::ios::app);
    if (!log_) throw std::runtime_error("fake PostHog: cannot open " + log_path);
  }
  // NOTE: httplib's stop waits out the keep-alive time of every open connection (5 s by
  // default), and the client keeps its connections open; without keep-alive each test's fake
  // stops at once, and the client opens a new connection per batch, as after a server's close.
  server_->set_keep_alive_timeout(0);
  server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    int status = 200;
    on_request(req.path, req.get_header_value("Content-Type"), req.body, status);
    res.status = status;
    res.set_content(status / 100 == 2 ? R"({"status":1})" : R"({"error":"fake"})", "application/json");
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake PostHog: cannot bind a loopback port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // NOTE: stop() does nothing to a server that is not running yet, so a fake destroyed at once
  // would leave its thread in accept() for good.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakePostHog::~FakePostHog() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  server_->stop();
  thread_.join();
}

std::string FakePostHog::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakePostHog::push_statuses(const std::vector<int>& statuses) {
  std::lock_guard lock(mutex_);
  statuses_.insert(statuses_.end(), statuses.begin(), statuses.end());
}

void FakePostHog::hold() {
  std::lock_guard lock(mutex_);
  holding_ = true;
}

void FakePostHog::release() {
  {
    std::lock_guard lock(mutex_);
    holding_ = false;
  }
  changed_.notify_all();
}

void FakePostHog::on_request(const std::string& path, const std::string& content_type, const std::string& body,
                             int& status) {
  PostHogRequest request{path, content_type, body, json::parse(body, nullptr, false), 200};
  if (request.json.is_discarded()) request.json = nullptr;
  std::unique_lock lock(mutex_);
  if (!statuses_.empty()) {
    request.status = statuses_.front();
    statuses_.pop_front();
  }
  status = request.status;
  if (log_.is_open()) {
    log_ << (request.json.is_null() ? json(body) : request.json).dump(-1, ' ', false, json::error_handler_t::replace)
         << '\n'
         << std::flush;
  }
  const bool accepted = status / 100 == 2 && request.json.contains("batch") && request.json["batch"].is_array();
  const json batch = accepted ? request.json["batch"] : json::array();
  requests_.push_back(std::move(request));
  changed_.notify_all();
  changed_.wait(lock, [this] { return !holding_ || stopping_; });
  events_.insert(events_.end(), batch.begin(), batch.end());
  changed_.notify_all();
}

std::vector<PostHogRequest> FakePostHog::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<json> FakePostHog::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

bool FakePostHog::wait_for_requests(std::size_t n, double seconds) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return requests_.size() >= n; });
}

bool FakePostHog::wait_for_events(std::size_t n, double seconds) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return events_.size() >= n; });
}

RefusingPort::RefusingPort() : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (socket_ >= 0) ::close(socket_);
    throw std::runtime_error("refusing port: cannot bind a loopback port");
  }
  port_ = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() { ::close(socket_); }

std::string RefusingPort::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace kestova::fakes
