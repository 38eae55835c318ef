// The machine identifier on Windows: the registry's MachineGuid, hashed with BCrypt.
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "platform/machine_id.h"
#include "platform/windows/win_text.h"

namespace kestova::platform {

namespace {

struct AlgorithmCloser {
  void operator()(BCRYPT_ALG_HANDLE h) const { BCryptCloseAlgorithmProvider(h, 0); }
};
struct HashDestroyer {
  void operator()(BCRYPT_HASH_HANDLE h) const { BCryptDestroyHash(h); }
};

void check(NTSTATUS status, const char* call) {
  if (status < 0)
    throw std::runtime_error(std::string(call) + " failed with status " +
                             std::to_string(static_cast<unsigned long>(status)));
}

}  // namespace

std::string system_machine_id() {
  // NOTE: a 32-bit view would miss the value; KEY_WOW64_64KEY reads the real one either way.
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY,
                    &key) != ERROR_SUCCESS) {
    return {};
  }
  wchar_t value[128] = {};
  DWORD size = sizeof value - sizeof value[0];  // room for a terminator the registry may omit
  DWORD type = 0;
  const LSTATUS status = RegQueryValueExW(key, L"MachineGuid", nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || type != REG_SZ) return {};
  std::wstring id(value, size / sizeof value[0]);
  while (!id.empty() && id.back() == L'\0') id.pop_back();
  return win::narrow(id);
}

std::string sha256_hex(std::string_view data) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  check(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0), "BCryptOpenAlgorithmProvider");
  std::unique_ptr<void, AlgorithmCloser> algorithm_owner(algorithm);
  BCRYPT_HASH_HANDLE hash = nullptr;
  check(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0), "BCryptCreateHash");
  std::unique_ptr<void, HashDestroyer> hash_owner(hash);
  // BCryptHashData takes at most 4 GiB per call.
  for (std::size_t at = 0; at < data.size();) {
    const ULONG n = static_cast<ULONG>(std::min<std::size_t>(data.size() - at, 1u << 30));
    check(BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data() + at)), n, 0), "BCryptHashData");
    at += n;
  }
  UCHAR digest[32];
  check(BCryptFinishHash(hash, digest, sizeof digest, 0), "BCryptFinishHash");
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (UCHAR byte : digest) {
    out.push_back(HEX[byte >> 4]);
    out.push_back(HEX[byte & 15]);
  }
  return out;
}

}  // namespace kestova::platform
