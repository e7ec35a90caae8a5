/*
 * Signs in to an SSH server and carries the server's questions to whoever started the sign-in. A
 * Handshake opens the stream on the executor, then moves through its phases on the connection's
 * strand, calling libssh without blocking. When a prompt needs a person it hands the question to
 * the SignIn relay and pauses until Deliver, Abandon or the expiry timer sends a reply back to the
 * strand. The relay's state is guarded by one mutex, and reply callbacks run after it is released.
 * The result reaches the caller through the callback given to DialAsync, or as the return value of
 * Dial.
 */
#include "sshtool/signin.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <sstream>

#include <fmt/format.h>

#include "base/executor.h"
#include "base/syserror.h"
#include "base/text.h"
#include "crypto/random.h"

namespace kuv::sshtool {

// SignInError and Refusal pick some of these out with base::Is, so they have to be passed on or
// wrapped. A new error built from the same words would lose its meaning there.
const base::Error ErrShuttingDown = base::Error::Sentinel("the gateway is shutting down");
const base::Error ErrNoSlot = base::Error::Sentinel("every slot on this server is in use");
const base::Error ErrBeingSignedIn = base::Error::Sentinel("this server is being signed in to");
const base::Error ErrNoQuestion = base::Error::Sentinel("no sign-in is waiting for an answer");
const base::Error ErrNotStartedHere = base::Error::Sentinel("this sign-in was not started here");
const base::Error ErrNoSavedPassword = base::Error::Sentinel("there is no saved password to give to this question");
const base::Error ErrTooLate = base::Error::Sentinel("the answer was not given in time");
const base::Error ErrAbandoned = base::Error::Sentinel("the sign-in was abandoned");
const base::Error ErrAsksQuestions = base::Error::Sentinel("the server asks questions at sign-in");
const base::Error ErrNoStoredPassword =
    base::Error::Sentinel("the server asks for the password, and this tool has none stored");
const base::Error ErrPasswordAgain =
    base::Error::Sentinel("the server asked for the password again, so the stored one was not accepted");
const base::Error ErrAnswersRefused = base::Error::Sentinel(
    "the server did not accept the answers to its questions; a code that was already used, or has expired, is "
    "refused like a wrong one");
const base::Error ErrUnknownHostKey = base::Error::Sentinel("the server's host key is not known");
const base::Error ErrOtherHostKey =
    base::Error::Sentinel("the server presented a different host key than the one configured");

namespace {

const base::Error kNeedsCodeText = base::Error::Sentinel("the server is waiting for an answer to sign in");

// Twelve random bytes written as two hex digits each, which gives an ID of 24 characters.
base::Result<std::string> NewCodeID() {
  auto bytes = crypto::RandomBytes(12);
  if (!bytes) return base::Fail(bytes.error());
  std::string out;
  for (unsigned char b : *bytes) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace

// A server may send an empty prompt, and a person still needs something to read, so a general one
// takes its place.
std::string NeedsCode::Question() const { return Prompt.empty() ? "Verification code:" : Prompt; }

// The result wraps both the error that carries the question and the plain sentinel, so AsNeedsCode
// can take the payload out and a base::Is check against the sentinel also has something to match.
base::Error NeedsCodeError(NeedsCode q) {
  auto e = base::Error::WithPayload(kNeedsCodeText.Message(), std::move(q));
  return base::Error::Wrapping(e.Message(), {e, kNeedsCodeText});
}

std::optional<NeedsCode> AsNeedsCode(const base::Error& e) { return base::As<NeedsCode>(e); }

// A colon in the host means an IPv6 address, which needs brackets to set it apart from the port:
// "::1" and 22 give "[::1]:22".
std::string Address(const std::string& host, int64_t port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// ---- The relay --------------------------------------------------------------------

base::Result<void> SignIn::Ask(std::string instruction, std::string prompt, bool password_saved, bool recorded_password,
                               base::Duration window, std::string owner,
                               std::function<void(base::Result<Reply>)> replied) {
  // Returns once the question is posted; the answer comes later through `replied`. If no ID can be
  // made, nothing is posted and `replied` is not called, so the caller has to act on the returned
  // error.
  auto id = NewCodeID();
  if (!id) return base::Fail(base::Errorf("the sign-in could not be identified: {}", id.error()));
  auto q = std::make_shared<Question>();
  q->Asked = NeedsCode{.ID = *id,
                       .Prompt = std::string(base::TrimSpace(prompt)),
                       .Instruction = std::string(base::TrimSpace(instruction)),
                       .Expires = std::chrono::steady_clock::now() + window,
                       .PasswordSaved = password_saved,
                       .RecordedPassword = recorded_password};
  q->Owner = std::move(owner);
  q->Replied = std::move(replied);
  {
    std::lock_guard lock(mu_);
    asking_ = q;
    // Await compares this counter to tell a new question from the one it has already seen
    // answered.
    ++raised_;
  }
  cv_.notify_all();
  // The timer holds the question itself but the sign-in only weakly, so a waiting timer does not
  // keep a dropped sign-in alive. Expire gets this very question, and so cannot end a later one
  // that has taken its place in asking_.
  base::After(base::Context::Background(), window, [weak = weak_from_this(), q] {
    if (auto self = weak.lock()) self->Expire(q);
  });
  return {};
}

void SignIn::Expire(const std::shared_ptr<Question>& q) {
  std::function<void(base::Result<Reply>)> replied;
  {
    std::lock_guard lock(mu_);
    // Answered is set under the lock by whichever of Expire, Deliver and Abandon comes first. The
    // others then find it set and leave, so `replied` runs at most once per question.
    if (q->Answered) return;
    q->Answered = true;
    replied = std::move(q->Replied);
  }
  if (replied) replied(base::Fail(ErrTooLate));
}

// A refused delivery changes nothing: with the wrong owner, or with no saved password to give, the
// question stays open and can still be answered until it expires. When use_password is set, the
// handshake sends the stored password and ignores `text`.
base::Result<void> SignIn::Deliver(const std::string& owner, std::string text, bool use_password, bool abandon) {
  std::function<void(base::Result<Reply>)> replied;
  {
    std::lock_guard lock(mu_);
    if (!asking_ || asking_->Answered) return base::Fail(ErrNoQuestion);
    if (asking_->Owner != owner) return base::Fail(ErrNotStartedHere);
    if (use_password) {
      if (!asking_->Asked.PasswordSaved) return base::Fail(ErrNoSavedPassword);
      // Marked here so that a later prompt in the same sign-in is neither offered the saved
      // password nor given it automatically.
      password_given_ = true;
    }
    asking_->Answered = true;
    replied = std::move(asking_->Replied);
  }
  // Called after the lock is released, since a callback that came back into this object would
  // otherwise wait for a mutex its own thread holds.
  if (replied) replied(Reply{.Text = std::move(text), .UsePassword = use_password, .Abandon = abandon});
  return {};
}

// Unlike Deliver this reports no reason: false covers no open question and a question owned by
// someone else alike.
bool SignIn::Abandon(const std::string& owner) {
  std::function<void(base::Result<Reply>)> replied;
  {
    std::lock_guard lock(mu_);
    if (!asking_ || asking_->Answered || asking_->Owner != owner) return false;
    asking_->Answered = true;
    replied = std::move(asking_->Replied);
  }
  if (replied) replied(Reply{.Abandon = true});
  return true;
}

// Waits until the sign-in has finished, a question is open or ctx ends, and checks them in that
// order, so a finished sign-in is reported even when ctx is cancelled too. An open question is
// returned at once, and again on each call until it is answered.
SignIn::Seen SignIn::Await(const base::Context& ctx) {
  // The callback takes the mutex before it notifies, so a cancellation cannot slip in between the
  // waiter's check of ctx and its going to sleep. It is registered before this function locks the
  // same mutex.
  auto wake = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  for (;;) {
    if (done_) return Seen{.Finished = true};
    if (asking_ && !asking_->Answered) return Seen{.Question = asking_->Asked, .Owner = asking_->Owner};
    if (ctx.Done()) return Seen{.Err = ctx.Err()};
    uint64_t raised = raised_;
    cv_.wait(lock, [&] { return done_ || raised_ != raised || ctx.Done(); });
  }
}

// Gives up silently after the limit; the caller learns from Outcome whether the sign-in finished.
void SignIn::WaitFinished(base::Duration limit) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return done_; });
}

// `how` is "password" or "person", the source of the answer and not its text, so a code that
// someone typed is not kept here.
void SignIn::Hear(std::string_view question, std::string how) {
  std::lock_guard lock(mu_);
  heard_.push_back(tool::Answer{.Question = std::string(base::TrimSpace(question)), .Answer = std::move(how)});
}

// Turns what was heard into answers for later sign-ins. A question answered the same way twice is
// listed once. One answered first by "person" and then by "password" is left out altogether,
// because neither answer can be relied on for it.
std::vector<tool::Answer> SignIn::Record() {
  std::lock_guard lock(mu_);
  std::vector<tool::Answer> out;
  std::vector<std::string> twice;
  for (const auto& h : heard_) {
    bool seen = false;
    for (auto& o : out) {
      if (o.Question != h.Question) continue;
      seen = true;
      if (o.Answer != h.Answer) twice.push_back(h.Question);
    }
    if (!seen) out.push_back(h);
  }
  std::erase_if(out, [&](const tool::Answer& a) { return std::ranges::find(twice, a.Question) != twice.end(); });
  return out;
}

// Gives the stored password out once per sign-in. A server that asks again has turned it down, and
// repeating it could use up the attempts the server allows. The check and the mark share one lock,
// so two callers cannot both get it.
base::Result<std::string> SignIn::RecordedPassword(const Config& cfg) {
  std::lock_guard lock(mu_);
  if (cfg.Password.empty()) return base::Fail(ErrNoStoredPassword);
  if (password_given_) return base::Fail(ErrPasswordAgain);
  password_given_ = true;
  return cfg.Password;
}

bool SignIn::GavePassword() {
  std::lock_guard lock(mu_);
  return password_given_;
}

bool SignIn::AnsweredAny() {
  std::lock_guard lock(mu_);
  return !heard_.empty();
}

void SignIn::Finish(base::Result<std::shared_ptr<Conn>> outcome) {
  {
    std::lock_guard lock(mu_);
    // The first outcome stands and later ones are ignored.
    if (done_) return;
    outcome_ = std::move(outcome);
    done_ = true;
  }
  cv_.notify_all();
}

base::Result<std::shared_ptr<Conn>> SignIn::Outcome() {
  std::lock_guard lock(mu_);
  // Until Finish has stored an outcome, the caller gets ErrNoQuestion.
  if (!outcome_) return base::Fail(ErrNoQuestion);
  return *outcome_;
}

// Picks the error to show for a failed sign-in. The four named errors already say what went wrong
// and pass unchanged. Any other failure after at least one answer was given becomes
// ErrAnswersRefused, because the server's bare "permission denied" would not point to the code.
// Without answers the error stays as it is.
std::optional<base::Error> SignIn::Refusal(const std::optional<base::Error>& err) {
  if (!err) return std::nullopt;
  for (const auto& same : {ErrTooLate, ErrNoStoredPassword, ErrPasswordAgain, ErrAsksQuestions}) {
    if (base::Is(*err, same)) return err;
  }
  if (AnsweredAny()) return ErrAnswersRefused;
  return err;
}

// ---- Connecting -------------------------------------------------------------------

namespace {

struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using Key = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyFree>;

// Base64 of the public key, or an empty string when it cannot be exported. The text belongs to
// libssh until it is copied and has to be freed with libssh's own function.
std::string Blob(ssh_key key) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK) return {};
  std::string out(b64);
  ssh_string_free_char(b64);
  return out;
}

// The configured key's type and wire form.
base::Result<std::pair<std::string, std::string>> ConfiguredKey(const std::string& line) {
  // Only the first two words are read, so a comment after the key does no harm. The key is
  // imported and exported again, which puts it in the same form as the key CheckHostKey gets from
  // the server. An empty line or an unknown type is an error.
  std::istringstream in(line);
  std::string type, b64;
  in >> type >> b64;
  ssh_key k = nullptr;
  auto kind = ssh_key_type_from_name(type.c_str());
  if (b64.empty() || kind == SSH_KEYTYPE_UNKNOWN || ssh_pki_import_pubkey_base64(b64.c_str(), kind, &k) != SSH_OK) {
    return base::Fail(base::Errorf("the server's host key could not be read: {}",
                                   base::Error("it is not one authorized_keys line (type, key, comment)")));
  }
  Key key(k);
  return std::pair{type, Blob(key.get())};
}

// A TCP connection to host:port within the limit.
base::Result<int> ConnectTCP(const base::Context& ctx, const std::string& host, int64_t port, base::Duration limit) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return base::Fail(base::Errorf("look up {}: {}", host, ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  // One deadline for the whole list: if the first address uses up 8 of 10 seconds, the others
  // share the remaining 2.
  auto until = std::chrono::steady_clock::now() + limit;
  base::Error last("no address");
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0 || ctx.Done()) {
          // The loop ends with rc still -1, so setting errno lets the shared code below report a
          // timeout. A cancelled context is reported the same way.
          errno = ETIMEDOUT;
          break;
        }
        pollfd p{fd, POLLOUT, 0};
        // Polls for at most 100 ms at a time so that a cancelled context is noticed soon. A poll
        // that times out or is interrupted goes round again.
        int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
        if (n > 0) {
          int err = 0;
          socklen_t len = sizeof err;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
          // A writable socket only means that the attempt has ended; SO_ERROR tells whether it
          // succeeded.
          rc = err == 0 ? 0 : -1;
          errno = err;
          break;
        }
      }
    }
    if (rc == 0) return fd;
    // Read before the socket is closed, since close can overwrite errno.
    last = base::Error(base::ErrnoText(errno));
    ::close(fd);
  }
  return base::Fail(base::Errorf("dial {}: {}", Address(host, port), last));
}

// Errors that already explain themselves pass through; the rest get a prefix saying that the
// sign-in was refused. Without the exceptions, a late answer would read as a refusal by the
// server.
base::Error SignInError(const base::Error& e) {
  for (const auto& same : {ErrAsksQuestions, ErrTooLate, ErrPasswordAgain, ErrNoStoredPassword, ErrUnknownHostKey}) {
    if (base::Is(e, same)) return e;
  }
  return base::Errorf("the server refused the sign-in: {}", e);
}

base::Error SessionError(ssh_session s) { return base::Error(base::LowerInitial(ssh_get_error(s))); }

// The handshake and sign-in of one connection, a machine whose steps run on
// the connection's strand.
class Handshake : public std::enable_shared_from_this<Handshake> {
 public:
  Handshake(const base::Context& ctx, Config cfg, DialOptions o, Dialed done)
      : ctx_(ctx), cfg_(std::move(cfg)), o_(std::move(o)), done_(std::move(done)) {}

  void Start() {
    auto self = shared_from_this();
    base::Executor::Process().Post([self] { self->Open(); });
  }

 private:
  // The path is kConnect, kNone, then whichever method Next chooses. kKbdint and kAnswering
  // alternate while questions come in, and kDone is final.
  enum class Phase { kConnect, kNone, kPublicKey, kPassword, kKbdint, kAnswering, kDone };

  void Fail(base::Error e) {
    // A late step or reply may fail a handshake that has already ended; this check keeps done_
    // from being called twice and a connection already handed over from being closed.
    if (phase_ == Phase::kDone) return;
    phase_ = Phase::kDone;
    DropWatch();
    // Failures in Open before the connection is made arrive here with conn_ still empty.
    if (conn_) conn_->Close();
    auto done = std::move(done_);
    done(base::Fail(std::move(e)));
  }

  void Succeed() {
    phase_ = Phase::kDone;
    DropWatch();
    auto done = std::move(done_);
    done(conn_);
  }

  // On the blocking pool: the stream, the session and its options.
  void Open() {
    auto limit = std::chrono::seconds(cfg_.Limits.ConnectSeconds);
    // The time for a person to answer is added to the connect limit: 10 seconds and a window of
    // 300 give 310. With Answering::kNone nobody is asked, so the limit stays at 10.
    session_limit_ = limit + (o_.How == Answering::kNone ? base::Duration(0) : o_.Window);
    std::string text(base::TrimSpace(cfg_.PrivateKey));
    if (!text.empty()) {
      ssh_key k = nullptr;
      // A null passphrase tells libssh that there is none, which differs from an empty one.
      const char* pass = cfg_.Passphrase.empty() ? nullptr : cfg_.Passphrase.c_str();
      if (ssh_pki_import_privkey_base64(text.c_str(), pass, nullptr, nullptr, &k) != SSH_OK) {
        return Fail(base::Errorf("the private key could not be read: {}",
                                 base::Error("not a private key that opens with the given passphrase")));
      }
      key_.reset(k);
    }
    if (!key_ && cfg_.Password.empty()) return Fail(base::Error("a password or a private key is required to sign in"));
    std::string algorithms;
    if (!cfg_.HostKey.empty()) {
      auto configured = ConfiguredKey(cfg_.HostKey);
      if (!configured) return Fail(configured.error());
      pinned_ = configured->second;
      // Limits the negotiation to the type of the configured key. A server that holds several host
      // keys might otherwise present another type, and the comparison would fail although the
      // configured key is its own. An RSA key keeps the type name "ssh-rsa" but can sign with
      // SHA-2, so those algorithms are offered first.
      algorithms = configured->first == "ssh-rsa" ? "rsa-sha2-512,rsa-sha2-256,ssh-rsa" : configured->first;
    }
    auto [cctx, cancel] = base::WithTimeout(ctx_, limit);
    base::Result<int> fd = cfg_.Reach ? cfg_.Reach(cctx) : ConnectTCP(cctx, cfg_.Host, cfg_.Port, limit);
    cancel();
    if (!fd) return Fail(base::Errorf("the server could not be reached: {}", fd.error()));
    // A caller's own stream gets no deadline, here or in ExtendDeadline; the handshake is then
    // bounded by ctx_.
    if (!cfg_.Reach) deadline_ = std::chrono::steady_clock::now() + session_limit_;
    ssh_session s = ssh_new();
    if (s == nullptr) {
      ::close(*fd);
      return Fail(base::Error("the connection could not be prepared: no SSH session"));
    }
    int port = static_cast<int>(cfg_.Port);
    socket_t sock = *fd;
    ssh_options_set(s, SSH_OPTIONS_HOST, cfg_.Host.c_str());
    ssh_options_set(s, SSH_OPTIONS_PORT, &port);
    ssh_options_set(s, SSH_OPTIONS_USER, cfg_.Username.c_str());
    ssh_options_set(s, SSH_OPTIONS_FD, &sock);
    // Keeps libssh from reading the ssh_config files of the machine, which could change the host,
    // user or algorithms set here.
    int no = 0;
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
    if (!algorithms.empty() && ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, algorithms.c_str()) != SSH_OK) {
      ssh_free(s);
      return Fail(base::Errorf("the server's host key could not be read: {}", base::Error("unsupported key type")));
    }
    // From here on libssh calls return an "again" code where they would wait, which is what lets
    // Step give the strand back.
    ssh_set_blocking(s, 0);
    conn_ = Conn::Make(s, *fd);
    auto self = shared_from_this();
    {
      // Cancelling only queues a Step, which then sees the ended context. The handshake's state is
      // thus not changed from the cancelling thread.
      auto watch = ctx_.OnCancel([self] { self->conn_->Post([self] { self->Step(); }); });
      std::lock_guard lock(watch_mu_);
      cancel_watch_ = std::move(watch);
    }
    conn_->Post([self] { self->Step(); });
  }

  // The watch holds this machine, and the machine its connection.
  void DropWatch() {
    // Declared before the lock and so destroyed after it: the registration and the references it
    // holds are let go with watch_mu_ free. Clearing it breaks the cycle in which the watch would
    // keep the handshake alive.
    base::CancelRegistration watch;
    std::lock_guard lock(watch_mu_);
    watch = std::move(cancel_watch_);
  }

  // Queues the same phase again; libssh expects an unfinished call to be repeated until it gives a
  // final result.
  void Again() {
    auto self = shared_from_this();
    conn_->Soon([self] { self->Step(); });
  }

  // On the strand.
  void Step() {
    // While a question is open, Step does nothing, even when a cancellation has queued it. Replied
    // looks at ctx_ once the answer or the expiry arrives.
    if (phase_ == Phase::kDone || phase_ == Phase::kAnswering) return;
    if (ctx_.Done()) return Fail(SignInError(*ctx_.Err()));
    if (deadline_ && std::chrono::steady_clock::now() > *deadline_) {
      return Fail(SignInError(base::Error("the server did not answer in time")));
    }
    ssh_session s = conn_->Session();
    switch (phase_) {
      case Phase::kConnect: {
        int rc = ssh_connect(s);
        if (rc == SSH_AGAIN) return Again();
        if (rc != SSH_OK) return Fail(SignInError(SessionError(s)));
        // Checked before any sign-in method runs, so no password or key is offered to a server
        // whose host key does not match.
        if (auto checked = CheckHostKey(s); !checked) return Fail(checked.error());
        phase_ = Phase::kNone;
        return Step();
      }
      case Phase::kNone: {
        // Asks to sign in with no credentials at all. The server normally refuses and names the
        // methods it takes, and ssh_userauth_list has nothing to report before that. A server that
        // accepts ends the handshake here.
        int rc = ssh_userauth_none(s, nullptr);
        if (rc == SSH_AUTH_AGAIN) return Again();
        if (rc == SSH_AUTH_SUCCESS) return Succeed();
        if (rc == SSH_AUTH_ERROR) return Fail(SignInError(SessionError(s)));
        // Remembers that the stored password can go through the password method. AnswerNext then
        // does not suggest it for a question it has no record of, which probably wants something
        // else.
        password_offered_ = (ssh_userauth_list(s, nullptr) & SSH_AUTH_METHOD_PASSWORD) != 0 && !cfg_.Password.empty();
        return Next();
      }
      case Phase::kPublicKey:
      case Phase::kPassword:
      case Phase::kKbdint: {
        int rc = phase_ == Phase::kPublicKey  ? ssh_userauth_publickey(s, nullptr, key_.get())
                 : phase_ == Phase::kPassword ? ssh_userauth_password(s, nullptr, cfg_.Password.c_str())
                                              : ssh_userauth_kbdint(s, nullptr, nullptr);
        if (rc == SSH_AUTH_AGAIN) return Again();
        if (rc == SSH_AUTH_SUCCESS) return Succeed();
        if (rc == SSH_AUTH_ERROR) return Fail(SignInError(SessionError(s)));
        if (rc == SSH_AUTH_INFO && phase_ == Phase::kKbdint) {
          // One request can hold several prompts, or none. With zero, AnswerNext goes straight
          // back to Step, which sends the empty reply.
          prompts_ = ssh_userauth_kbdint_getnprompts(s);
          prompt_ = 0;
          return AnswerNext();
        }
        // Keyboard-interactive is tried again only after a partial success.
        if (phase_ == Phase::kKbdint) kbd_open_ = rc == SSH_AUTH_PARTIAL;
        // Partial means that this step was accepted and the server wants another, so questions may
        // follow, for example a code after a key.
        if (rc == SSH_AUTH_PARTIAL) kbd_open_ = true;
        return Next();
      }
      default: return;
    }
  }

  // The next method the server still takes, or the refusal.
  void Next() {
    ssh_session s = conn_->Session();
    int methods = ssh_userauth_list(s, nullptr);
    if (key_ && !tried_key_ && (methods & SSH_AUTH_METHOD_PUBLICKEY) != 0) {
      tried_key_ = true;
      phase_ = Phase::kPublicKey;
    } else if (!cfg_.Password.empty() && !tried_password_ && (methods & SSH_AUTH_METHOD_PASSWORD) != 0) {
      tried_password_ = true;
      phase_ = Phase::kPassword;
    } else if (o_.How != Answering::kNone && (methods & SSH_AUTH_METHOD_INTERACTIVE) != 0 && kbd_open_ &&
               kbd_rounds_++ < 16) {
      kbd_open_ = false;
      phase_ = Phase::kKbdint;
    } else {
      return Fail(SignInError(base::Error("permission denied")));
    }
    Step();
  }

  // With no configured key the connection is still refused, but the message shows the presented
  // key in a form that can be pasted into the settings. Otherwise the two base64 texts must be
  // equal.
  base::Result<void> CheckHostKey(ssh_session s) {
    ssh_key k = nullptr;
    if (ssh_get_server_publickey(s, &k) != SSH_OK) return base::Fail(SignInError(SessionError(s)));
    Key key(k);
    std::string blob = Blob(key.get());
    if (pinned_.empty()) {
      std::string presented = fmt::format("{} {}", ssh_key_type_to_char(ssh_key_type(key.get())), blob);
      return base::Fail(base::Error::Wrapping(
          fmt::format("the server's host key is not known yet; it presented {} (paste that into the known host key "
                      "to connect only to this server)",
                      presented),
          {ErrUnknownHostKey}));
    }
    if (blob != pinned_) return base::Fail(ErrOtherHostKey);
    return {};
  }

  // Starts the time limit afresh around each question, so that the wait for a person does not use
  // up the time the server has to respond.
  void ExtendDeadline() {
    if (!cfg_.Reach) deadline_ = std::chrono::steady_clock::now() + session_limit_;
  }

  void Answer(std::string_view text) {
    std::string t(text);
    ssh_userauth_kbdint_setanswer(conn_->Session(), static_cast<unsigned>(prompt_), t.c_str());
    ++prompt_;
    AnswerNext();
  }

  // On the strand: answers the prompts of one request in order, asking
  // whoever started the sign-in where a person must answer.
  void AnswerNext() {
    ssh_session s = conn_->Session();
    // Once the prompts of this request are answered, the next Step sends them together and learns
    // whether more are coming.
    if (prompt_ >= prompts_) {
      phase_ = Phase::kKbdint;
      return Step();
    }
    char echo = 0;
    const char* raw = ssh_userauth_kbdint_getprompt(s, static_cast<unsigned>(prompt_), &echo);
    std::string question = raw != nullptr ? raw : "";
    std::string instruction =
        ssh_userauth_kbdint_getinstruction(s) != nullptr ? ssh_userauth_kbdint_getinstruction(s) : "";
    std::string recorded = cfg_.Recorded(question);
    // No person is at hand in this mode. A prompt recorded as "password" gets the stored password
    // once; if it comes again the error is ErrPasswordAgain, and any other question ends the
    // sign-in with ErrAsksQuestions.
    if (o_.How == Answering::kRefuse) {
      if (recorded == "password" && !cfg_.Password.empty() && !refused_once_) {
        refused_once_ = true;
        return Answer(cfg_.Password);
      }
      return Fail(refused_once_ && recorded == "password" ? ErrPasswordAgain : ErrAsksQuestions);
    }
    // Past this point the options must carry a relay, as it is used without a check.
    auto& relay = *o_.Relay;
    // With Learn set, even a question recorded as "password" goes to the person, so that the
    // answers are recorded anew.
    if (recorded == "password" && !o_.Learn) {
      auto pw = relay.RecordedPassword(cfg_);
      if (!pw) return Fail(pw.error());
      relay.Hear(question, "password");
      return Answer(*pw);
    }
    // Decides whether the person may choose the saved password: it must exist and not have been
    // given yet, and the record must not say "person". For a question with no record, it must also
    // not have been usable through the password method.
    bool saved = !cfg_.Password.empty() && !relay.GavePassword();
    if (recorded == "person") saved = false;
    if (recorded.empty()) saved = saved && !password_offered_;
    ExtendDeadline();
    phase_ = Phase::kAnswering;
    auto self = shared_from_this();
    auto asked =
        relay.Ask(instruction, question, saved, recorded == "password", o_.Window, o_.Owner,
                  [self, question](base::Result<Reply> reply) {
                    // The reply can arrive on another thread, so it is moved to the strand before
                    // it touches the handshake. Holding `self` keeps the handshake alive while the
                    // question is open.
                    self->conn_->Post([self, question, reply = std::move(reply)] { self->Replied(question, reply); });
                  });
    if (!asked) Fail(asked.error());
  }

  void Replied(const std::string& question, const base::Result<Reply>& reply) {
    // The handshake may have ended while the reply was on its way; such a reply is dropped.
    if (phase_ != Phase::kAnswering) return;
    // Has to leave kAnswering before anything else runs, since Step ignores that phase and the
    // sign-in would stand still.
    phase_ = Phase::kKbdint;
    if (!reply) return Fail(reply.error());
    if (reply->Abandon) return Fail(ErrAbandoned);
    if (ctx_.Done()) return Fail(SignInError(*ctx_.Err()));
    ExtendDeadline();
    if (reply->UsePassword) {
      o_.Relay->Hear(question, "password");
      return Answer(cfg_.Password);
    }
    // Noted before the answer is sent, so that if the server turns it down, Refusal already knows
    // that a question was answered.
    o_.Relay->Hear(question, "person");
    Answer(reply->Text);
  }

  base::Context ctx_;
  Config cfg_;
  DialOptions o_;
  Dialed done_;
  Phase phase_ = Phase::kConnect;
  std::shared_ptr<Conn> conn_;
  Key key_;
  std::string pinned_;
  base::Duration session_limit_{0};
  std::optional<base::SteadyTime> deadline_;
  // Guards cancel_watch_ alone: Open sets it on the executor while DropWatch may run on the
  // strand.
  std::mutex watch_mu_;
  base::CancelRegistration cancel_watch_;
  bool password_offered_ = false;
  bool tried_key_ = false;
  bool tried_password_ = false;
  // Set when the stored password has been given in the mode without a person, not when something
  // was refused.
  bool refused_once_ = false;
  int kbd_rounds_ = 0;
  // Starts open so that questions can be tried once without an earlier partial success.
  bool kbd_open_ = true;
  int prompts_ = 0;
  int prompt_ = 0;
};

}  // namespace

// Returns without waiting. The handshake is kept alive by the closures it posts, and `done` may
// run on the executor or on the connection's strand.
void DialAsync(const base::Context& ctx, const Config& cfg, DialOptions options, Dialed done) {
  std::make_shared<Handshake>(ctx, cfg, std::move(options), std::move(done))->Start();
}

// Blocks the calling thread until the handshake reports. A promise can be set only once, so this
// depends on Fail and Succeed calling back a single time.
base::Result<std::shared_ptr<Conn>> Dial(const base::Context& ctx, const Config& cfg, DialOptions options) {
  auto promise = std::make_shared<std::promise<base::Result<std::shared_ptr<Conn>>>>();
  auto future = promise->get_future();
  DialAsync(ctx, cfg, std::move(options),
            [promise](base::Result<std::shared_ptr<Conn>> r) { promise->set_value(std::move(r)); });
  return future.get();
}

}  // namespace kuv::sshtool
