// Feeds arbitrary bytes to the readers of /proc text: as a TCP table and the
// addresses in it, an environment and a cgroup file, an io file, a status
// file, a kernel release and a getdents64 batch.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/netns.h"
#include "host/privileges.h"
#include "host/sysinfo.h"
#include "log/log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    qz::log::SetLevel(0);  // the readers warn about every bad line
    return true;
  }();
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)qz::host::parseAddrFromProc(text);
  (void)qz::host::ParseIOStats(text);
  (void)qz::host::StatusAllowsCapture(text);
  (void)qz::host::KernelSupportsNamespaces(text);
  (void)qz::host::countDentRecords(data, size);
  for (const auto& s : qz::host::parseSocketsData(text, "tcp")) (void)qz::host::parseAddrFromProc(s.local);
  (void)qz::host::containerName(&text, &text);
  (void)qz::host::containerName(nullptr, &text);
  return 0;
}
