// Runs a program as a child for tests that cross processes: its arguments,
// an environment of its own, captured output, signals and a time limit.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kuv::testproc {

struct Outcome {
  int status = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;   // the signal that ended it
  std::string out;  // standard output
  std::string err;  // standard error
  bool timed_out = false;
};

class Child {
 public:
  // Starts `argv[0]` with `env` as its whole environment (PATH and HOME are
  // added from this process when absent), standard input from /dev/null.
  // `gone` (1 or 2) names a standard stream whose reader has gone before the
  // program starts: its writes find a pipe nobody reads.
  Child(std::vector<std::string> argv, std::map<std::string, std::string> env, std::string cwd = "", int gone = 0);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int sig);
  // Waits until standard error holds `text` or the time passes.
  bool WaitForErr(const std::string& text, std::chrono::milliseconds limit);
  // What the program wrote to standard error so far.
  std::string Err();
  Outcome Wait(std::chrono::milliseconds limit);

 private:
  // Reads both streams from the start until they end or StopReading, so the
  // program never waits on a full pipe while the test is busy elsewhere
  // (a server logs every request it answers).
  void Read();
  void StopReading();
  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  int stop_fd_[2] = {-1, -1};
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable grew_;
  Outcome outcome_;     // out and err guarded by mu_
  bool ended_ = false;  // both streams ended; guarded by mu_
  bool done_ = false;
};

// Starts, waits and returns in one call; `cwd` empty keeps this process's.
Outcome Run(std::vector<std::string> argv, std::map<std::string, std::string> env,
            std::chrono::milliseconds limit = std::chrono::seconds(30), std::string cwd = "");

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// Copies this computer's MariaDB server into `dir` as the personal edition
// carries it (scripts/personal-bundle); false when there is none to copy.
bool MakePersonalBundle(const std::string& dir);

// Gives a personal edition whose state folder is `state` the npm packages
// of the app screens, from the cache scripts/install-deps fills at `cache`,
// so that its app builds fetch nothing; nothing when that cache is empty.
void SeedAppNpmCache(const std::string& state, const std::string& cache);

// The sentence of a test that cannot run without that MariaDB server.
inline constexpr const char* kNoPersonalBundle =
    "no MariaDB server on this machine: scripts/personal-bundle failed (scripts/install-deps installs "
    "mariadb-server)";

// A team server's settings on `dsn`, listening on loopback `port`, with
// test keys and no NATS.
inline std::map<std::string, std::string> TeamServerEnv(const std::string& dsn, int port) {
  const std::string keys(64, 'a');
  return {{"KUV_DB_DSN", dsn},
          {"KUV_HTTP_ADDR", "127.0.0.1:" + std::to_string(port)},
          {"KUV_ENCRYPTION_KEYS", "1:" + keys},
          {"KUV_SESSION_SECRET", keys},
          {"KUV_NATS_URL", "nats://127.0.0.1:1"},
          {"KUV_LOG_FORMAT", "json"}};
}

}  // namespace kuv::testproc
