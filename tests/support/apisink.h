// The qz-api-sink tool (tools/qz-api-sink.py), a stand-in for the monitoring
// service's HTTP API, run as a child process of a test.
//
// The sink records every request as one JSON line (see the tool's own help
// for the fields); Requests() reads them back. A record is written before
// its answer goes out, so once a client has its answer the record is there.
// One thread drives an ApiSink, the one that made it: the child is killed
// when that thread ends, so a crashed test leaves no sink behind. The sink
// itself serves any number of clients at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/testsupport.h"

namespace qz::testing {

struct TestCertificate {
  std::string Cert;  // PEM; also the CA file a client trusts
  std::string Key;   // PEM, unencrypted
};

// Makes a self-signed certificate for 127.0.0.1 and localhost with the
// openssl command into `dir` (cert.pem, key.pem). Throws std::runtime_error
// with openssl's output when it fails.
TestCertificate MakeTestCertificate(const std::string& dir);

struct ApiSinkOptions {
  std::vector<std::string> Args;  // extra arguments: --config, --status, --match ...
  bool Https = false;             // serve HTTPS with a fresh MakeTestCertificate
};

class ApiSink {
 public:
  using Records = std::vector<nlohmann::json>;

  // Starts the sink and waits for its readiness line (Ready() tells whether
  // it came; Err() shows why not).
  explicit ApiSink(ApiSinkOptions options = {});
  // Kills the sink if Stop() was not called.
  ~ApiSink();
  ApiSink(const ApiSink&) = delete;
  ApiSink& operator=(const ApiSink&) = delete;

  bool Ready() const { return port_ > 0; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  const std::string& Url() const { return url_; }
  int Port() const { return port_; }
  // The certificate to trust for an HTTPS sink; "" for plain HTTP.
  const std::string& CertFile() const { return cert_.Cert; }

  // Every request recorded so far, oldest first.
  Records Requests() const;
  // The requests once `pred` holds for them, or nullopt when `limit` passes
  // first.
  std::optional<Records> WaitForRequests(const std::function<bool(const Records&)>& pred,
                                         std::chrono::milliseconds limit = kPatience) const;
  // Once at least `n` requests arrived.
  std::optional<Records> WaitForRequests(std::size_t n, std::chrono::milliseconds limit = kPatience) const;

  // What the sink wrote to standard error.
  std::string Err() const;
  // Sends `sig` and returns the exit status (-1 unless it exited normally).
  int Stop(int sig);

  // What a record shows for "Authorization: Bearer <token>".
  static std::string AuthorizationOf(const std::string& token);

 private:
  TempDir dir_;
  TestCertificate cert_;
  std::string url_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace qz::testing
