// Anonymous usage events and exception reports, sent to PostHog. Strictly best effort: no
// operation here ever throws or writes to the console, and with telemetry off each one does
// nothing.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "telemetry/posthog.h"
#include "telemetry/settings.h"

namespace kestova::telemetry {

// Turns telemetry on when the deployment names a PostHog project and the user has not opted out,
// and sends "client_started" with the version. machine_id is the machine identifier (64 hex
// digits, either case). Call once, at start, before any other thread exists.
void init(const std::string& machine_id, const std::string& version) noexcept;

// Sends the event with the properties (an empty map when none are given); returns at once.
void track(const std::string& event, const Properties& properties = {}) noexcept;

// Sends an exception report for the error with the properties (its "stage"); returns at once. The
// report carries the error's message only up to a reply it quotes (report_message).
void capture_exception(const std::exception& error, const Properties& properties = {}) noexcept;

// Sends what is still pending; returns within 5 s, and at once when the host cannot be reached.
void shutdown() noexcept;

// Returns the distinct id of a machine identifier: its first 16 hex digits in upper case, in
// four groups of four joined by "-"; throws std::invalid_argument when they are not hex digits.
std::string distinct_id(std::string_view machine_id);

// Test hook: forgets the state (the old client stops without sending) so that the next init
// starts from off, reads its settings through env with built_in as the baked values, and times
// its client with clock.
void reset_for_testing(EnvLookup env, const Settings& built_in, std::shared_ptr<Clock> clock);

}  // namespace kestova::telemetry
