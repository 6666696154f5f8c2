// Real proxy servers on loopback for end-to-end tests: tinyproxy (an HTTP
// proxy that tunnels CONNECT) and danted (a SOCKS5 server), both from the
// Debian packages scripts/install-deps installs.
//
// Each runs as a child of the test in its own process group, on a free port
// of 127.0.0.1, with its configuration and log in its own TempDir. It counts
// as ready once a TCP connect to its port succeeds; the destructor kills the
// whole group (danted forks helpers) and reaps the child. One thread drives
// a server, the one that made it: the child is killed when that thread ends.
// Tests skip when Installed() is false.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "support/testsupport.h"

namespace qz::testing {

// The part both servers share: start, readiness, log, teardown.
class LoopbackServer {
 public:
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  bool Ready() const { return port_ > 0; }
  int Port() const { return port_; }
  // "127.0.0.1:PORT".
  std::string Address() const;
  // What the server wrote to standard output and error; also why it did
  // not start.
  std::string Log() const;

 protected:
  LoopbackServer() = default;
  ~LoopbackServer();
  // Runs the command `argsFor(port)` (its first element a full path) for a
  // free port, after `configure(port)` wrote what it needs; tries a few
  // ports in case another process takes the chosen one first. False when it
  // never served.
  bool Start(const std::function<void(int port)>& configure,
             const std::function<std::vector<std::string>(int port)>& argsFor);
  // Kills the process group and reaps the child; idempotent.
  void Stop();
  // Lines of Log() that contain every one of `parts`.
  std::vector<std::string> LogLines(const std::vector<std::string>& parts) const;

  TempDir dir_;

 private:
  int port_ = 0;
  pid_t pid_ = -1;
};

// tinyproxy in the foreground, allowing 127.0.0.1 and CONNECT to any port.
// As root it runs as nobody (it refuses to keep root).
class Tinyproxy : public LoopbackServer {
 public:
  static bool Installed();
  Tinyproxy();

  // "http://127.0.0.1:PORT".
  std::string Url() const;
  // The log lines of CONNECT requests for 127.0.0.1:`port`, oldest first;
  // each is logged before the tunnel opens.
  std::vector<std::string> Tunnels(int port) const;
};

// danted in the foreground, relaying CONNECT from 127.0.0.0/8 to
// 127.0.0.0/8. As root it checks user name and password (RFC 1929) against
// the system's password database, so it creates a throw-away system user
// with a random password and deletes it again in the destructor. Without
// root (or when the user cannot be made) it accepts clients without
// credentials, and WhyNoCredentials() says why.
class Danted : public LoopbackServer {
 public:
  static bool Installed();
  Danted();
  ~Danted();

  bool WithCredentials() const { return !user_.empty(); }
  const std::string& WhyNoCredentials() const { return whyNoCredentials_; }
  const std::string& User() const { return user_; }
  const std::string& Password() const { return password_; }
  // "socks5://USER:PASSWORD@127.0.0.1:PORT", or without credentials
  // "socks5://127.0.0.1:PORT".
  std::string Url() const;
  // The log lines of sessions opened to 127.0.0.1:`port`, oldest first;
  // each is logged before the tunnel carries data and names the client
  // ("username%USER@..." with credentials).
  std::vector<std::string> Tunnels(int port) const;

 private:
  std::string user_, password_;
  std::string whyNoCredentials_;
};

}  // namespace qz::testing
