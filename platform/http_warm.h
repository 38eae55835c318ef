// What the HTTP backends share about connections opened ahead of calls: which hosts are being
// warmed, so that a call to one of them waits for the warm connection instead of opening a second.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace kestova::platform {

// Returns "scheme://host:port" of url (lower case, default port filled in), the key under which
// connections to its server are kept; the URL unchanged when it has no "scheme://".
std::string connection_key(const std::string& url);

// A connection used this recently is taken as still open, and not warmed again: servers keep an
// idle connection open for 5 s or more (Node's default is the shortest seen).
inline constexpr std::chrono::milliseconds WARM_FRESH_FOR{4000};

// Longest that a call waits for a warm-up of its host to finish.
inline constexpr std::chrono::milliseconds WARM_WAIT_LIMIT{10000};

class WarmGate {
 public:
  using Clock = std::chrono::steady_clock;

  // Marks key as being warmed and returns true, unless a warm-up of it is under way already or a
  // call to it ended less than WARM_FRESH_FOR ago.
  bool begin(const std::string& key);
  // Notes that the warm-up of key has its connection (TLS included) and is sending its request.
  void connected(const std::string& key);
  // Ends the warm-up that begin started, and wakes the calls that wait for it.
  void end(const std::string& key);
  // Waits for a warm-up of key that has its connection to end, at most limit, and returns the
  // time waited. A warm-up still connecting is not waited for: its connection would be ready
  // no sooner than one the call opens itself, so the call goes its own way.
  std::chrono::milliseconds wait(const std::string& key, std::chrono::milliseconds limit);
  // Notes that a call to key has just ended with its connection left open.
  void used(const std::string& key);

 private:
  struct Host {
    bool warming = false;
    bool connected = false;
    Clock::time_point last_used{};
  };
  std::mutex mutex_;
  std::condition_variable ended_;
  std::map<std::string, Host> hosts_;
};

// Returns the process's gate, shared by every call.
WarmGate& warm_gate();

// Runs head (the backend's HEAD of url) as the warm-up of url's server, unless the gate declines
// one; every failure is swallowed, for the call that follows to meet and report.
void run_warm_up(const std::string& url, const std::function<void()>& head) noexcept;

}  // namespace kestova::platform
