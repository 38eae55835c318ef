// A fake PostHog capture endpoint on loopback that records every request it receives.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestova::fakes {

class LoopbackServer;

// One request as the fake received it.
struct PostHogRequest {
  std::string path;
  std::string content_type;
  std::string body;     // after any Content-Encoding was undone
  nlohmann::json json;  // the body parsed, or null when it is not JSON
  int status = 200;     // the status the fake answers with
};

class FakePostHog {
 public:
  // Listens on 127.0.0.1 at a free port; when log_path is given, appends every body received
  // there as one JSON line.
  explicit FakePostHog(const std::string& log_path = {});
  // Lets held requests go and stops listening.
  ~FakePostHog();
  FakePostHog(const FakePostHog&) = delete;
  FakePostHog& operator=(const FakePostHog&) = delete;

  int port() const { return port_; }
  // The base URL to give a client: "http://127.0.0.1:<port>".
  std::string url() const;

  // Answers the next requests with these statuses, one each in order, then 200 again.
  void push_statuses(const std::vector<int>& statuses);
  // Keeps every request that arrives from now on waiting without an answer until release().
  void hold();
  void release();

  std::vector<PostHogRequest> requests() const;
  // Every event of every batch answered with a 2xx status, in the order of the answers.
  std::vector<nlohmann::json> events() const;
  // Waits until at least n requests (held ones included) or n accepted events have arrived, at
  // most seconds of real time; returns whether they have.
  bool wait_for_requests(std::size_t n, double seconds) const;
  bool wait_for_events(std::size_t n, double seconds) const;

 private:
  void on_request(const std::string& path, const std::string& content_type, const std::string& body, int& status);

  std::unique_ptr<LoopbackServer> server_;
  int port_ = 0;
  std::ofstream log_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<PostHogRequest> requests_;
  std::vector<nlohmann::json> events_;  // of answered 2xx batches
  std::deque<int> statuses_;
  bool holding_ = false;
  bool stopping_ = false;
};

// A loopback port that is bound but never listened on, reserved while this object lives:
// every connection to it is refused at once, and no other server can take it over meanwhile.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  // The base URL of the port: "http://127.0.0.1:<port>".
  std::string url() const;

 private:
  int socket_ = -1;
  int port_ = 0;
};

}  // namespace kestova::fakes
