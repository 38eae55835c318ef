#include "telemetry/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace kestova::telemetry {
namespace {

const std::string TOKEN = "phc_" + std::string("AbCdEfGhIjKlMnOpQrStUvWxYz0123456789abcdefgh");

TEST(TokenCheck, AcceptsOnlyThePrefixFollowedByAsciiLettersAndDigits) {
  const struct {
    std::string token;
    bool valid;
  } cases[] = {
      {TOKEN, true},
      {"phc_a1", true},
      {"", false},
      {"phc_", false},
      {"phx_abc", false},
      {"PHC_abc", false},
      {" phc_abc", false},
      {"phc_abc-def", false},
      {"phc_abc def", false},
      {"phc_abc\n", false},
      {"phc_\xC3\xA4"
       "bc",
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_token(c.token), c.valid) << '"' << c.token << '"';
}

TEST(HostCheck, AcceptsHttpsHostsAndPlainHttpOnlyToLoopback) {
  const struct {
    std::string host;
    std::optional<std::string> normalized;
  } cases[] = {
      {"https://eu.i.posthog.com", "https://eu.i.posthog.com"},
      {"https://eu.i.posthog.com/", "https://eu.i.posthog.com"},
      {"HTTPS://EU.I.POSTHOG.COM", "HTTPS://EU.I.POSTHOG.COM"},
      {"https://posthog.example.org:8443", "https://posthog.example.org:8443"},
      {"https://[2001:db8::1]:443", "https://[2001:db8::1]:443"},
      {"http://127.0.0.1:8000", "http://127.0.0.1:8000"},
      {"http://127.1.2.3/", "http://127.1.2.3"},
      {"http://localhost:8000", "http://localhost:8000"},
      {"http://[::1]:8000", "http://[::1]:8000"},
      // Unencrypted to anywhere but this machine.
      {"http://eu.i.posthog.com", std::nullopt},
      {"http://10.0.0.1", std::nullopt},
      {"http://127.0.0.1.example.com", std::nullopt},
      {"http://localhost.example.com", std::nullopt},
      {"http://[::2]", std::nullopt},
      // Not a bare scheme and host.
      {"https://eu.i.posthog.com/batch", std::nullopt},
      {"https://eu.i.posthog.com//", std::nullopt},
      {"https://user@eu.i.posthog.com", std::nullopt},
      {"https://eu.i.posthog.com?x=1", std::nullopt},
      {"https://eu.i.posthog.com#x", std::nullopt},
      {"https://eu.i.posthog .com", std::nullopt},
      {"https://eu.i.posthog.com:", std::nullopt},
      {"https://eu.i.posthog.com:0", std::nullopt},
      {"https://eu.i.posthog.com:65536", std::nullopt},
      {"https://a:b:c", std::nullopt},
      {"https://[::1", std::nullopt},
      {"https://", std::nullopt},
      {"ftp://eu.i.posthog.com", std::nullopt},
      {"eu.i.posthog.com", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_host(c.host), c.normalized) << '"' << c.host << '"';
}

TEST(SettingsChoice, EnvironmentOverridesTheBuiltInValuesAndDoNotTrackKeepsTelemetryOff) {
  using Env = std::map<std::string, std::string>;
  const Settings built_in{TOKEN, "https://eu.i.posthog.com"};
  const Settings none{};
  const struct {
    const char* name;
    Env env;
    Settings built_in;
    std::optional<std::string> token;  // nothing: telemetry stays off
    std::string host;
  } cases[] = {
      {"built-in values alone", {}, built_in, TOKEN, "https://eu.i.posthog.com"},
      {"a plain build", {}, none, std::nullopt, ""},
      {"environment alone",
       {{"PH_TOKEN", "phc_env1"}, {"PH_HOST", "https://ph.example.org/"}},
       none,
       "phc_env1",
       "https://ph.example.org"},
      {"environment token over built-in", {{"PH_TOKEN", "phc_env1"}}, built_in, "phc_env1", "https://eu.i.posthog.com"},
      {"environment host over built-in", {{"PH_HOST", "http://127.0.0.1:9"}}, built_in, TOKEN, "http://127.0.0.1:9"},
      {"empty PH_TOKEN", {{"PH_TOKEN", ""}}, built_in, std::nullopt, ""},
      {"empty PH_HOST", {{"PH_HOST", ""}}, built_in, std::nullopt, ""},
      {"malformed token", {{"PH_TOKEN", "phc_not-valid"}}, built_in, std::nullopt, ""},
      {"unencrypted remote host", {{"PH_HOST", "http://eu.i.posthog.com"}}, built_in, std::nullopt, ""},
      {"DO_NOT_TRACK=1", {{"DO_NOT_TRACK", "1"}}, built_in, std::nullopt, ""},
      {"DO_NOT_TRACK=true", {{"DO_NOT_TRACK", "true"}}, built_in, std::nullopt, ""},
      {"DO_NOT_TRACK=0", {{"DO_NOT_TRACK", "0"}}, built_in, TOKEN, "https://eu.i.posthog.com"},
      {"DO_NOT_TRACK=false", {{"DO_NOT_TRACK", "FALSE"}}, built_in, TOKEN, "https://eu.i.posthog.com"},
      {"DO_NOT_TRACK empty", {{"DO_NOT_TRACK", ""}}, built_in, TOKEN, "https://eu.i.posthog.com"},
  };
  for (const auto& c : cases) {
    const auto settings = resolve_settings(
        [&](const char* name) -> std::optional<std::string> {
          const auto it = c.env.find(name);
          return it == c.env.end() ? std::nullopt : std::optional(it->second);
        },
        c.built_in);
    ASSERT_EQ(settings.has_value(), c.token.has_value()) << c.name;
    if (!settings) continue;
    EXPECT_EQ(settings->token, *c.token) << c.name;
    EXPECT_EQ(settings->host, c.host) << c.name;
  }
}

}  // namespace
}  // namespace kestova::telemetry
