// Feeds arbitrary bytes to the SOCKS5 client as the proxy's answers, and the
// same text to the bypass-list reader and the proxy URL reader.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The answers wait in the socket before the client asks; more than the
  // socket holds would block the writer, and no answer is that long.
  if (size > 4096) return 0;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  if (size > 0 && ::write(sv[1], data, size) != static_cast<ssize_t>(size)) {
    ::close(sv[0]);
    ::close(sv[1]);
    return 0;
  }
  ::shutdown(sv[1], SHUT_WR);
  const bool withUser = size > 0 && (data[0] & 1);
  const qz::net::Socks5 s("proxy:1080", withUser ? "user" : "", withUser ? "pw" : "", nullptr);
  (void)s.Handshake(sv[0], "db.example:27017");
  ::close(sv[0]);
  ::close(sv[1]);

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  qz::net::PerHost per(nullptr, nullptr);
  per.AddFromString(text);
  (void)per.Bypasses(text);
  (void)per.Bypasses("db.internal");
  (void)per.Bypasses("10.1.2.3");
  (void)qz::net::FromURL(std::string(text), nullptr);
  return 0;
}
