/*
 * Runs commands on a server over SSH and keeps them reachable between calls. Handle derives a key
 * from the owner and the settings, and Dispatch turns the arguments into one action: stop,
 * disconnect, answer a sign-in question, type input, start a command or read more. A started
 * command is an Interactive held in Sessions under that key. Its reader fills a capped buffer on
 * the connection's strand while calls empty it through Collect and Report, with a mutex between
 * them. Whoever takes a command out of Sessions must then close it, which gives back its channel
 * and lease.
 */
#include "sshtool/calls.h"

#include <condition_variable>

#include <fmt/format.h>

#include "base/text.h"
#include "cmdpolicy/policy.h"
#include "tool/result.h"

namespace kuv::sshtool {

using base::Json;

namespace {

// Bounds one sleep in Collect. New output does not signal the condition variable, and neither does
// a context that ends, so this is about how late either is noticed.
constexpr auto kCollectEvery = std::chrono::milliseconds(40);
constexpr auto kCallsReapEvery = std::chrono::seconds(60);
// Counted from the last time output was taken, while kLongest counts from the start however busy
// the command is. Both are tested only when the reaper ticks, so a command can outlast them by
// about kCallsReapEvery.
constexpr auto kUntouched = std::chrono::minutes(10);
constexpr auto kLongest = std::chrono::hours(1);

constexpr const char* kStillRunning =
    "Still running after the wait. If it is asking something, send input with the answer. If it just needs longer, "
    "call again with a bigger wait and nothing else, which collects what it prints in the meantime. If you are done "
    "with it, send stop. Do not call repeatedly to check: wait for it instead.";

// Keeps the part before the first ": ", so "connect failed: timed out" becomes "connect failed". A
// message that begins with ": " is left whole, since cutting it would leave nothing.
std::string ShortReason(const base::Error& e) {
  const std::string& t = e.Message();
  auto at = t.find(": ");
  if (at != std::string::npos && at > 0) return t.substr(0, at);
  return t;
}

// Keeps the newest kOutputCap bytes. `dropped` is only ever set, not cleared, so a loss noted
// earlier by the caller survives.
std::string KeepLast(std::string s, bool& dropped) {
  if (s.size() > kOutputCap) {
    s.erase(0, s.size() - kOutputCap);
    dropped = true;
  }
  return s;
}

}  // namespace

// Removes carriage returns and terminal escape sequences, so that "\x1b[31mred\r\n" comes out as
// "red\n". An ESC that is the very last byte is kept, as there is nothing after it to tell what it
// opens.
std::string Clean(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') continue;
    if (c != '\x1b' || i + 1 >= text.size()) {
      out += c;
      continue;
    }
    char next = text[i + 1];
    if (next == ']') {
      // An operating-system command (a window title, say) runs to BEL or
      // to ESC \, whatever bytes it holds in between.
      size_t j = i + 2;
      while (j < text.size() && text[j] != '\x07' &&
             !(text[j] == '\x1b' && j + 1 < text.size() && text[j + 1] == '\\')) {
        ++j;
      }
      // Leaves `i` on the last byte of the terminator, the BEL or the backslash, and the loop's
      // own step moves past it. A command that is never terminated swallows the rest of the text.
      i = j < text.size() && text[j] == '\x1b' ? j + 1 : j;
      continue;
    }
    if (next == '[') {
      // Parameter bytes lie below 64 and the final byte between 64 and 126: in ESC [ 3 1 m the
      // scan passes "31" and stops at "m".
      size_t j = i + 2;
      while (j < text.size() && !(text[j] >= 64 && text[j] <= 126)) ++j;
      i = j;  // the final byte, or the end
      continue;
    }
    // Any other escape is taken to be two bytes long, ESC and the one after it.
    ++i;
  }
  return out;
}

// ---- One running command ----------------------------------------------------------

class Interactive : public std::enable_shared_from_this<Interactive> {
 public:
  std::string Key;
  std::string Owner;
  std::string Command;
  base::SteadyTime Started = std::chrono::steady_clock::now();

  // `conn_` is declared before `lease_` and so is initialised first, while `lease` still holds its
  // pointer. Swapping the two members would call Client() on a moved-from pointer.
  Interactive(std::shared_ptr<Lease> lease, ssh_channel ch)
      : conn_(lease->Client()), lease_(std::move(lease)), ch_(ch) {}
  ~Interactive() { Close(); }

  // Reads on the connection's strand until the command ends.
  void Begin() {
    // The reader holds only a weak pointer, so it does not keep the command alive. Begin needs the
    // object to be owned by a shared_ptr already and therefore cannot be called from the
    // constructor.
    std::weak_ptr<Interactive> weak = shared_from_this();
    reader_ = conn_->AddReader([weak] {
      auto self = weak.lock();
      return self && self->Read();
    });
    conn_->Kick();
  }

  struct Taken {
    std::string Text;
    bool Dropped = false;
  };
  // Hands over the buffer and the loss flag and resets both, so the same output is not given out
  // twice. Taking also counts as use and puts off the idle limit in Reap.
  Taken Take() {
    std::lock_guard lock(mu_);
    Taken t{Clean(output_), dropped_};
    output_.clear();
    dropped_ = false;
    last_used_ = std::chrono::steady_clock::now();
    return t;
  }

  struct State {
    bool Done = false;
    int Exit = 0;
  };
  State Now() {
    std::lock_guard lock(mu_);
    return {done_, exit_};
  }

  base::SteadyTime LastUsed() {
    std::lock_guard lock(mu_);
    return last_used_;
  }

  // Collects for `wait`, or until the command ends or the context does.
  Taken Collect(const base::Context& ctx, base::Duration wait) {
    auto until = std::chrono::steady_clock::now() + wait;
    std::string all;
    bool dropped = false;
    // The first pass does not sleep, so a wait of zero still returns what has already arrived.
    for (bool first = true;; first = false) {
      if (!first) {
        conn_->Kick();
        std::unique_lock lock(mu_);
        auto next = std::min(until, std::chrono::steady_clock::now() + kCollectEvery);
        cv_.wait_until(lock, next, [&] { return done_ || ctx.Done(); });
      }
      // The end is looked at before the buffer is taken. Read stores the last output before it
      // sets `done_`, so once `ended` is true this Take gets everything that is left. The other
      // way round, output arriving between the two steps would be lost.
      bool ended = Now().Done;
      auto t = Take();
      all += t.Text;
      dropped = dropped || t.Dropped;
      // Each Take is within the cap, but several of them together may not be.
      all = KeepLast(std::move(all), dropped);
      if (ended || ctx.Done() || std::chrono::steady_clock::now() >= until) break;
    }
    return {std::move(all), dropped};
  }

  // Adds the line break a program reading lines waits for, unless the text already ends in one.
  base::Result<void> Write(const base::Context& ctx, std::string text) {
    if (!text.ends_with("\n")) text += "\n";
    auto conn = conn_;
    size_t sent = 0;
    bool failed = false;
    // The function is tried again until it returns true, so progress is kept in `sent`: if 4 of 10
    // bytes are accepted, the next try starts at byte 4. SSH_AGAIN is negative and adds nothing.
    bool done = conn->Await(ctx, [&] {
      if (conn->Closed() || Now().Done) {
        failed = true;
        return true;
      }
      int n = ssh_channel_write(ch_, text.data() + sent, static_cast<uint32_t>(text.size() - sent));
      if (n == SSH_ERROR) {
        failed = true;
        return true;
      }
      if (n > 0) sent += static_cast<size_t>(n);
      return sent >= text.size();
    });
    if (!done) return base::Fail(*ctx.Err());
    if (failed) return base::Fail("the connection to the program was lost");
    conn->Kick();
    return {};
  }

  // Does its work once, however often it is called, including from the destructor. The lease and
  // the channel are moved out under the lock, and the rest runs without it.
  void Close() {
    std::shared_ptr<Lease> lease;
    ssh_channel ch;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      lease = std::move(lease_);
      ch = std::exchange(ch_, nullptr);
    }
    if (!lease) return;
    auto conn = conn_;
    conn->RemoveReader(reader_);
    // The channel is freed on the strand, where Read uses it, and the lease is released only after
    // that. The function captures no `this`, because the destructor may be what called Close and
    // the object may be gone when it runs. A closed connection's channel is not touched.
    conn->Post([conn, ch, lease] {
      if (ch != nullptr && !conn->Closed()) ssh_channel_free(ch);
      lease->Release();
    });
  }

 private:
  // On the strand; false once the command has ended.
  bool Read() {
    ssh_channel ch;
    {
      std::lock_guard lock(mu_);
      // After Close `ch_` is null, so nothing may be read from here on.
      if (closed_ || done_) return false;
      ch = ch_;
    }
    bool gone = conn_->Closed();
    bool failed = !gone && !Drain(ch);
    int status = -1;
    if (!gone && !failed) {
      if (ssh_channel_is_eof(ch) == 0 && ssh_channel_is_closed(ch) == 0) return true;
      // The exit status may follow the end of the output.
      status = ssh_channel_get_exit_status(ch);
      if (status == -1 && ssh_channel_is_closed(ch) == 0) return true;
      // Picks up what arrived between the first drain and the exit status. It has to come before
      // `done_` is set, because Collect takes that flag to mean the buffer is complete.
      Drain(ch);
    }
    {
      std::lock_guard lock(mu_);
      done_ = true;
      exit_ = status < 0 ? 0 : status;
    }
    // Wakes a waiting Collect at once instead of at the end of its sleep.
    cv_.notify_all();
    return false;
  }

  // Takes what has arrived on both streams; false when the channel failed.
  bool Drain(ssh_channel ch) {
    char buf[4096];
    // Both streams go into the same buffer, standard output first. What a command wrote to the two
    // in turn can therefore appear in another order.
    for (int is_stderr = 0; is_stderr < 2; ++is_stderr) {
      for (;;) {
        int n = ssh_channel_read_nonblocking(ch, buf, sizeof buf, is_stderr);
        if (n > 0) {
          Append(std::string_view(buf, static_cast<size_t>(n)));
          continue;
        }
        // SSH_AGAIN and SSH_EOF are negative as well, but only mean that this stream has nothing
        // to give now.
        if (n < 0 && n != SSH_AGAIN && n != SSH_EOF) return false;
        break;
      }
    }
    return true;
  }

  // Bounds the memory of a command nobody is reading: past the cap the oldest bytes go, and the
  // flag tells the next Take that something is missing.
  void Append(std::string_view bytes) {
    std::lock_guard lock(mu_);
    output_.append(bytes);
    if (output_.size() > kOutputCap) {
      output_.erase(0, output_.size() - kOutputCap);
      dropped_ = true;
    }
  }

  const std::shared_ptr<Conn> conn_;
  std::shared_ptr<Lease> lease_;
  ssh_channel ch_;
  uint64_t reader_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;
  bool dropped_ = false;
  base::SteadyTime last_used_ = std::chrono::steady_clock::now();
  bool done_ = false;
  int exit_ = 0;
  bool closed_ = false;
};

// ---- The running commands ---------------------------------------------------------

void Sessions::Add(const std::shared_ptr<Interactive>& i) {
  std::lock_guard lock(mu_);
  // After Close nothing is registered any more. Such a command lives only as long as its caller's
  // pointer, and its destructor closes it.
  if (closed_) return;
  open_[i->Key] = i;
  // The ticker is made with the first command, so a Sessions that never runs anything has none.
  if (!reaper_) {
    reaper_ = std::make_unique<base::Ticker>(kCallsReapEvery, [this] {
      Reap(std::chrono::steady_clock::now(), kUntouched, kLongest);
      return true;
    });
  }
}

std::shared_ptr<Interactive> Sessions::Get(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = open_.find(key);
  return it == open_.end() ? nullptr : it->second;
}

void Sessions::Remove(const std::string& key) {
  std::lock_guard lock(mu_);
  open_.erase(key);
}

void Sessions::Reap(base::SteadyTime now, base::Duration idle, base::Duration longest) {
  std::vector<std::shared_ptr<Interactive>> gone;
  {
    std::lock_guard lock(mu_);
    for (auto it = open_.begin(); it != open_.end();) {
      // LastUsed takes the command's own mutex while `mu_` is held. The order is thus Sessions
      // first, then Interactive, and code holding a command's mutex must not call into Sessions.
      if (now - it->second->LastUsed() >= idle || now - it->second->Started >= longest) {
        gone.push_back(it->second);
        it = open_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Closing happens after `mu_` is released, so that calls for other commands do not wait for it.
  for (auto& i : gone) i->Close();
}

void Sessions::Close() {
  std::map<std::string, std::shared_ptr<Interactive>> open;
  std::unique_ptr<base::Ticker> reaper;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    open.swap(open_);
    reaper.swap(reaper_);
  }
  // The ticker's callback takes `mu_` in Reap. Destroying the ticker under that lock could
  // deadlock if it has to wait for a callback in progress, so it was swapped out first.
  reaper.reset();
  for (auto& [k, i] : open) i->Close();
}

// ---- A call -----------------------------------------------------------------------

namespace {

// The state of a single call. `h` and `ctx` are references, so it must not outlive Handle, which
// keeps it on its stack.
struct Call {
  const Handler& h;
  const base::Context& ctx;
  Config cfg;
  std::string key;

  std::shared_ptr<Interactive> Registered() { return h.Running->Get(key); }

  base::Result<tool::Result> Asked(const NeedsCode& q, std::string_view said) {
    auto left = std::chrono::duration_cast<std::chrono::seconds>(q.Expires - std::chrono::steady_clock::now()).count();
    // The question may have expired on the way here; the message then says 0 seconds and not a
    // negative number.
    if (left < 0) left = 0;
    std::string message = fmt::format("The server is holding the sign-in open and asks: {}. ", Quoted(q.Question()));
    if (q.PasswordSaved) {
      message +=
          "If that is asking for the account's password, make this same call again with the same command and "
          "use_password set to true: the tool answers with the password saved in its settings, which you never see, "
          "so never ask the person for it. Otherwise it wants something only the person has, usually a verification "
          "code: ask them for it, then make this same call again with the same command and input set to exactly "
          "what they tell you. ";
    } else {
      message +=
          "Ask the person for it, then make this same call again with the same command and input set to exactly "
          "what they tell you. The saved password, if this tool has one, is not available for this question: if the "
          "server is asking for the account password again, the saved one was not accepted, so say so rather than "
          "asking the person to type it. ";
    }
    message += fmt::format(
        "Never guess an answer or make one up. The server may ask more than one question, one after another, in any "
        "order: answer each the same way. If nobody answers within {} seconds the server gives up, and making the "
        "call again simply asks afresh.",
        left);
    std::string prompt(base::TrimSpace(q.Prompt));
    std::string asking = prompt.empty() ? "The server asks something without saying what."
                                        : fmt::format("The server asks: {}.", Quoted(prompt));
    Json j = Json::object();
    // The command has not run, so the body says so, although the result goes out through
    // tool::Success. `verification_required` marks this as a step to answer and not a failure.
    j["success"] = false;
    j["verification_required"] = true;
    j["question"] = q.Question();
    base::PutOmitEmpty(j, "instruction", q.Instruction);
    j["password_saved"] = q.PasswordSaved;
    j["expires_in_seconds"] = left;
    j["message"] = message;
    j["status"] = said.empty() ? "Signing in. " + asking : fmt::format("{} {}", said, asking);
    return tool::Success(j);
  }

  base::Result<tool::Result> StoredPasswordProblem(const base::Error& e) {
    return tool::Failed(e.Message() +
                        ". The password stored in this tool's settings needs correcting, or Test connection run "
                        "again; do not ask the person for it.");
  }

  // Turns a failure of Open into a result. A pending question is looked for first because it is no
  // failure. Busy, restart and timeout cases are transient, as the same call can work later; what
  // is not recognised is reported with its shortened reason.
  base::Result<tool::Result> ConnectionProblem(const base::Error& e) {
    if (auto q = AsNeedsCode(e)) return Asked(*q, "");
    if (base::Is(e, ErrBeingSignedIn)) {
      return tool::Transient(
          "somebody else is signing in to this server right now. Wait a few seconds and make the same call again.");
    }
    if (base::Is(e, ErrNoStoredPassword) || base::Is(e, ErrPasswordAgain)) return StoredPasswordProblem(e);
    if (base::Is(e, ErrNoSlot)) {
      return tool::Transient(
          fmt::format("this server runs at most {} operations at once and all of them are busy. "
                      "Wait a few seconds and make the same call again.",
                      cfg.Limits.MaxChannels));
    }
    if (base::Is(e, ErrShuttingDown)) {
      return tool::Transient("the gateway is restarting, so nothing was run. Make the same call again shortly.");
    }
    if (base::Is(e, base::ErrCanceled) || base::Is(e, base::ErrDeadlineExceeded)) {
      return tool::Transient("the server did not answer in time, so nothing was run.");
    }
    return tool::Failed("the server could not be reached: " + ShortReason(e));
  }

  // The counterpart for a failed answer: BadArguments when the answer fits no open question or
  // there is no password to give, Failed when the answers were refused, and Transient when the
  // sign-in it belonged to is gone.
  base::Result<tool::Result> VerificationProblem(const base::Error& e) {
    if (base::Is(e, ErrNoQuestion)) {
      return tool::BadArguments(
          "nothing on this server is waiting for an answer: no command is running, and the server is not asking "
          "anything at sign-in. Send the command you want to run.");
    }
    if (base::Is(e, ErrNoSavedPassword)) {
      return tool::BadArguments(
          "there is no saved password to answer this question with: the tool has none, or it was already given in "
          "this sign-in, or the server took it before asking. Ask the person for what the server is asking, and "
          "send it as input; if it is the account password, say the saved one was not accepted rather than asking "
          "for it.");
    }
    if (base::Is(e, ErrNoStoredPassword) || base::Is(e, ErrPasswordAgain)) return StoredPasswordProblem(e);
    if (base::Is(e, ErrAnswersRefused)) {
      return tool::Failed(e.Message() +
                          ". Send the command again on its own: the server asks afresh, and the person can give a "
                          "new code.");
    }
    if (base::Is(e, ErrAbandoned)) {
      return tool::Transient(
          "that sign-in was abandoned by a disconnect. Send the command again on its own to sign in afresh.");
    }
    if (base::Is(e, ErrNotStartedHere) || base::Is(e, ErrTooLate)) {
      return tool::Transient(
          "that answer came too late, or was for a question somebody else was asked, so the server stopped waiting "
          "for it. Send the command again on its own: if the server asks for a code, the person can read out a "
          "fresh one.");
    }
    return tool::Failed("the sign-in could not be completed: " + ShortReason(e));
  }

  // Takes a lease, opens a session channel on it, asks for a terminal and starts the command.
  // Until the Interactive exists, a failure has to release the lease by hand; from then on its
  // Close gives back both lease and channel.
  base::Result<std::shared_ptr<Interactive>> Open(const std::string& command) {
    auto lease = h.Connections->Acquire(ctx, h.Owner, cfg);
    if (!lease) return base::Fail(lease.error());
    auto ch = (*lease)->Session(ctx, h.Owner);
    if (!ch) {
      (*lease)->Release();
      return base::Fail(ch.error());
    }
    auto conn = (*lease)->Client();
    // This limit covers only the terminal and exec requests. Acquire and Session above run under
    // the caller's own context.
    auto [sctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(cfg.Limits.ConnectSeconds));
    bool pty_done = false;
    int exec_rc = SSH_AGAIN;
    ssh_channel channel = *ch;
    // The account's login shell reads what is sent, so the line goes to Bash,
    // the shell the policy reads, with an environment fixed here.
    const std::string wrapped = cmdpolicy::UnderBash(command);
    // Runs again for as long as it returns false. `pty_done` keeps a terminal request that was
    // already answered from being sent a second time while the exec request is still being tried.
    bool started = conn->Await(sctx, [&] {
      if (conn->Closed()) {
        exec_rc = SSH_ERROR;
        return true;
      }
      if (!pty_done) {
        int rc = ssh_channel_request_pty_size(channel, "dumb", 160, 48);
        if (rc == SSH_AGAIN) return false;
        pty_done = true;  // a refused terminal is no error
      }
      exec_rc = ssh_channel_request_exec(channel, wrapped.c_str());
      return exec_rc != SSH_AGAIN;
    });
    cancel();
    auto interactive = std::make_shared<Interactive>(*lease, channel);
    if (!started || exec_rc != SSH_OK) {
      interactive->Close();
      if (!started) return base::Fail("the server did not answer when asked to start the program");
      return base::Fail(base::Errorf("the program could not be started: {}", base::Error("the server refused it")));
    }
    // Add files the command under its Key, so the key must be set before the command is returned.
    // Begin comes last, when the fields are complete.
    interactive->Key = key;
    interactive->Owner = h.Owner;
    interactive->Command = command;
    interactive->Begin();
    return interactive;
  }

  // Collects output and decides what becomes of the command: closed if the turn was stopped,
  // closed and reported with its exit code if it ended, otherwise left registered for the next
  // call.
  base::Result<tool::Result> Report(const std::shared_ptr<Interactive>& i, base::Duration wait,
                                    std::string_view status) {
    auto got = i->Collect(ctx, wait);
    auto state = i->Now();
    if (!state.Done && ctx.Done()) {
      h.Running->Remove(key);
      // Output may have arrived since Collect last took some. It is added, and the sum is cut to
      // the cap again.
      auto rest = i->Take();
      i->Close();
      bool dropped = got.Dropped || rest.Dropped;
      std::string out = KeepLast(got.Text + rest.Text, dropped);
      Json j = Json::object();
      j["success"] = false;
      j["error"] = "this turn was stopped while the command was running, so the command was ended before it finished";
      j["output"] = out;
      if (dropped) j["output_dropped"] = true;
      return tool::Result{.Content = j.dump(), .Err = std::string(tool::kFailed)};
    }
    if (state.Done) {
      // Until it is removed, a finished command still counts as running, and Run would refuse the
      // next one.
      h.Running->Remove(key);
      i->Close();
    }
    Json j = Json::object();
    j["success"] = true;
    j["output"] = got.Text;
    j["running"] = !state.Done;
    if (!state.Done) j["running_command"] = i->Command;
    if (state.Done) j["exit_code"] = state.Exit;
    if (got.Dropped) j["output_dropped"] = true;
    if (!state.Done) j["note"] = kStillRunning;
    base::PutOmitEmpty(j, "status", std::string(status));
    return tool::Success(j);
  }

  // The policy is asked before anything is opened, and also when a sign-in answer leads here, so
  // both ways of starting a command pass the same check.
  base::Result<tool::Result> Run(const std::string& command, base::Duration wait, std::string_view status) {
    if (auto refusal = cfg.Policy.Check(command); !refusal.empty()) return tool::Blocked(refusal);
    if (auto running = Registered()) {
      return tool::BadArguments(fmt::format(
          "{} has not finished on this server, and only one thing runs at a time. Answer it with input, call again "
          "with nothing to read more of it, or end it with stop. Then run this.",
          Quoted(running->Command)));
    }
    auto opened = Open(command);
    if (!opened) return ConnectionProblem(opened.error());
    // Registered before the wait, so that another call can find the command, to stop it or answer
    // it, while Report is still collecting.
    h.Running->Add(*opened);
    return Report(*opened, wait, status);
  }

  base::Result<tool::Result> AnswerSignIn(const std::string& command, const std::string& text, bool use_password,
                                          base::Duration wait) {
    std::string said = use_password ? "Answered with the stored password." : "Answered.";
    auto answered = h.Connections->Answer(h.Owner, text, use_password, false, cfg);
    if (!answered) {
      // The server may follow one answer with another question. `said` then tells the reader that
      // the earlier answer was sent.
      if (auto q = AsNeedsCode(answered.error())) return Asked(*q, said);
      return VerificationProblem(answered.error());
    }
    if (base::TrimSpace(command).empty()) {
      return tool::BadArguments(
          "the sign-in was completed, but this call asked for nothing. Send the command you were trying to run.");
    }
    return Run(command, wait, said + " Signed in.");
  }

  // The first action that applies wins, in this order: stop, disconnect, use_password, input, a
  // new command, and reading more when nothing else was asked.
  base::Result<tool::Result> Dispatch(const tool::Call& call) {
    auto args = ReadCallArgs(call.Args);
    if (!args) return tool::BadArguments("the arguments could not be read");
    if (auto refusal = ValidateCall(*args)) return tool::BadArguments(*refusal);
    std::string command(base::TrimSpace(args->Command));
    // A wait of zero or less means 30 seconds.
    base::Duration wait = std::chrono::seconds(args->Wait > 0 ? args->Wait : 30);

    if (args->Stop) {
      auto running = Registered();
      if (!running) {
        return tool::BadArguments(
            "nothing is running on this server, so there is nothing to stop. Send a command to run something.");
      }
      h.Running->Remove(key);
      auto rest = running->Take();
      running->Close();
      Json j = Json::object();
      j["success"] = true;
      j["output"] = rest.Text;
      j["running"] = false;
      if (rest.Dropped) j["output_dropped"] = true;
      return tool::Success(j);
    }
    if (args->Disconnect) {
      std::string note =
          "Signed out of the server. The next command signs in again, and the server asks its questions afresh.";
      if (auto running = Registered()) {
        h.Running->Remove(key);
        running->Close();
        note = fmt::format(
            "Stopped {}, then signed out of the server. The next command signs in again, and the server asks its "
            "questions afresh.",
            Quoted(running->Command));
      }
      auto busy = h.Connections->Disconnect(h.Owner, cfg);
      if (!busy) return tool::Failed("the connection could not be closed: " + ShortReason(busy.error()));
      if (*busy > 0) {
        note +=
            " Work other agents started on the same sign-in is still running; that connection closes when it "
            "finishes, and nothing new is sent over it.";
      }
      std::string status = "Signed out of the server.";
      if (note.starts_with("Stopped "))
        status = note.substr(0, note.find(", then")) + ", then signed out of the server.";
      Json j = Json::object();
      j["success"] = true;
      j["output"] = "";
      j["running"] = false;
      j["note"] = note;
      j["status"] = status;
      return tool::Success(j);
    }
    if (args->UsePassword) {
      if (auto running = Registered()) {
        return tool::BadArguments(fmt::format(
            "use_password answers the server when it asks for the password at sign-in, and {} is running, so nothing "
            "is signing in. It is never typed into a program: if this one is asking for a password, ask the person.",
            Quoted(running->Command)));
      }
      return AnswerSignIn(command, "", true, wait);
    }
    if (!args->Input.empty()) {
      if (auto running = Registered()) {
        // Input may come with the command repeated, as long as it is the one running. Both sides
        // were trimmed, so surrounding white space makes no difference.
        if (!command.empty() && command != running->Command) {
          return tool::BadArguments(fmt::format(
              "{} is still running. Answer it with input on its own, or end it with stop, before running something "
              "else.",
              Quoted(running->Command)));
        }
        if (auto refusal = cfg.Policy.CheckInput(args->Input, running->Command); !refusal.empty()) {
          return tool::Blocked(refusal);
        }
        // A program that has ended takes no input, so its remaining output and exit code are
        // reported without waiting.
        if (running->Now().Done) return Report(running, base::Duration(0), "");
        if (auto written = running->Write(ctx, args->Input); !written) {
          h.Running->Remove(key);
          running->Close();
          return tool::Failed("the program could not be typed into: " + ShortReason(written.error()));
        }
        return Report(running, wait, "");
      }
      // With no command running, input can only be the answer to a sign-in question.
      return AnswerSignIn(command, args->Input, false, wait);
    }
    if (!command.empty()) return Run(command, wait, "");
    if (auto running = Registered()) return Report(running, wait, "");
    return tool::BadArguments(
        "nothing is running on this server, so there is nothing to read. Send a command to run something.");
  }
};

}  // namespace

base::Result<tool::Result> Handler::Handle(const base::Context& ctx, const tool::Call& call) const {
  // A copy, because the handler is const and the route set below differs by user and device.
  Config cfg = Cfg;
  if (cfg.ThroughChat && Machines != nullptr) {
    cfg.ReachKey = fmt::format("|chat:{}:{}:{}", call.WorkspaceID, call.UserID, call.DeviceID);
    auto* machines = Machines;
    int64_t user = call.UserID;
    std::string device = call.DeviceID;
    std::string host = cfg.Host;
    int port = static_cast<int>(cfg.Port);
    // The route captures its values by copy, since it may be used after `call` and this `cfg` are
    // gone. Only `machines` is a plain pointer, and what it points to has to outlive the route.
    cfg.Reach = [machines, user, device, host, port](const base::Context& c) {
      return machines->Dial(c, user, device, host, port, "a connection to " + host);
    };
  }
  // Taken before `cfg` is moved into the call. Settings with another fingerprint give another key,
  // and a command started under the old key is then not found.
  std::string key = fmt::format("{}@{}", Owner, Fingerprint(cfg).substr(0, 12));
  struct Call c {
    *this, ctx, std::move(cfg), std::move(key)
  };
  return c.Dispatch(call);
}

}  // namespace kuv::sshtool
