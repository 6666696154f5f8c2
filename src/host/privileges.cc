/*
 * Decides from the effective user id first and from the capability mask in the status text second.
 * CurrentProcessHasPrivileges gathers both facts and hands them to HasPrivileges, which turns to
 * StatusAllowsCapture in capture mode. No result is kept, so a later call sees changed privileges.
 */
#include "host/privileges.h"

#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/sysinfo.h"

namespace qz::host {

namespace {

constexpr std::string_view kCapEff = "CapEff:";

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hexadecimal text to bytes, most significant first; false on odd length
// or a non-hex character.
bool decodeHex(std::string_view text, std::vector<std::uint8_t>* out) {
  if (text.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hexDigit(text[i]), lo = hexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return true;
}

}  // namespace

bool StatusAllowsCapture(std::string_view status) {
  size_t start = 0;
  while (start < status.size()) {
    size_t end = status.find('\n', start);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(start, end - start);
    start = end + 1;
    if (line.substr(0, kCapEff.size()) != kCapEff) continue;
    std::vector<std::uint8_t> mask;
    // CAP_NET_RAW is bit 13: 0x20 in the second byte from the end.
    if (!decodeHex(trim(line.substr(kCapEff.size())), &mask) || mask.size() < 2) continue;
    // "0000000000002000" decodes to eight bytes ending in 0x20 0x00, so the test is true;
    // "0000000000000400" ends in 0x04 0x00 and gives false. Counting from the end keeps the bit in
    // place whatever the width of the mask.
    return (mask[mask.size() - 2] & 0x20) != 0;
  }
  return false;
}

bool HasPrivileges(int mode, uid_t euid, std::string_view status) {
  if (mode == kPrivilegeNone || euid == 0) return true;
  return mode == kPrivilegeCapture && StatusAllowsCapture(status);
}

bool CurrentProcessHasPrivileges(int mode, std::string_view procRoot) {
  const uid_t euid = ::geteuid();
  // These answers do not depend on the capability set. Settling them before the read lets root and
  // mode 0 succeed even when the status file cannot be read.
  if (mode == kPrivilegeNone || euid == 0) return true;
  if (mode != kPrivilegeCapture) return false;
  auto status = ReadBoundedFile(std::string(procRoot) + "/" + std::to_string(::getpid()) + "/status");
  return status.ok() && HasPrivileges(mode, euid, *status);
}

}  // namespace qz::host
