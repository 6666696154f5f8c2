#include "support/proxies.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "support/testsupport.h"

namespace qz::testing {

namespace {

// The program's full path: PATH first, then the system directories a
// non-root PATH often lacks (danted and useradd live in /usr/sbin).
std::string findProgram(const std::string& name) {
  const char* env = std::getenv("PATH");
  std::string dirs = std::string(env ? env : "") + ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::istringstream in(dirs);
  std::string dir;
  while (std::getline(in, dir, ':')) {
    if (dir.empty()) continue;
    const std::string path = dir + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// True once the child ended; leaves it for the caller's waitpid.
bool ended(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
  return info.si_pid == pid;
}

bool connects(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// Runs `args` with `input` on standard input and its output in `log`;
// returns the exit status, -1 when it did not exit normally.
int run(const std::vector<std::string>& args, const std::string& input, const std::string& log) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(in[0], 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  // Small input: it fits the pipe, so writing before waiting cannot block.
  const ssize_t n = ::write(in[1], input.data(), input.size());
  (void)n;
  ::close(in[1]);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string randomText(std::size_t n, std::string_view alphabet) {
  std::random_device rd;
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += alphabet[pick(rd)];
  return s;
}

// The unprivileged identity servers switch to when started as root.
struct Nobody {
  std::string user = "nobody";
  std::string group = "nogroup";
};

Nobody nobody() {
  Nobody n;
  if (const passwd* pw = ::getpwnam("nobody")) {
    if (const group* gr = ::getgrgid(pw->pw_gid)) n.group = gr->gr_name;
  }
  return n;
}

}  // namespace

LoopbackServer::~LoopbackServer() { Stop(); }

std::string LoopbackServer::Address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string LoopbackServer::Log() const { return ReadFile(dir_.File("log")); }

bool LoopbackServer::Start(const std::function<void(int port)>& configure,
                           const std::function<std::vector<std::string>(int port)>& argsFor) {
  const std::string log = dir_.File("log");
  const pid_t parent = ::getpid();
  for (int attempt = 0; attempt < 3; ++attempt) {
    int port = 0;
    ::close(BoundTcpSocket(&port));
    configure(port);
    std::vector<std::string> args = argsFor(port);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);  // the parent went before the line above
      const int devnull = ::open("/dev/null", O_RDONLY);
      // Appending: danted's processes share the file.
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
      ::dup2(devnull, 0);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    // Also here, so the group exists whenever Stop() kills it.
    ::setpgid(pid_, pid_);
    bool up = false;
    const bool settled = WaitUntil([&] { return ended(pid_) || (up = connects(port)); });
    if (up && !ended(pid_)) {
      port_ = port;
      return true;
    }
    Stop();
    if (!settled) return false;  // hung without serving: another port would not help
  }
  return false;
}

void LoopbackServer::Stop() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  port_ = 0;
}

std::vector<std::string> LoopbackServer::LogLines(const std::vector<std::string>& parts) const {
  std::vector<std::string> out;
  std::istringstream in(Log());
  std::string line;
  // A last line without its newline is still being written.
  while (std::getline(in, line) && !in.eof()) {
    bool all = true;
    for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
    if (all) out.push_back(line);
  }
  return out;
}

bool Tinyproxy::Installed() { return !findProgram("tinyproxy").empty(); }

Tinyproxy::Tinyproxy() {
  const std::string conf = dir_.File("tinyproxy.conf");
  Start(
      [&](int port) {
        // No LogFile: tinyproxy opens it after dropping root, and nobody
        // cannot enter the TempDir; without one it logs to the inherited
        // standard error. No ConnectPort: CONNECT to any port.
        std::string text = "Port " + std::to_string(port) +
                           "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 60\nMaxClients 32\nLogLevel Connect\n";
        if (::geteuid() == 0) {
          const Nobody n = nobody();
          text += "User " + n.user + "\nGroup " + n.group + "\n";
        }
        WriteFile(conf, text);
      },
      [&](int) { return std::vector<std::string>{findProgram("tinyproxy"), "-d", "-c", conf}; });
}

std::string Tinyproxy::Url() const { return "http://" + Address(); }

std::vector<std::string> Tinyproxy::Tunnels(int port) const {
  return LogLines({"): CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/"});
}

bool Danted::Installed() { return !findProgram("danted").empty(); }

Danted::Danted() {
  const bool root = ::geteuid() == 0;
  if (!root) {
    whyNoCredentials_ = "not root: danted cannot read the password database, so it takes clients without credentials";
  } else {
    // A fresh name and password per server: nothing to collide with, nothing
    // written down anywhere.
    const std::string user = "qzsockstest" + randomText(8, "0123456789abcdef");
    const std::string password =
        randomText(24, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
    const std::string log = dir_.File("useradd.log");
    if (run({findProgram("useradd"), "-M", "-s", "/usr/sbin/nologin", user}, "", log) != 0) {
      whyNoCredentials_ = "useradd failed: " + ReadFile(log);
    } else if (run({findProgram("chpasswd")}, user + ":" + password + "\n", log) != 0) {
      whyNoCredentials_ = "chpasswd failed: " + ReadFile(log);
      run({findProgram("userdel"), user}, "", log);
    } else {
      user_ = user;
      password_ = password;
    }
  }
  const std::string conf = dir_.File("danted.conf");
  Start(
      [&](int port) {
        std::string text = "logoutput: stderr\ninternal: 127.0.0.1 port = " + std::to_string(port) +
                           "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: " +
                           (WithCredentials() ? "username" : "none") + "\n";
        if (root) {
          // Checking passwords needs root; everything else runs as nobody.
          text += "user.privileged: root\nuser.unprivileged: " + nobody().user + "\n";
        }
        text +=
            "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  log: connect disconnect error\n}\n"
            "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n  command: connect\n"
            "  log: connect disconnect error\n}\n";
        WriteFile(conf, text);
      },
      // Its own pid file: the default is /var/run/danted.pid.
      [&](int) { return std::vector<std::string>{findProgram("danted"), "-f", conf, "-p", dir_.File("danted.pid")}; });
}

Danted::~Danted() {
  // The server first: the user goes once nothing can log in as it.
  Stop();
  if (!user_.empty()) run({findProgram("userdel"), user_}, "", dir_.File("useradd.log"));
}

std::string Danted::Url() const {
  return "socks5://" + (WithCredentials() ? user_ + ":" + password_ + "@" : std::string()) + Address();
}

std::vector<std::string> Danted::Tunnels(int port) const {
  const std::string dest = " 127.0.0.1." + std::to_string(port);
  std::vector<std::string> out;
  for (auto& line : LogLines({"tcp/connect [:"})) {
    if (line.size() >= dest.size() && line.compare(line.size() - dest.size(), dest.size(), dest) == 0) {
      out.push_back(std::move(line));
    }
  }
  return out;
}

}  // namespace qz::testing
