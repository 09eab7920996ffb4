/*
 * Runs the openssl command-line server as a child process for tests and offers a plain loopback
 * socket to reach it. Starting one prepares a temporary folder with the certificate and key,
 * launches s_server on a port the system picks, and reads that port back from the server's log.
 * The log file is the way back from the child, polled during start and readable later through
 * log(), while type() writes to its standard input. The server object owns the folder, the pipe
 * and the process, and its destructor stops the child.
 */
#include "tests/tls/openssl_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace zelmio::tests {

namespace {

using Clock = std::chrono::steady_clock;

// Starts `argv` with standard input from `stdin_fd` (or /dev/null) and both
// outputs appended to `log_path`, in `cwd` when one is given.
pid_t spawn(const std::vector<std::string>& argv, int stdin_fd, const std::string& log_path,
            const std::string& cwd = {}) {
  // The parent returns at once with the child's pid, or -1 when fork failed. The child never
  // returns from this function: it either becomes the program or leaves with 127.
  pid_t pid = fork();
  if (pid != 0) return pid;
  // _exit rather than exit, so that the child doesn't run the test process's exit handlers or
  // flush its copied output buffers.
  if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
  int in = stdin_fd >= 0 ? stdin_fd : open("/dev/null", O_RDONLY);
  // Appending lets several commands share one log, as the two certificate steps do with
  // keygen.log.
  int out = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (in < 0 || out < 0) _exit(127);
  dup2(in, 0);
  dup2(out, 1);
  dup2(out, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Returns only when the program could not be started.
  execvp(args[0], args.data());
  _exit(127);
}

// The exit status, or -1 when it did not end in time (it is then killed).
int wait_for(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (true) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    // Death by a signal also counts as -1, so a caller comparing with 0 sees it as failure.
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0) return -1;
    if (Clock::now() >= deadline) {
      kill(pid, SIGKILL);
      // Collects the killed child, which would otherwise stay as a zombie.
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A file that doesn't exist reads as empty, so the log can be polled before the child has created
// it.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A self-signed certificate for localhost with a key of the given kind.
bool make_self_signed(const std::string& kind, const std::string& base, const std::string& key,
                      const std::string& cert, std::string* error) {
  std::vector<std::string> req{"openssl", "req", "-x509", "-newkey"};
  if (kind == "rsa") {
    req.insert(req.end(), {"rsa:2048"});
  } else if (kind == "ed25519") {
    req.insert(req.end(), {"ed25519"});
  } else {
    // Any kind other than rsa and ed25519 gets a P-256 key.
    req.insert(req.end(), {"ec", "-pkeyopt", "ec_paramgen_curve:P-256"});
  }
  // -nodes leaves the key unencrypted: there is no one to type a passphrase. The subjectAltName is
  // there because modern clients match the host name against it and not the common name.
  req.insert(req.end(), {"-nodes", "-days", "1", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                         "-keyout", key, "-out", cert});
  pid_t keygen = spawn(req, -1, base + "/keygen.log");
  if (keygen < 0 || wait_for(keygen, std::chrono::seconds(20)) != 0) {
    *error = "openssl req failed: " + read_file(base + "/keygen.log");
    return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<OpensslServer> OpensslServer::start(const Options& options, std::string* error) {
  return start(options, {}, {}, error);
}

std::unique_ptr<OpensslServer> OpensslServer::start_with_cert(const std::string& cert_file, const std::string& key_file,
                                                              const std::vector<std::string>& extra_args,
                                                              std::string* error) {
  // The "ec" has no effect when cert_file is given, since no key is then generated.
  return start(Options{"ec", extra_args, false}, cert_file, key_file, error);
}

std::unique_ptr<OpensslServer> OpensslServer::start(const Options& options, const std::string& cert_file,
                                                    const std::string& key_file, std::string* error) {
  const auto& extra_args = options.args;
  // Made before the steps that can fail, so that an early return releases whatever the object
  // holds by then.
  std::unique_ptr<OpensslServer> server(new OpensslServer());
  server->temp_ = std::make_unique<zelmio::testing::TempDir>("zelmio-tls");
  if (!server->temp_->ok()) {
    *error = "no temporary folder";
    return nullptr;
  }
  const std::string base = server->temp_->path().string();
  server->dir_ = base;
  const std::string log = base + "/server.log";

  std::string key = base + "/key.pem", cert = base + "/cert.pem";
  if (!cert_file.empty()) {
    cert = cert_file;
    key = key_file;
  } else if (!make_self_signed(options.key, base, key, cert, error)) {
    return nullptr;
  }
  // Done for given and generated certificates alike, since cert_der() reads this copy.
  pid_t to_der = spawn({"openssl", "x509", "-in", cert, "-outform", "DER", "-out", base + "/cert.der"}, -1,
                       base + "/keygen.log");
  if (to_der < 0 || wait_for(to_der, std::chrono::seconds(20)) != 0) {
    *error = "openssl x509 failed: " + read_file(base + "/keygen.log");
    return nullptr;
  }

  // s_server ends when its standard input ends, so it gets a pipe we hold.
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) {
    *error = "no pipe";
    return nullptr;
  }
  // Line-buffered, so that what the server prints can be waited for.
  std::vector<std::string> argv{"env"};
  // These go right after env as NAME=value entries; the first word without an equals sign is taken
  // as the command.
  argv.insert(argv.end(), options.env.begin(), options.env.end());
  // Port 0 lets the system choose a free port, so tests running side by side don't collide.
  argv.insert(argv.end(), {"stdbuf", "-oL", "openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert, "-key", key});
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  if (options.keylog) argv.insert(argv.end(), {"-keylogfile", base + "/keys.log"});
  // In its folder, so that -WWW serves the files placed there.
  server->pid_ = spawn(argv, pipe_fds[0], log, base);
  close(pipe_fds[0]);
  // Stored before the pid is checked, so that the destructor closes it even when fork failed.
  server->stdin_fd_ = pipe_fds[1];
  if (server->pid_ < 0) {
    *error = "fork failed";
    return nullptr;
  }

  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    std::istringstream lines(read_file(log));
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind("ACCEPT 127.0.0.1:", 0) == 0) {
        server->port_ = static_cast<std::uint16_t>(std::atoi(line.c_str() + 17));
        return server;
      }
    }
    int status = 0;
    if (waitpid(server->pid_, &status, WNOHANG) == server->pid_) {
      // waitpid has already collected the child. Clearing the pid keeps the destructor from
      // signalling an unrelated process that got the same number.
      server->pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  *error = "s_server did not start: " + read_file(log);
  return nullptr;
}

OpensslServer::~OpensslServer() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (pid_ > 0) {
    // Asks politely first; wait_for kills the child if it is still there after five seconds.
    // Members are destroyed after this body, so temp_ outlasts the wait.
    kill(pid_, SIGTERM);
    wait_for(pid_, std::chrono::seconds(5));
  }
}

std::string OpensslServer::log() const { return read_file(dir_ + "/server.log"); }

base::Bytes OpensslServer::cert_der() const {
  std::string text = read_file(dir_ + "/cert.der");
  return base::Bytes(text.begin(), text.end());
}

bool OpensslServer::type(const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    // A write may take only part of the text, so the loop goes on from where it stopped.
    ssize_t n = write(stdin_fd_, p, left);
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

std::unique_ptr<LoopbackConnection> LoopbackConnection::connect(std::uint16_t port, std::string* error) {
  // Close-on-exec keeps servers spawned later from inheriting this socket and holding the
  // connection open.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = "no socket";
    return nullptr;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    *error = "connect failed";
    return nullptr;
  }
  return std::unique_ptr<LoopbackConnection>(new LoopbackConnection(fd));
}

LoopbackConnection::~LoopbackConnection() { close(fd_); }

bool LoopbackConnection::send_all(base::ByteView data) {
  while (!data.empty()) {
    // With MSG_NOSIGNAL a closed peer gives an error here instead of a SIGPIPE that would end the
    // test process.
    ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

bool LoopbackConnection::read_exact(std::size_t n, base::Bytes& out, int timeout_ms) {
  // One deadline for the whole read, so a peer that trickles bytes can't extend it. On failure
  // `out` keeps what had arrived.
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  out.clear();
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    std::uint8_t buf[4096];
    // Never asks for more than is still missing, so later bytes stay in the socket for the next
    // call. For n = 5000 the first read takes at most 4096, and after a full one the next at most
    // 904.
    ssize_t got = recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) return false;
    out.insert(out.end(), buf, buf + got);
  }
  return true;
}

}  // namespace zelmio::tests
