// The machine identifier on Linux, hashed with OpenSSL's libcrypto.
#include <openssl/evp.h>

#include <cctype>
#include <fstream>
#include <stdexcept>

#include "platform/machine_id.h"

namespace kestova::platform {

std::string system_machine_id() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path);
    std::string id;
    if (!in || !std::getline(in, id)) continue;
    while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back()))) id.pop_back();
    // NOTE: systemd writes "uninitialized" until the first boot has completed.
    if (!id.empty() && id != "uninitialized") return id;
  }
  return {};
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(HEX[digest[i] >> 4]);
    out.push_back(HEX[digest[i] & 15]);
  }
  return out;
}

}  // namespace kestova::platform
