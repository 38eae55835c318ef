// The machine identifier on macOS: IOKit's IOPlatformUUID, hashed with CommonCrypto.
#include <CommonCrypto/CommonDigest.h>
#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitKeys.h>
#include <IOKit/IOKitLib.h>

#include <algorithm>
#include <cstdint>

#include "platform/machine_id.h"

namespace kestova::platform {

std::string system_machine_id() {
  // IOServiceGetMatchingService consumes the matching dictionary; the service is ours to release.
  io_service_t expert = IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("IOPlatformExpertDevice"));
  if (expert == IO_OBJECT_NULL) return {};
  CFTypeRef value = IORegistryEntryCreateCFProperty(expert, CFSTR(kIOPlatformUUIDKey), kCFAllocatorDefault, 0);
  IOObjectRelease(expert);
  if (value == nullptr) return {};
  std::string id;
  if (CFGetTypeID(value) == CFStringGetTypeID()) {
    char text[128] = {};
    if (CFStringGetCString(static_cast<CFStringRef>(value), text, sizeof text, kCFStringEncodingUTF8)) id = text;
  }
  CFRelease(value);
  return id;
}

std::string sha256_hex(std::string_view data) {
  CC_SHA256_CTX ctx;
  CC_SHA256_Init(&ctx);
  // CC_LONG is 32 bits wide: feed longer inputs in pieces.
  const char* p = data.data();
  std::size_t left = data.size();
  do {
    const std::size_t n = std::min<std::size_t>(left, UINT32_MAX);
    CC_SHA256_Update(&ctx, p, static_cast<CC_LONG>(n));
    p += n;
    left -= n;
  } while (left > 0);
  unsigned char digest[CC_SHA256_DIGEST_LENGTH];
  CC_SHA256_Final(digest, &ctx);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : digest) {
    out.push_back(HEX[byte >> 4]);
    out.push_back(HEX[byte & 15]);
  }
  return out;
}

}  // namespace kestova::platform
