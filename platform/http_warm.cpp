#include "platform/http_warm.h"

#include <algorithm>
#include <cctype>

namespace kestova::platform {

std::string connection_key(const std::string& url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return url;
  std::string scheme = url.substr(0, scheme_end);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::size_t from = scheme_end + 3;
  const std::size_t to = std::min(url.find_first_of("/?#", from), url.size());
  std::string authority = url.substr(from, to - from);
  if (const std::size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  std::transform(authority.begin(), authority.end(), authority.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  // A port follows the last ':' unless that ':' is inside an IPv6 literal's brackets.
  const std::size_t colon = authority.rfind(':');
  const bool has_port = colon != std::string::npos && authority.find(']', colon) == std::string::npos;
  if (!has_port) authority += scheme == "https" ? ":443" : ":80";
  return scheme + "://" + authority;
}

bool WarmGate::begin(const std::string& key) {
  std::lock_guard lock(mutex_);
  Host& host = hosts_[key];
  if (host.warming) return false;
  if (host.last_used != Clock::time_point{} && Clock::now() - host.last_used < WARM_FRESH_FOR) return false;
  host.warming = true;
  host.connected = false;
  return true;
}

void WarmGate::connected(const std::string& key) {
  std::lock_guard lock(mutex_);
  hosts_[key].connected = true;
}

void WarmGate::end(const std::string& key) {
  {
    std::lock_guard lock(mutex_);
    hosts_[key].warming = false;
  }
  ended_.notify_all();
}

std::chrono::milliseconds WarmGate::wait(const std::string& key, std::chrono::milliseconds limit) {
  const auto start = Clock::now();
  std::unique_lock lock(mutex_);
  const auto it = hosts_.find(key);
  // NOTE: only the reply to the warm-up's HEAD is left to come, at most one round trip; a new
  // connection would take two (TCP, TLS) before its request could even leave.
  if (it == hosts_.end() || !it->second.warming || !it->second.connected) return std::chrono::milliseconds{0};
  ended_.wait_for(lock, limit, [&] { return !hosts_[key].warming; });
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

void WarmGate::used(const std::string& key) {
  std::lock_guard lock(mutex_);
  hosts_[key].last_used = Clock::now();
}

void run_warm_up(const std::string& url, const std::function<void()>& head) noexcept {
  try {
    const std::string key = connection_key(url);
    if (!warm_gate().begin(key)) return;
    struct End {
      const std::string& key;
      ~End() { warm_gate().end(key); }
    } end{key};
    head();
  } catch (...) {
    // The call that follows meets the same trouble and reports it.
  }
}

WarmGate& warm_gate() {
  // Never destroyed: calls on detached threads may still use it while the program exits.
  static WarmGate* gate = new WarmGate;
  return *gate;
}

}  // namespace kestova::platform
