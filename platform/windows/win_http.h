// What the WinHTTP client says about a refused TLS handshake; shared with the Wine probe.
#pragma once

#include <string>

namespace kestova::platform::win {

// Returns the system's text for code followed by the reasons that the secure-failure flags of
// WinHTTP's status callback (WINHTTP_CALLBACK_STATUS_FLAG_*) name, as libcurl names them.
std::string secure_failure_text(unsigned long code, unsigned long flags);

}  // namespace kestova::platform::win
