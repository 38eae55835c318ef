#include "telemetry/posthog.h"

#include <cxxabi.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http.h"
#include "platform/os.h"
#include "platform/quoted_error.h"
#include "platform/text.h"

namespace kestova::telemetry {

using nlohmann::json;

struct PostHogClient::Shared {
  explicit Shared(PostHogOptions o) : options(std::move(o)) {}

  const PostHogOptions options;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<json> queue;
  bool closing = false;   // shutdown asked: send what is queued, then end
  double deadline = 0;    // monotonic time by which closing must be done
  bool stopping = false;  // end at once, whatever is left
  Signal stop;            // set together with stopping; cuts retry pauses short
  Signal winding_down;    // set by shutdown and with stop; cuts a pause after an unreachable host short
  Signal finished;        // set by the sender as it ends
};

namespace {

using Shared = PostHogClient::Shared;

// Text from outside (error messages, properties) may hold broken UTF-8; it must not cost the event.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string uuid_v4() {
  unsigned char b[16];
  platform::random_bytes(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(HEX[b[i] >> 4]);
    out.push_back(HEX[b[i] & 15]);
  }
  return out;
}

bool worth_retrying(long status) { return status == 0 || status == 408 || status == 429 || status >= 500; }

void stop_now(Shared& s) {
  {
    std::lock_guard lock(s.mutex);
    s.stopping = true;
  }
  s.stop.set();
  s.winding_down.set();
  s.wake.notify_all();
}

// Returns the seconds left before the shutdown deadline, or nothing while not closing.
std::optional<double> time_left(Shared& s) {
  std::lock_guard lock(s.mutex);
  if (!s.closing) return std::nullopt;
  return s.deadline - s.options.clock->monotonic();
}

// Posts one batch, retrying with growing pauses; the batch is dropped when it cannot go out.
// Returns false when the host could not be reached while closing: nothing more is worth a try.
bool send_batch(Shared& s, json batch) {
  const std::string url = s.options.host + "/batch/";
  const platform::HttpHeaders headers = {{"Content-Type", "application/json"}};
  double pause = s.options.first_retry_pause;
  for (int attempt = 0;; ++attempt) {
    auto timeout = s.options.request_timeout;
    if (const auto left = time_left(s)) {
      if (*left <= 0) return true;
      timeout = std::min(timeout, std::chrono::milliseconds(static_cast<long long>(std::ceil(*left * 1000))));
    }
    const json body = {{"api_key", s.options.token},
                       {"batch", batch},
                       {"sent_at", iso8601_utc(s.options.clock->wall())}};
    long status = 0;
    bool reached = true;
    try {
      status = platform::http_post(url, headers, dump(body), timeout).status;
    } catch (const platform::HttpError&) {
      reached = false;  // no answer: the network, the name or TLS failed, or the time-out passed
    } catch (...) {
      status = 0;
    }
    // NOTE: on an offline machine every further try fails alike; shutdown must not wait out the
    // pauses, which would only hold up the line of the failure that made the program end.
    if (!reached && time_left(s)) return false;
    if (!worth_retrying(status) || attempt == s.options.max_retries || s.stop.is_set()) return true;
    double wait = pause;
    if (const auto left = time_left(s)) wait = std::min(wait, std::max(*left, 0.0));
    if (s.options.clock->wait(reached ? s.stop : s.winding_down, wait)) return reached;
    pause *= 2;
  }
}

void run_sender(std::shared_ptr<Shared> s) {
  for (;;) {
    json batch = json::array();
    {
      std::unique_lock lock(s->mutex);
      s->wake.wait(lock, [&] { return !s->queue.empty() || s->closing || s->stopping; });
      if (s->stopping || s->queue.empty()) break;
      while (!s->queue.empty() && batch.size() < s->options.max_batch) {
        batch.push_back(std::move(s->queue.front()));
        s->queue.pop_front();
      }
    }
    try {
      if (!send_batch(*s, std::move(batch))) break;
    } catch (...) {
      // Telemetry never takes the program down; this batch is lost.
    }
  }
  s->finished.set();
}

void enqueue(Shared& s, json event) {
  {
    std::lock_guard lock(s.mutex);
    if (s.closing || s.stopping) return;
    if (s.queue.size() >= s.options.max_queue) s.queue.pop_front();
    s.queue.push_back(std::move(event));
  }
  s.wake.notify_one();
}

json make_event(Shared& s, const std::string& event, const std::string& distinct_id, json properties) {
  properties["$process_person_profile"] = false;
  properties["$geoip_disable"] = true;
  return json{{"event", event},
              {"distinct_id", distinct_id},
              {"properties", std::move(properties)},
              {"timestamp", iso8601_utc(s.options.clock->wall())},
              {"uuid", uuid_v4()}};
}

json to_json(const Properties& properties) {
  json out = json::object();
  for (const auto& [name, value] : properties) out[name] = value;
  return out;
}

}  // namespace

PostHogClient::PostHogClient(PostHogOptions options) : shared_(std::make_shared<Shared>(std::move(options))) {
  // NOTE: detached, so that a request stuck on a dead network never holds up the end of the
  // process; the thread keeps its own reference to the shared state.
  std::thread(run_sender, shared_).detach();
}

PostHogClient::~PostHogClient() { stop_now(*shared_); }

void PostHogClient::capture(const std::string& event, const std::string& distinct_id, const Properties& properties) {
  enqueue(*shared_, make_event(*shared_, event, distinct_id, to_json(properties)));
}

void PostHogClient::capture_exception(const std::exception& error, const std::string& distinct_id,
                                      const Properties& properties) {
  json props = to_json(properties);
  props["$exception_list"] = json::array({{
      {"type", exception_type_name(error)},
      {"value", report_message(error)},
      {"mechanism", {{"type", "generic"}, {"handled", true}, {"synthetic", false}}},
  }});
  props["$exception_level"] = "error";
  enqueue(*shared_, make_event(*shared_, "$exception", distinct_id, std::move(props)));
}

void PostHogClient::shutdown() {
  Shared& s = *shared_;
  double left;
  {
    std::lock_guard lock(s.mutex);
    if (!s.closing) {
      s.closing = true;
      s.deadline = s.options.clock->monotonic() + s.options.shutdown_timeout;
    }
    left = s.deadline - s.options.clock->monotonic();
  }
  s.winding_down.set();
  s.wake.notify_all();
  if (left > 0) s.options.clock->wait(s.finished, left);
  stop_now(s);
}

std::string iso8601_utc(double seconds) {
  using namespace std::chrono;
  const sys_time<milliseconds> time{milliseconds(std::llround(seconds * 1000))};
  const auto day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss time_of_day{time - day};
  char out[32];
  std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time_of_day.hours().count()), static_cast<int>(time_of_day.minutes().count()),
                static_cast<int>(time_of_day.seconds().count()), static_cast<int>(time_of_day.subseconds().count()));
  return out;
}

std::string exception_type_name(const std::exception& error) {
  const auto* mark = dynamic_cast<const ReplyQuote*>(&error);
  const char* mangled = mark ? mark->reported_type().name() : typeid(error).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

std::string report_message(const std::exception& error) {
  if (dynamic_cast<const ReplyQuote*>(&error)) return unquoted_message(error);
  std::string message = error.what();
  // The reader's own error quotes the token it stopped in: a broken reply's text, up to its end.
  if (dynamic_cast<const nlohmann::json::exception*>(&error)) {
    const std::size_t at = reader_quote_at(message);
    if (at != std::string_view::npos) message.resize(at);
  }
  return message;
}

}  // namespace kestova::telemetry
