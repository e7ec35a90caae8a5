// Connecting and signing in to an SSH server, and the relay that holds a
// server's sign-in question open until whoever started the sign-in answers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sshtool/conn.h"
#include "sshtool/settings.h"

namespace kuv::sshtool {

extern const base::Error ErrShuttingDown;      // "the gateway is shutting down"
extern const base::Error ErrNoSlot;            // "every slot on this server is in use"
extern const base::Error ErrBeingSignedIn;     // "this server is being signed in to"
extern const base::Error ErrNoQuestion;        // "no sign-in is waiting for an answer"
extern const base::Error ErrNotStartedHere;    // "this sign-in was not started here"
extern const base::Error ErrNoSavedPassword;   // "there is no saved password to give to this question"
extern const base::Error ErrTooLate;           // "the answer was not given in time"
extern const base::Error ErrAbandoned;         // "the sign-in was abandoned"
extern const base::Error ErrAsksQuestions;     // "the server asks questions at sign-in"
extern const base::Error ErrNoStoredPassword;  // "the server asks for the password, and this tool has none stored"
extern const base::Error ErrPasswordAgain;     // "the server asked for the password again, ..."
extern const base::Error ErrAnswersRefused;    // "the server did not accept the answers to its questions; ..."
extern const base::Error ErrUnknownHostKey;    // wrapped by the refusal that shows the presented key
extern const base::Error ErrOtherHostKey;      // "the server presented a different host key than the one configured"

// A question of the server, carried out to a caller as an error's payload.
struct NeedsCode {
  std::string ID;
  std::string Prompt;
  std::string Instruction;
  base::SteadyTime Expires;
  bool PasswordSaved = false;
  bool RecordedPassword = false;
  // The prompt, or "Verification code:" when the server gave none.
  std::string Question() const;
};
base::Error NeedsCodeError(NeedsCode q);
std::optional<NeedsCode> AsNeedsCode(const base::Error& e);

struct Reply {
  std::string Text;
  bool UsePassword = false;
  bool Abandon = false;
};

// One attempt to sign in.
class SignIn : public std::enable_shared_from_this<SignIn> {
 public:
  // What awaiting the attempt found.
  struct Seen {
    bool Finished = false;
    std::optional<NeedsCode> Question;
    std::string Owner;               // of the question
    std::optional<base::Error> Err;  // the caller's context ended
  };

  // Puts a question and calls `replied` once with the answer, or with
  // ErrTooLate when the window passes first.
  base::Result<void> Ask(std::string instruction, std::string prompt, bool password_saved, bool recorded_password,
                         base::Duration window, std::string owner, std::function<void(base::Result<Reply>)> replied);
  base::Result<void> Deliver(const std::string& owner, std::string text, bool use_password, bool abandon);
  bool Abandon(const std::string& owner);
  Seen Await(const base::Context& ctx);
  // Until finished or `limit` has passed.
  void WaitFinished(base::Duration limit);

  void Hear(std::string_view question, std::string how);
  std::vector<tool::Answer> Record();
  base::Result<std::string> RecordedPassword(const Config& cfg);
  bool GavePassword();
  bool AnsweredAny();

  void Finish(base::Result<std::shared_ptr<Conn>> outcome);
  base::Result<std::shared_ptr<Conn>> Outcome();
  std::optional<base::Error> Refusal(const std::optional<base::Error>& err);

 private:
  struct Question {
    NeedsCode Asked;
    std::string Owner;
    bool Answered = false;
    std::function<void(base::Result<Reply>)> Replied;
  };
  void Expire(const std::shared_ptr<Question>& q);

  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::optional<base::Result<std::shared_ptr<Conn>>> outcome_;
  std::shared_ptr<Question> asking_;
  uint64_t raised_ = 0;
  bool password_given_ = false;
  std::vector<tool::Answer> heard_;
};

enum class Answering {
  kNone,       // no keyboard-interactive sign-in
  kChallenge,  // the relay: questions go to the sign-in's owner
  kRefuse,     // the plain test: only a recorded password question is answered
};

struct DialOptions {
  Answering How = Answering::kNone;
  std::shared_ptr<SignIn> Relay;  // for kChallenge
  bool Learn = false;             // ask every question, recorded or not
  base::Duration Window{0};
  std::string Owner;
};

using Dialed = std::function<void(base::Result<std::shared_ptr<Conn>>)>;

// Connects and signs in; `done` is called once, from the executor.
void DialAsync(const base::Context& ctx, const Config& cfg, DialOptions options, Dialed done);
// The same, waiting for the outcome.
base::Result<std::shared_ptr<Conn>> Dial(const base::Context& ctx, const Config& cfg, DialOptions options);

// "host:port", the host in brackets when it holds a ":".
std::string Address(const std::string& host, int64_t port);

}  // namespace kuv::sshtool
