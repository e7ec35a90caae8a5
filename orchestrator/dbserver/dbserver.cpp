/*
 * Makes and checks the names, passwords and key files a database server for apps needs, and keeps
 * that server running under a supervisor. KeyIn reads a stored key or falls back to NewPassword
 * and WriteOwnFile. Supervised::Ensure prepares, starts a supervisor on its own thread and polls
 * until the server answers; Halt cancels that thread and waits for it. The two share running_,
 * stop_ and done_ under mu_, while the thread reports its end through a Done object.
 */
#include "dbserver/dbserver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "base/syserror.h"
#include "base/text.h"
#include "crypto/random.h"

namespace kuv::dbserver {

using base::Context;
using base::Errorf;
using base::Fail;
using base::Result;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The whole string must match: app_, a lower-case letter, then up to 47 more characters, so 52 at
// most. "app_shop_2" passes, "app_2shop" does not.
Result<> CheckName(const std::string& name) {
  static const std::regex rule("^app_[a-z][a-z0-9_]{0,47}$");
  if (!std::regex_match(name, rule)) return Fail(Errorf("dbserver: {} is not a name this makes", base::Quote(name)));
  return {};
}

// Purpose "copy" and tail "k3" give "app_copy__k3". Nothing is checked here; to pass CheckName the
// purpose must start with a lower-case letter and the two parts may total 46 characters, as the
// prefix and double underscore take the rest.
std::string SpareName(std::string_view purpose, std::string_view tail) {
  return fmt::format("app_{}__{}", purpose, tail);
}

Result<> CheckPassword(const std::string& password) {
  static const std::regex rule("^[0-9a-f]{32,128}$");
  if (!std::regex_match(password, rule)) return Fail("dbserver: a password is generated hex");
  return {};
}

Result<std::string> NewPassword() {
  // 24 bytes become 48 hex digits, inside the 32 to 128 that CheckPassword accepts.
  auto bytes = crypto::RandomBytes(24);
  if (!bytes) return Fail(Errorf("read random: {}", bytes.error()));
  return base::HexEncode(*bytes);
}

Result<> CopyByDump(Server& engine, const Context& ctx, const std::string& from, const std::string& into,
                    const std::string& account, const std::string& password) {
  // All three names are checked before the engine is touched, and a failed dump returns before
  // Restore, leaving the target as it was.
  for (const std::string* n : {&from, &into, &account})
    if (auto c = CheckName(*n); !c) return Fail(c.error());
  auto dump = engine.Dump(ctx, from);
  if (!dump) return Fail(dump.error());
  return engine.Restore(ctx, into, account, password, *dump);
}

namespace {

// For "  ab\n" b is 2 and e is 3, so two characters are kept. Input of only white space gives an
// empty string, which KeyIn treats as no key.
std::string Trimmed(const std::string& s) {
  const char* space = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(space);
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(space);
  return s.substr(b, e - b + 1);
}

Result<> WriteKey(const std::string& path, const std::string& key) {
  std::error_code ec;
  fs::path folder = fs::path(path).parent_path();
  // A bare file name has no parent folder to make. Otherwise the folder's mode is set even when it
  // already existed, since creation alone leaves it to the umask.
  if (!folder.empty()) {
    fs::create_directories(folder, ec);
    if (ec) return Fail(Errorf("make {}: {}", folder.string(), ec.message()));
    ::chmod(folder.c_str(), 0700);
  }
  return WriteOwnFile(path, key);
}
}  // namespace

Result<> WriteOwnFile(const std::string& path, std::string_view content) {
  // O_NOFOLLOW refuses a link as the last path component. The 0600 here counts only for a newly
  // created file, so the mode is set again on the descriptor for one that existed.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Errorf("write {}: {}", path, base::ErrnoText(errno)));
  ::fchmod(fd, 0600);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return Fail(Errorf("write {}: {}", path, base::ErrnoText(err)));
    }
    // A write may be short: if 4 of 10 bytes went out, the next round starts at offset 4.
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return Fail(Errorf("write {}: {}", path, base::ErrnoText(errno)));
  return {};
}

// Returns the stored key, or makes and stores one when the file is missing or blank. Failing to
// store it does not fail the call: the new key comes back with WriteError set, and the caller has
// to look at it.
Result<Key> KeyIn(const std::string& path) {
  // Never through a link: the folder may belong to the account a database
  // server runs as, which could plant one to a file of this server's.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // Only a missing file leads to a new key. Any other open error is returned, so an existing key
  // that can't be read is not replaced.
  if (fd < 0 && errno != ENOENT) return Fail(Errorf("read {}: {}", path, base::ErrnoText(errno)));
  if (fd >= 0) {
    std::string text;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        ::close(fd);
        return Fail(Errorf("read {}: {}", path, base::ErrnoText(err)));
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (std::string key = Trimmed(text); !key.empty()) return Key{key, std::nullopt};
  }
  auto key = NewPassword();
  if (!key) return Fail(key.error());
  Key made{*key, std::nullopt};
  if (auto w = WriteKey(path, *key); !w) made.WriteError = w.error();
  return made;
}

namespace {

class FolderFinder final : public Finder {
 public:
  explicit FolderFinder(std::string folder) : folder_(std::move(folder)) {}
  Result<std::string> Find(const std::string& name) const override {
    std::string path = folder_ + "/" + name;
    struct stat st {};
    // Refusing a slash keeps the lookup inside the folder. The regular-file test is needed because
    // directories can pass the execute check as well; stat follows links, so a link to a program
    // is accepted.
    if (name.empty() || name.find('/') != std::string::npos || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        ::access(path.c_str(), X_OK) != 0)
      return Fail(Errorf("exec: {}: executable file not found in {}", base::Quote(name), folder_));
    return path;
  }

 private:
  std::string folder_;
};

}  // namespace

std::shared_ptr<const Finder> ProgramsIn(std::string folder) {
  return std::make_shared<FolderFinder>(std::move(folder));
}

// ---------------------------------------------------------------------------
// Supervised

struct Supervised::Done {
  std::mutex mu;
  std::condition_variable cv;
  // Empty while the supervisor runs, then set once under mu.
  std::optional<Result<>> result;
  // Must be joined before the last reference to this object goes, as destroying a joinable thread
  // ends the process. Wait and Finish both do it.
  std::thread task;

  bool Arrived() {
    std::lock_guard lock(mu);
    return result.has_value();
  }
  Result<> Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return result.has_value(); });
    Result<> r = *result;
    lock.unlock();
    if (task.joinable()) task.join();
    return r;
  }
  // Waits for the end whose failure the task has already logged.
  void Finish() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return result.has_value(); });
    lock.unlock();
    if (task.joinable()) task.join();
  }
};

// Holds mu_ for the whole start, so a second caller waits and then finds the server running. If
// prepare fails, nothing has been started. Fields are set only after ready succeeds, so a failed
// start leaves the next call free to try again.
Result<> Supervised::Ensure(const Context& ctx, const std::function<Result<>(const Context&)>& prepare,
                            const std::function<supervise::Child()>& child,
                            const std::function<Result<>(const Context&)>& ready) {
  std::lock_guard lock(mu_);
  if (running_) {
    // running_ stays true when the supervisor ends by itself; only the stored result reveals that.
    // The old thread is then joined before a new one starts.
    if (!done_->Arrived()) return {};
    done_->Finish();
    running_ = false;
  }
  if (auto p = prepare(ctx); !p) return Fail(p.error());

  auto sup = std::make_shared<supervise::Supervisor>(log_, supervise::kDefaultIntensity);
  sup->Add(child());
  // The server must outlive the call that started it, so the caller's cancellation is cut off and
  // only cancel ends the supervisor.
  auto [sup_ctx, cancel] = base::WithCancel(base::WithoutCancel(ctx));
  auto done = std::make_shared<Done>();
  done->task = std::thread([sup, sup_ctx, done, log = log_, label = label_] {
    Result<> r = sup->Run(sup_ctx);
    // An end caused by our own cancellation is expected and not logged.
    if (!r && !(sup_ctx.Done() && base::Is(r.error(), *sup_ctx.Err())))
      log.Error().Str("server", label).Err(r.error()).Msg("the apps' database server stopped");
    {
      std::lock_guard l(done->mu);
      done->result = r;
    }
    done->cv.notify_all();
  });

  // Woken by the caller's cancellation as well as by the supervisor's end.
  auto wake = ctx.OnCancel([done] {
    // Taking the lock keeps the notification from falling between the waiter's test of ctx and its
    // going to sleep.
    std::lock_guard l(done->mu);
    done->cv.notify_all();
  });
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  for (;;) {
    auto answer = ready(ctx);
    if (answer) break;
    // Checked only after a failed try, so a server that answers late in its last try still counts
    // as started.
    if (std::chrono::steady_clock::now() >= deadline) {
      cancel();
      done->Finish();
      return Fail(Errorf("the {} for apps never answered: {}", label_, answer.error()));
    }
    std::unique_lock l(done->mu);
    // Pauses 200 ms between tries, but wakes at once when the supervisor ends or the caller gives
    // up.
    done->cv.wait_for(l, 200ms, [&] { return done->result.has_value() || ctx.Done(); });
    bool ended = done->result.has_value();
    l.unlock();
    // The supervisor is stopped and joined before returning, so a cancelled start leaves no server
    // behind. If it had already ended, that is reported instead.
    if (ctx.Done() && !ended) {
      cancel();
      done->Finish();
      return Fail(*ctx.Err());
    }
    if (ended) {
      cancel();
      // Wait, not Finish, because the result goes into the message; a clean end without an answer
      // is still a failure.
      Result<> r = done->Wait();
      if (!r) return Fail(Errorf("the {} for apps could not be started: {}", label_, r.error()));
      return Fail(Errorf("the {} for apps could not be started: it stopped before it answered", label_));
    }
  }
  stop_ = cancel;
  done_ = done;
  running_ = true;
  return {};
}

// Blocks until the supervisor has ended. The cancel must come first, since Finish waits for a
// result that a healthy server would not deliver. A repeated call does nothing, and Ensure can
// start the server again afterwards.
void Supervised::Halt() {
  std::lock_guard lock(mu_);
  if (!running_) return;
  stop_();
  done_->Finish();
  running_ = false;
}

}  // namespace kuv::dbserver
