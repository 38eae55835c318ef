// Our PostHog client: events wait on a bounded queue and one background thread posts them in
// batches to the capture API's /batch/ endpoint, so that no caller ever waits on the network.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <map>
#include <memory>
#include <string>

#include "platform/clock.h"

namespace kestova::telemetry {

// Event properties as the program sends them: every value is text.
using Properties = std::map<std::string, std::string>;

struct PostHogOptions {
  std::string token;  // project token, sent as "api_key"
  std::string host;   // base URL without a trailing slash
  // Shared with the sender thread, which may outlive the client; the default does not own the
  // system clock, which is never destroyed.
  std::shared_ptr<Clock> clock{std::shared_ptr<Clock>(), &system_clock()};
  std::size_t max_queue = 1000;  // events waiting; past that the oldest are dropped
  std::size_t max_batch = 100;   // events in one request
  std::chrono::milliseconds request_timeout{10000};
  int max_retries = 3;             // after a network error, 408, 429 or 5xx
  double first_retry_pause = 1.0;  // seconds; doubles with each further retry
  double shutdown_timeout = 5.0;   // seconds that shutdown may take at most
};

// A PostHog client for any number of threads. Every event carries "$process_person_profile":
// false and "$geoip_disable": true, so that PostHog keeps no person profile and no location.
class PostHogClient {
 public:
  // Starts the sender thread; throws std::system_error when it cannot.
  explicit PostHogClient(PostHogOptions options);
  // Stops the sender without waiting for it: events not yet sent are dropped.
  ~PostHogClient();
  PostHogClient(const PostHogClient&) = delete;
  PostHogClient& operator=(const PostHogClient&) = delete;

  // Queues one event and returns at once; ignored after shutdown.
  void capture(const std::string& event, const std::string& distinct_id, const Properties& properties);

  // Queues one "$exception" event describing error (its type and its message up to any quoted
  // reply) and returns at once.
  void capture_exception(const std::exception& error, const std::string& distinct_id, const Properties& properties);

  // Sends what is queued and stops the sender; returns within options.shutdown_timeout even when
  // the host answers slowly or with server errors, and as soon as a try finds it unreachable (what
  // is left is dropped). Later calls return at once.
  void shutdown();

  // The state the client shares with its sender thread.
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// Formats seconds since the Unix epoch as ISO-8601 UTC with milliseconds: 2026-12-15T21:30:00.123Z.
std::string iso8601_utc(double seconds);

// Returns the readable name of the error's dynamic type, such as "std::runtime_error"; for an
// error marked as quoting a reply (ReplyQuote), the name of the error class under the mark.
std::string exception_type_name(const std::exception& error);

// Returns the error's message as a report carries it: up to the service's reply it quotes, if
// any (an error marked by ReplyQuote, or the JSON reader's own error), so that no answer, model
// reasoning or WeChat identity in a reply leaves the machine. The console keeps the whole text.
std::string report_message(const std::exception& error);

}  // namespace kestova::telemetry
