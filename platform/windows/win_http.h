// What the WinHTTP client says about a refused TLS handshake; shared with the Wine probe.
#pragma once

#include <string>

#include "platform/net_error.h"

namespace kestova::platform::win {

// Returns the system's text for code followed by the reasons that the secure-failure flags of
// WinHTTP's status callback (WINHTTP_CALLBACK_STATUS_FLAG_*) name, as libcurl names them.
std::string secure_failure_text(unsigned long code, unsigned long flags);

// Names the kind of a failed exchange from WinHTTP's error code and the secure-failure flags (0:
// none), so that the failure reads in Chinese with a next step.
NetFailure winhttp_failure(unsigned long code, unsigned long secure_flags);

}  // namespace kestova::platform::win
