// The reading side of an e-mail tool: one IMAP connection per call that
// signs in, lists the folders, searches one folder newest first with
// paging, or reads one message, and logs out. Folders are opened read-only
// and bodies fetched with PEEK, so nothing is ever marked read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "mail/conn.h"
#include "mail/imap.h"
#include "tools/email/settings.h"

namespace kuv::tools::email {

// Compared by identity through the wrapping.
extern const base::Error ErrSignInRefused;  // "the mail server refused the sign-in"
extern const base::Error ErrNoSuchMessage;  // "there is no such message in that folder"

struct Folder {
  std::string Name;
  std::string Role;
};

struct Query {
  std::string From;
  std::vector<std::string> To;
  std::string Subject;
  std::string Text;
  std::optional<base::Time> Since;
  std::optional<base::Time> Before;
  bool Unread = false;
  int Limit = 0;
  uint32_t OlderThan = 0;

  bool Filtered() const;
};

struct Summary {
  uint32_t UID = 0;
  std::string Date;
  std::string From;
  std::string To;
  std::string Subject;
  bool Unread = false;
  bool Attachments = false;
};

struct Found {
  std::string Folder;
  int64_t Matched = 0;
  std::vector<Summary> Messages;
  int64_t Older = 0;
  std::string Next;
};

struct Attachment {
  std::string Name;
  std::string Type;
  int64_t Size = 0;
};

struct Message {
  uint32_t UID = 0;
  std::string Folder;
  std::string Date, From, To, Cc;
  std::string Subject;
  std::string MessageID;
  std::string Text;
  bool Truncated = false;
  std::vector<Attachment> Attachments;
};

// What a reply needs of the message it answers.
struct Original {
  std::string MessageID;
  std::vector<std::string> References;
};

base::Json ToJson(const Folder& f);
base::Json ToJson(const Summary& s);
base::Json ToJson(const Found& f);
base::Json ToJson(const Attachment& a);
base::Json ToJson(const Message& m);

// How connections are made: the TLS settings and the dialer.
struct Reach {
  mail::Roots Roots;
  mail::Dialer Dial;  // unset: the plain dialer
};

class Mailbox {
 public:
  // Signs in with the XOAUTH2 token, or with the password when it is empty.
  static base::Result<std::unique_ptr<Mailbox>> Open(const base::Context& ctx, std::string_view token,
                                                     const Reach& reach, const Config& config);

  base::Result<std::vector<Folder>> Folders();
  base::Result<Found> Search(std::string_view folder, const Query& q);
  base::Result<Message> Read(std::string_view folder, uint32_t uid);
  base::Result<std::string> FetchRaw(std::string_view folder, uint32_t uid);
  base::Result<Original> OriginalOf(std::string_view folder, uint32_t uid);
  // LOGOUT, then the connection is closed; errors are ignored.
  void Close();

  explicit Mailbox(std::unique_ptr<mail::imap::Client> client) : client_(std::move(client)) {}

 private:
  std::unique_ptr<mail::imap::Client> client_;
};

base::Result<Message> ParseMessage(std::string_view raw, std::string_view folder, uint32_t uid);

// Whether a body structure holds a part with disposition "attachment".
bool HasAttachment(const mail::imap::Value& structure);
// What a search answer says about going on.
std::string NextStep(const Found& found, const Query& q);

}  // namespace kuv::tools::email
