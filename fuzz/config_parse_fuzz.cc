// Feeds arbitrary argument lists and configuration file contents to
// Config::ParseNoExit. Input layout: argument bytes, a NUL NUL separator,
// then the file content; arguments are separated by single NULs or
// newlines. The file lives in memory (memfd) so runs touch no disk.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace {

class NullBuf : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view argBytes = in, file;
  if (size_t sep = in.find(std::string_view("\0\0", 2)); sep != std::string_view::npos) {
    argBytes = in.substr(0, sep);
    file = in.substr(sep + 2);
  }
  std::vector<std::string> args;
  std::string cur;
  for (char c : argBytes) {
    if (c == '\0' || c == '\n') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) args.push_back(cur);
  for (const auto& a : args) {
    // Naming other files could block on devices or pipes; the file comes
    // from the input instead.
    if (a.find("config-file") != std::string::npos) return 0;
  }

  int fd = memfd_create("config", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size())) {
    ::close(fd);
    return 0;
  }

  NullBuf nullBuf;
  std::ostream nullOut(&nullBuf);
  qz::config::Config cfg;
  cfg.Name = "fuzz";
  cfg.Version = "0";
  cfg.EnvPrefix = "QZ";
  cfg.ConfigFile = "/proc/self/fd/" + std::to_string(fd);
  cfg.SetOutput(&nullOut);
  cfg.SetEnviron({"QZ_HOST_ID=3", "QZ_TAG_DENYLIST=,"});
  cfg.SetProcessArgs({});
  cfg.Init();

  int64_t i64 = 1;
  uint64_t u64 = 2;
  int i32 = 3;
  bool b = false;
  double f = 1.5;
  std::string s = "x";
  qz::config::Duration d{1000};
  qz::config::StringSlice slice{"a"};
  qz::config::StringChoose choose({{"none", 0}, {"some", 1}}, "none");
  qz::config::Bundle bundle({{"p", {"dry-run", "max-conn=5", "nope=1"}}, {"q", {"max-conn=x"}}});
  cfg.Add(&i64, "max-conn", "");
  cfg.Add(&u64, "host-id", "");
  cfg.Add(&i32, "vlan-id", "");
  cfg.Add(&b, "dry-run", "");
  cfg.Add(&f, "sample-interval", "");
  cfg.Add(&s, "api-token", "");
  cfg.Add(&d, "rtime-warn", "");
  cfg.Add(&slice, "tag-denylist", "");
  cfg.Add(&choose, "digest-sort", "");
  cfg.Add(&bundle, "profile", "");

  (void)cfg.ParseNoExit(args);
  cfg.SetMultipleWithSource("api", {{"profile", "q"}, {"max-conn", "7"}});
  (void)cfg.CurrentConfig();
  ::close(fd);
  return 0;
}
