#include "telemetry/settings.h"

#include <cctype>
#include <cstdlib>

#include "platform/text.h"

namespace kestova::telemetry {

namespace {

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns whether text is a decimal number of 1 to digits digits no greater than max.
bool is_number(std::string_view text, std::size_t digits, unsigned max) {
  if (text.empty() || text.size() > digits) return false;
  unsigned value = 0;
  for (const char c : text) {
    if (!is_digit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= max;
}

// Returns whether the host name is a dotted IPv4 address in 127.0.0.0/8.
bool is_loopback_ipv4(std::string_view name) {
  for (int part = 0; part < 4; ++part) {
    const std::size_t dot = name.find('.');
    const std::string_view number = part < 3 ? name.substr(0, dot) : name;
    if ((part < 3 && dot == std::string_view::npos) || !is_number(number, 3, 255)) return false;
    if (part == 0 && number != "127") return false;
    if (part < 3) name.remove_prefix(dot + 1);
  }
  return true;
}

bool is_loopback(std::string_view name) {
  return equals_icase(name, "localhost") || name == "[::1]" || is_loopback_ipv4(name);
}

bool is_host_name(std::string_view name) {
  if (name.empty()) return false;
  if (name.front() == '[') {
    // An IPv6 literal.
    if (name.size() < 3 || name.back() != ']') return false;
    for (const char c : name.substr(1, name.size() - 2)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    }
    return true;
  }
  for (const char c : name) {
    if (!is_alnum(c) && c != '-' && c != '.') return false;
  }
  return true;
}

bool opted_out(const std::optional<std::string>& do_not_track) {
  return do_not_track && !do_not_track->empty() && *do_not_track != "0" && !equals_icase(*do_not_track, "false");
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

Settings built_in_settings() { return Settings{KESTOVA_PH_TOKEN, KESTOVA_PH_HOST}; }

std::optional<Settings> resolve_settings(const EnvLookup& env, const Settings& built_in) {
  if (opted_out(env("DO_NOT_TRACK"))) return std::nullopt;
  Settings settings = built_in;
  if (auto token = env("PH_TOKEN")) settings.token = std::move(*token);
  if (auto host = env("PH_HOST")) settings.host = std::move(*host);
  if (!is_valid_token(settings.token)) return std::nullopt;
  auto host = normalize_host(settings.host);
  if (!host) return std::nullopt;
  settings.host = std::move(*host);
  return settings;
}

bool is_valid_token(std::string_view token) {
  constexpr std::string_view PREFIX = "phc_";
  if (token.size() <= PREFIX.size() || token.substr(0, PREFIX.size()) != PREFIX) return false;
  for (const char c : token.substr(PREFIX.size())) {
    if (!is_alnum(c)) return false;
  }
  return true;
}

std::optional<std::string> normalize_host(std::string_view host) {
  std::size_t scheme_size;
  bool tls;
  if (starts_with_icase(host, "https://")) {
    scheme_size = 8, tls = true;
  } else if (starts_with_icase(host, "http://")) {
    scheme_size = 7, tls = false;
  } else {
    return std::nullopt;
  }
  std::string_view authority = host.substr(scheme_size);
  if (!authority.empty() && authority.back() == '/') authority.remove_suffix(1);

  // The port follows the last colon outside an IPv6 literal's brackets.
  const std::size_t bracket = authority.rfind(']');
  const std::size_t colon = authority.find(':', bracket == std::string_view::npos ? 0 : bracket);
  const std::string_view name = authority.substr(0, colon);
  if (!is_host_name(name)) return std::nullopt;
  if (colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    if (!is_number(port, 5, 65535) || port.find_first_not_of('0') == std::string_view::npos) return std::nullopt;
  }
  if (!tls && !is_loopback(name)) return std::nullopt;
  return std::string(host.substr(0, scheme_size + authority.size()));
}

}  // namespace kestova::telemetry
