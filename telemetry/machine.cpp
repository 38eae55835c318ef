#include "telemetry/machine.h"

#include <string>

#include "platform/machine_id.h"
#include "platform/os.h"

namespace kestova::telemetry {

namespace {

// Fixed for the application: the same machine gives another program a different identifier,
// and nobody can look the raw machine id up from ours.
constexpr std::string_view SALT = "kestova.telemetry.machine.v1\n";

}  // namespace

std::string machine_identifier(std::string_view system_id, std::string_view host) {
  std::string data(SALT);
  data += system_id.empty() ? "host:" : "machine-id:";
  data += system_id.empty() ? host : system_id;
  return platform::sha256_hex(data);
}

std::string machine_identifier() noexcept {
  try {
    const std::string system_id = platform::system_machine_id();
    return machine_identifier(system_id, system_id.empty() ? platform::host_name() : std::string());
  } catch (...) {
    return {};  // telemetry then stays off
  }
}

}  // namespace kestova::telemetry
