// The iLink service this kestova talks to, fixed when it is built. kestova-e2e, the test build's
// twin of kestova, compiles this file again with KESTOVA_ILINK_FROM_ENV and may take the address
// from the environment; the kestova that ships never does.
// NOTE: BASE_URL stands alone in this file so that kestova-e2e's own definition keeps the
// library's copy out of its link (an archive member is only pulled for a missing symbol); give
// this file no other symbol.
#include "wechat/ilink.h"

#ifdef KESTOVA_ILINK_FROM_ENV
#include <cstdlib>
#include <string>
#endif

namespace kestova {

#ifdef KESTOVA_ILINK_FROM_ENV
namespace {

// Returns KESTOVA_ILINK_BASE_URL from the environment when it is set and not empty (the address
// of a test's fake service), else the built-in address.
std::string_view base_url_of_environment() {
  static const std::string url = [] {
    const char* value = std::getenv("KESTOVA_ILINK_BASE_URL");
    return std::string(value != nullptr && *value != '\0' ? value : KESTOVA_ILINK_BASE_URL);
  }();
  return url;
}

}  // namespace

const std::string_view BASE_URL = base_url_of_environment();
#else
const std::string_view BASE_URL = KESTOVA_ILINK_BASE_URL;
#endif

}  // namespace kestova
