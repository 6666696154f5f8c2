#include "support/apisink.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace qz::testing {

namespace {

const char* const kTool = QZ_API_SINK_TOOL;
const char* const kReady = "qz-api-sink: listening on ";

// Runs argv[0] (looked up in PATH) with standard output and error going to
// `log`; returns its exit status, or -1 when it did not exit normally.
int runToLog(const std::vector<std::string>& args, const std::string& log) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

TestCertificate MakeTestCertificate(const std::string& dir) {
  TestCertificate c{dir + "/cert.pem", dir + "/key.pem"};
  const std::string log = dir + "/openssl.log";
  // An EC key: made in milliseconds where an RSA one can take a second on a
  // busy machine.
  const int rc = runToLog({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                           "-nodes", "-days", "30", "-subj", "/CN=localhost", "-addext",
                           "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", c.Key, "-out", c.Cert},
                          log);
  if (rc != 0) {
    throw std::runtime_error("openssl req exited with " + std::to_string(rc) + ": " + ReadFile(log));
  }
  return c;
}

ApiSink::ApiSink(ApiSinkOptions options) {
  std::vector<std::string> args = {kTool, "--record", dir_.File("requests.jsonl")};
  if (options.Https) {
    cert_ = MakeTestCertificate(dir_.path());
    args.insert(args.end(), {"--tls-cert", cert_.Cert, "--tls-key", cert_.Key});
  }
  args.insert(args.end(), options.Args.begin(), options.Args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string err = dir_.File("err");
  const pid_t parent = ::getpid();

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent went before the line above
    const int devnull = ::open("/dev/null", O_RDWR);
    const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(errFd, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (!WaitForText(err, kReady, pid_)) return;
  // The line is written at once; its end follows straight away.
  std::string text;
  std::size_t at = 0;
  if (!WaitUntil([&] {
        text = Err();
        at = text.find(kReady) + std::string(kReady).size();
        return text.find('\n', at) != std::string::npos;
      })) {
    return;
  }
  url_ = text.substr(at, text.find('\n', at) - at);
  port_ = std::atoi(url_.substr(url_.rfind(':') + 1).c_str());
}

ApiSink::~ApiSink() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

int ApiSink::Stop(int sig) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, sig);
  int st = 0;
  ::waitpid(pid_, &st, 0);
  pid_ = -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string ApiSink::Err() const { return ReadFile(dir_.File("err")); }

ApiSink::Records ApiSink::Requests() const {
  Records out;
  std::istringstream in(ReadFile(dir_.File("requests.jsonl")));
  std::string line;
  // A last line without its newline is still being written.
  while (std::getline(in, line) && !in.eof()) out.push_back(nlohmann::json::parse(line));
  return out;
}

std::optional<ApiSink::Records> ApiSink::WaitForRequests(const std::function<bool(const Records&)>& pred,
                                                         std::chrono::milliseconds limit) const {
  Records seen;
  if (!WaitUntil(
          [&] {
            seen = Requests();
            return pred(seen);
          },
          limit)) {
    return std::nullopt;
  }
  return seen;
}

std::optional<ApiSink::Records> ApiSink::WaitForRequests(std::size_t n, std::chrono::milliseconds limit) const {
  return WaitForRequests([n](const Records& r) { return r.size() >= n; }, limit);
}

std::string ApiSink::AuthorizationOf(const std::string& token) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(token.data(), token.size(), md, &len, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out = "Bearer ";
  for (int i = 0; i < 6; ++i) {  // 12 hex digits
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

}  // namespace qz::testing
