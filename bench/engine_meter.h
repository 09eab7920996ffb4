#pragma once
// What the engine's own threads cost, apart from the benchmark's clients and
// servers that run in the same process: CPU time of the runtime's threads
// (named "zelmio-*"), their system calls counted by strace attached to
// exactly those threads, and the process's resident memory.

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/blocking_sockets.h"

namespace zelmio::bench {

// Thread ids of the engine runtime's threads (event loops and blocking pool).
inline std::vector<int> engine_tids() {
  std::vector<int> tids;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return tids;
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("zelmio-", 0) == 0) tids.push_back(std::atoi(e->d_name));
  }
  ::closedir(d);
  return tids;
}

// CPU seconds the engine's live threads have used so far (the scheduler's
// nanosecond count where the kernel keeps it, clock ticks otherwise).
inline double engine_cpu_seconds() {
  double total = 0;
  for (int tid : engine_tids()) {
    std::string base = "/proc/self/task/" + std::to_string(tid);
    std::ifstream sched(base + "/schedstat");
    unsigned long long ns = 0;
    if (sched >> ns) {
      total += static_cast<double>(ns) / 1e9;
      continue;
    }
    std::ifstream stat(base + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    total += static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return total;
}

// A listener on 127.0.0.1 at a port the kernel picks.
inline testing::Sock listen_local(int backlog) {
  testing::Sock s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(s.get(), backlog);
  return s;
}

inline long rss_kib() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (f) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Counts the system calls of the engine's threads while it lives: strace -c
// attached to each of them. calls() stops strace and reads its total; -1
// when strace could not run or attach.
class SyscallCounter {
 public:
  SyscallCounter() {
    out_ = "/tmp/zelmio-bench-strace-" + std::to_string(::getpid()) + ".txt";
    std::vector<std::string> argv{"strace", "-c", "-q", "-o", out_};
    for (int tid : engine_tids()) {
      argv.push_back("-p");
      argv.push_back(std::to_string(tid));
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    // strace attaches within a moment; counting starts after that.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ~SyscallCounter() { (void)calls(); }
  SyscallCounter(const SyscallCounter&) = delete;
  SyscallCounter& operator=(const SyscallCounter&) = delete;

  long calls() {
    if (pid_ > 0) {
      ::kill(pid_, SIGINT);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      total_ = read_total();
      // ZELMIO_STRACE_TABLE=1 shows which calls they were.
      if (const char* show = std::getenv("ZELMIO_STRACE_TABLE"); show && *show == '1') {
        std::ifstream in(out_);
        std::cerr << in.rdbuf();
      }
      std::remove(out_.c_str());
    }
    return total_;
  }

 private:
  // The "total" line of strace's summary: % time, seconds, usecs/call, calls,
  // [errors,] "total".
  long read_total() const {
    std::ifstream in(out_);
    std::string line;
    long total = -1;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::vector<std::string> w;
      for (std::string x; words >> x;) w.push_back(x);
      if (w.size() >= 5 && w.back() == "total") total = std::atol(w[3].c_str());
    }
    return total;
  }

  std::string out_;
  pid_t pid_ = -1;
  long total_ = -1;
};

}  // namespace zelmio::bench
