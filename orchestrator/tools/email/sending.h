// The sending side of an e-mail tool: the person's uploads as attachments,
// the outgoing message written as MIME, the size check before a person is
// asked, and the hand-over to the account's SMTP server.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "filestore/filestore.h"
#include "mail/smtp.h"
#include "tools/email/mailbox.h"
#include "tools/email/settings.h"

namespace kuv::tools::email {

// Compared by identity through the wrapping.
extern const base::Error ErrNoSuchUpload;      // "no such file"
extern const base::Error ErrUploadNotKept;     // "the file is no longer kept"
extern const base::Error ErrCannotAttach;      // "that file cannot be attached"
extern const base::Error ErrNoUploads;         // "files can only be attached by a person sending ..."
extern const base::Error ErrTooLarge;          // "the message is too large to send"
extern const base::Error ErrNotAccepted;       // "the mail server would not accept the message"
extern const base::Error ErrNoOutgoingServer;  // "this mailbox has no outgoing (SMTP) server, so it sends nothing"

struct Upload {
  std::string Name;
  std::string MediaType;  // may be empty
  int64_t Size = 0;
  // A fresh stream of the content at every call.
  std::function<base::Result<filestore::File>()> Open;
};

// The person's uploaded files. Misses are ErrNoSuchUpload or
// ErrUploadNotKept.
class Uploads {
 public:
  virtual ~Uploads() = default;
  virtual base::Result<Upload> Find(const base::Context& ctx, int64_t workspace_id, int64_t user_id,
                                    std::string_view file_id) const = 0;
};

// Uploads looked up by a function whose misses are the errors named here.
template <typename F>
std::shared_ptr<const Uploads> UploadsBy(F find, base::Error no_such, base::Error not_kept) {
  class By final : public Uploads {
   public:
    By(F f, base::Error n, base::Error k) : f_(std::move(f)), no_such_(std::move(n)), not_kept_(std::move(k)) {}
    base::Result<Upload> Find(const base::Context& ctx, int64_t w, int64_t u, std::string_view id) const override {
      auto got = f_(ctx, w, u, id);
      if (!got) {
        if (base::Is(got.error(), no_such_)) return base::Fail(ErrNoSuchUpload);
        if (base::Is(got.error(), not_kept_)) return base::Fail(ErrUploadNotKept);
        return base::Fail(got.error());
      }
      return Upload{.Name = got->Name, .MediaType = got->MediaType, .Size = got->Size, .Open = got->Open};
    }

   private:
    F f_;
    base::Error no_such_, not_kept_;
  };
  return std::make_shared<By>(std::move(find), std::move(no_such), std::move(not_kept));
}

struct Recipient {
  std::string Name;  // may be empty
  std::string Addr;
};

struct Draft {
  std::vector<Recipient> To, Cc, Bcc;
  std::string Subject;
  std::string Text;
  std::string HTML;
  std::vector<Upload> Attachments;
  std::optional<Original> Reply;
};

struct Sent {
  std::string MessageID;
  std::vector<Attachment> Attachments;
};

base::Json ToJson(const Sent& s);

// Decimal sizes: "%d bytes", "%.0f KB", "%.1f MB".
std::string HumanSize(int64_t bytes);

base::Result<std::vector<Upload>> AttachmentsOf(const base::Context& ctx, const Uploads* uploads,
                                                const std::vector<std::string>& file_ids, int64_t workspace_id,
                                                int64_t user_id);

// The message as sent, and its Message-ID without angle brackets.
struct Written {
  std::string Bytes;
  std::string MessageID;
};
base::Result<Written> WriteMessage(std::string_view sender, base::Time date, const Draft& d);

// What the sending side is given.
struct Sending {
  email::Reach Reach;
  const base::Clock* Clock = nullptr;
};

// No error when the message may go; a message above 65,536 bytes is
// measured against the SIZE the server states.
base::Result<void> Fits(const base::Context& ctx, const Sending& s, const Config& c, const Draft& d);
base::Result<std::unique_ptr<mail::smtp::Client>> OpenSMTP(const base::Context& ctx, const Reach& reach,
                                                           const Config& c);
base::Result<void> SignIn(mail::smtp::Client& client, std::string_view token, const Config& c);
base::Result<Sent> Send(const base::Context& ctx, std::string_view token, const Sending& s, const Config& c,
                        const Draft& d);
base::Result<void> CheckSending(const base::Context& ctx, std::string_view token, const Reach& reach, const Config& c);

}  // namespace kuv::tools::email
