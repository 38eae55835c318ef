// Process and system calls on Windows.
#include <windows.h>
#include <bcrypt.h>

#include <stdexcept>

#include "platform/os.h"
#include "platform/windows/win_text.h"

namespace kestova {

const bool IS_WIN = true;
const bool IS_MAC = false;

namespace platform {

void random_bytes(void* buf, std::size_t n) {
  if (BCryptGenRandom(nullptr, static_cast<PUCHAR>(buf), static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    throw std::runtime_error("BCryptGenRandom failed");
  }
}

bool local_time(std::time_t t, std::tm& out) { return localtime_s(&out, &t) == 0; }

std::string host_name() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(name, &size)) return {};
  return win::narrow(std::wstring_view(name, size));
}

// The Windows heap gives large blocks back to the system by itself.
void tune_allocator() {}
void release_free_memory() {}

// Windows writes no dump unless Windows Error Reporting is set up to collect one for the user.
void forbid_core_dumps() {}

}  // namespace platform
}  // namespace kestova
