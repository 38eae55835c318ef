#include "tests/fakes/fake_posthog.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "tests/fakes/loopback_server.h"

namespace kestova::fakes {

using nlohmann::json;

FakePostHog::FakePostHog(const std::string& log_path) {
  if (!log_path.empty()) {
    log_.open(log_path, std::ios::app);
    if (!log_) throw std::runtime_error("fake PostHog: cannot open " + log_path);
  }
  // Each reply closes its connection, so that the client opens a new one per batch, as after a
  // real server's close.
  server_ = std::make_unique<LoopbackServer>([this](const Request& req, std::size_t) {
    Reply reply;
    reply.after = Reply::After::close;
    if (req.method != "POST") {
      reply.status = 404;
      reply.body = R"({"error":"fake"})";
      return reply;
    }
    on_request(req.target.substr(0, req.target.find('?')), req.header("Content-Type").value_or(""), req.body,
               reply.status);
    reply.body = reply.status / 100 == 2 ? R"({"status":1})" : R"({"error":"fake"})";
    return reply;
  });
  port_ = server_->port();
}

FakePostHog::~FakePostHog() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  server_->stop();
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
