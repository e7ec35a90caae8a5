/*
 * Turns a draft into a MIME message and delivers it over SMTP. AttachmentsOf resolves file ids
 * into the uploads a draft carries, and Fits measures the finished message against the server's
 * size limit before anyone commits to sending. Send checks the addresses, writes the message,
 * connects and signs in, and only then goes through the SMTP steps in their fixed order. OpenSMTP
 * is shared by Send, Fits and CheckSending and returns a connection that is greeted but not signed
 * in; SignIn is a separate step that Fits does without.
 */
#include "tools/email/sending.h"

#include <algorithm>
#include <chrono>

#include "base/text.h"
#include "crypto/random.h"
#include "mail/mime.h"

namespace kuv::tools::email {

using base::Errorf;
using base::Fail;
using base::Json;
using base::Result;

// AttachmentsOf looks for this one and the next in the error from Uploads::Find and replaces both
// with ErrCannotAttach and advice, so its own callers test for ErrCannotAttach.
const base::Error ErrNoSuchUpload = base::Error::Sentinel("no such file");
const base::Error ErrUploadNotKept = base::Error::Sentinel("the file is no longer kept");
const base::Error ErrCannotAttach = base::Error::Sentinel("that file cannot be attached");
const base::Error ErrNoUploads =
    base::Error::Sentinel("files can only be attached by a person sending from the chat, and nobody here uploaded any");
const base::Error ErrTooLarge = base::Error::Sentinel("the message is too large to send");
const base::Error ErrNotAccepted = base::Error::Sentinel("the mail server would not accept the message");
const base::Error ErrNoOutgoingServer =
    base::Error::Sentinel("this mailbox has no outgoing (SMTP) server, so it sends nothing");

namespace {

// In bytes: a message up to this size is passed by Fits without connecting to the server.
constexpr int64_t kMeasuredAbove = 65536;
constexpr auto kCommandTimeout = std::chrono::minutes(5);
constexpr auto kDataTimeout = std::chrono::minutes(12);

std::string Base36(uint64_t v) {
  constexpr std::string_view kDigits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // The loop below writes nothing for 0, so it needs its own answer.
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out.push_back(kDigits[v % 36]);
    v /= 36;
  }
  // Digits come out lowest first: 71 gives Z (35), then 1, and reversed reads 1Z.
  std::reverse(out.begin(), out.end());
  return out;
}

std::string DomainOf(std::string_view address) {
  size_t at = address.find('@');
  // Covers an address without "@" and one with nothing after it, so a message id has a right-hand
  // side in either case.
  if (at == std::string_view::npos || at + 1 == address.size()) return "localhost";
  return std::string(address.substr(at + 1));
}

// Both WriteMessage and Fits build from this, so what is measured has the same make-up as what is
// sent. Bcc is deliberately not copied: it would show the hidden recipients to everyone, and Send
// names them to the server only.
mail::mime::Outgoing OutgoingOf(std::string_view sender, base::Time date, const Draft& d, std::string id) {
  mail::mime::Outgoing m{.From = std::string(sender), .Date = date};
  for (const auto& r : d.To) m.To.push_back({r.Name, r.Addr});
  for (const auto& r : d.Cc) m.Cc.push_back({r.Name, r.Addr});
  m.Subject = d.Subject;
  m.Text = d.Text;
  m.HTML = d.HTML;
  for (const auto& u : d.Attachments) m.Files.push_back({.Name = u.Name, .MediaType = u.MediaType, .Open = u.Open});
  m.MessageID = std::move(id);
  // InReplyTo and References are set together or not at all; without the id of the answered
  // message there is nothing to point to.
  if (d.Reply && !d.Reply->MessageID.empty()) {
    m.InReplyTo = d.Reply->MessageID;
    m.References = d.Reply->References;
  }
  return m;
}

Result<std::string> FreshID(std::string_view sender, base::Time now) {
  auto random = crypto::RandomBytes(8);
  if (!random) return Fail(Errorf("could not make the message id: {}", random.error()));
  uint64_t n = 0;
  // Folds the 8 bytes into one number, highest first, which fills the 64 bits exactly; 01 then 02
  // gives 0x0102. The unsigned type matters: a negative char would be sign-extended and overwrite
  // the bits already collected.
  for (unsigned char c : *random) n = (n << 8) | c;
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // The form is time.random@domain. The random part keeps two ids apart even when the clock gives
  // both the same time.
  return Base36(static_cast<uint64_t>(nanos)) + "." + Base36(n) + "@" + DomainOf(sender);
}

std::vector<Attachment> Listed(const std::vector<Upload>& uploads) {
  std::vector<Attachment> out;
  // Size is that of the upload itself, not of its longer encoded form in the message.
  for (const auto& u : uploads) out.push_back({.Name = u.Name, .Type = u.MediaType, .Size = u.Size});
  return out;
}

}  // namespace

Json ToJson(const Sent& s) {
  // "sent" can be a constant because Send returns a Sent only after the server took the message.
  Json j{{"sent", true}, {"message_id", s.MessageID}};
  if (!s.Attachments.empty()) {
    Json list = Json::array();
    for (const auto& a : s.Attachments) list.push_back(ToJson(a));
    j["attachments"] = list;
  }
  return j;
}

// Units are decimal: 999 stays "999 bytes", 65536 gives "66 KB" and 10485760 gives "10.5 MB".
std::string HumanSize(int64_t bytes) {
  if (bytes < 1000) return fmt::format("{} bytes", bytes);
  if (bytes >= 1000000) return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6);
  return fmt::format("{:.0f} KB", static_cast<double>(bytes) / 1e3);
}

Result<std::vector<Upload>> AttachmentsOf(const base::Context& ctx, const Uploads* uploads,
                                          const std::vector<std::string>& ids, int64_t workspace_id, int64_t user_id) {
  // Comes before the check for uploads, so a message without files can be sent even where there is
  // no upload store or no user.
  if (ids.empty()) return std::vector<Upload>{};
  if (uploads == nullptr || user_id == 0) return Fail(ErrNoUploads);
  std::vector<Upload> out;
  // All or nothing: the first id that fails ends the call. The result keeps the order of the ids,
  // and an id given twice is looked up and attached twice.
  for (const auto& id : ids) {
    auto got = uploads->Find(ctx, workspace_id, user_id, id);
    if (!got) {
      if (base::Is(got.error(), ErrNoSuchUpload)) {
        return Fail(
            Errorf("{}: {} is not a file the person uploaded. Use the file id shown beside a file's name "
                   "where it was attached",
                   ErrCannotAttach, base::Quote(id)));
      }
      if (base::Is(got.error(), ErrUploadNotKept)) {
        return Fail(Errorf("{}: the file {} is no longer kept. Ask the person to upload it again", ErrCannotAttach,
                           base::Quote(id)));
      }
      // Any other failure keeps its cause and is not marked ErrCannotAttach, since the file itself
      // may be fine.
      return Fail(Errorf("the file {} could not be read: {}", base::Quote(id), got.error()));
    }
    out.push_back(std::move(*got));
  }
  return out;
}

Result<Written> WriteMessage(std::string_view sender, base::Time date, const Draft& d) {
  auto id = FreshID(sender, date);
  if (!id) return Fail(id.error());
  // The id is copied here and moved only in the return below, so the message and Written carry the
  // same one.
  auto bytes = mail::mime::Write(OutgoingOf(sender, date, d, *id));
  if (!bytes) return Fail(bytes.error());
  return Written{.Bytes = std::move(*bytes), .MessageID = std::move(*id)};
}

Result<std::unique_ptr<mail::smtp::Client>> OpenSMTP(const base::Context& ctx, const Reach& reach, const Config& c) {
  const Server& s = c.SMTP;
  // Checked before dialing, so a mailbox that only reads gets a clear answer instead of a
  // connection error.
  if (!c.CanSend()) return Fail(ErrNoOutgoingServer);
  const mail::Roots roots = c.CACert.empty() ? reach.Roots : mail::RootsFromPEM(c.CACert);
  auto conn = mail::Connect(ctx, s.Host, s.Port, s.Mode(), roots, reach.Dial, "smtp");
  if (!conn) return Fail(conn.error());
  auto client = std::make_unique<mail::smtp::Client>(std::move(*conn));
  client->CommandTimeout(kCommandTimeout);
  client->DataTimeout(kDataTimeout);
  // The result is judged differently below: with STARTTLS a failed greeting is reported as a
  // failure to encrypt, otherwise as an unreachable server.
  auto hello = client->Hello("localhost");
  if (s.Mode() == mail::Security::kSTARTTLS) {
    if (hello) {
      auto tls = roots(s.Host, "smtp");
      // The name is passed again because SMTP starts over after the upgrade and the client must
      // greet the server anew.
      hello = tls ? client->StartTLS(*tls, "localhost") : Result<void>(Fail(tls.error()));
    }
    if (!hello) {
      client->Connection().Close();
      return Fail(Errorf("the outgoing server would not encrypt the connection: {}", hello.error()));
    }
  } else if (!hello) {
    client->Connection().Close();
    return Fail(Errorf("{}: {}:{}: {}", mail::ErrUnreachable, s.Host, s.Port, hello.error()));
  }
  return client;
}

Result<void> SignIn(mail::smtp::Client& client, std::string_view token, const Config& c) {
  if (!token.empty()) return client.AuthXOAuth2(c.SMTPUsername(), token);
  auto methods = client.AuthMethods();
  bool plain = std::find(methods.begin(), methods.end(), "PLAIN") != methods.end();
  bool login = std::find(methods.begin(), methods.end(), "LOGIN") != methods.end();
  // LOGIN is used only when the server offers it without PLAIN. When neither is listed PLAIN is
  // still tried, and any refusal comes back as the error.
  if (!plain && login) return client.AuthLogin(c.SMTPUsername(), c.Password);
  return client.AuthPlain(c.SMTPUsername(), c.Password);
}

// The date and id made here serve only for measuring; Send makes its own, so the real size can
// differ by a few bytes.
Result<void> Fits(const base::Context& ctx, const Sending& s, const Config& c, const Draft& d) {
  base::Time now = s.Clock != nullptr ? s.Clock->Now() : base::SystemClock().Now();
  auto id = FreshID(c.Address, now);
  if (!id) return Fail(id.error());
  auto size = mail::mime::Measure(OutgoingOf(c.Address, now, d, *id));
  if (!size) return Fail(size.error());
  if (*size <= kMeasuredAbove) return {};
  auto client = OpenSMTP(ctx, s.Reach, c);
  // The added words tell the reader that the connection failed while asking for the limit, not
  // while sending.
  if (!client) return Fail(Errorf("{} (asked how large a message it takes)", client.error()));
  int64_t limit = (*client)->SizeLimit();
  (*client)->Quit();
  // A limit of 0 or less counts as none stated, and the message passes. With a limit of 25000000,
  // a message of 27300000 is refused as 27.3 MB against 25.0 MB.
  if (limit > 0 && *size > limit) {
    return Fail(
        Errorf("{}: it is {} as it would be sent (a file grows by about a third when it is encoded for "
               "mail), and {} takes at most {}. Attach fewer or smaller files",
               ErrTooLarge, HumanSize(*size), c.SMTP.Host, HumanSize(limit)));
  }
  return {};
}

Result<Sent> Send(const base::Context& ctx, std::string_view token, const Sending& s, const Config& c, const Draft& d) {
  // An address that could end a command is refused before anything goes out.
  for (const auto* list : {&d.To, &d.Cc, &d.Bcc}) {
    for (const auto& r : *list) {
      if (auto ok = mail::smtp::CheckAddress(r.Addr); !ok) return Fail(Errorf("{}: {}", ErrNotAccepted, ok.error()));
    }
  }
  if (auto ok = mail::smtp::CheckAddress(c.Address); !ok) return Fail(Errorf("{}: {}", ErrNotAccepted, ok.error()));
  base::Time now = s.Clock != nullptr ? s.Clock->Now() : base::SystemClock().Now();
  // Written before connecting, so a draft that cannot be turned into a message fails without
  // troubling the server.
  auto written = WriteMessage(c.Address, now, d);
  if (!written) return Fail(written.error());
  auto opened = OpenSMTP(ctx, s.Reach, c);
  if (!opened) return Fail(opened.error());
  auto& client = **opened;
  // Failures from here on drop the connection without QUIT, which also abandons a half-finished
  // transaction.
  auto close = [&] { client.Connection().Close(); };
  if (auto ok = SignIn(client, token, c); !ok) {
    close();
    return Fail(Errorf("{}: {}", ErrSignInRefused, ok.error()));
  }
  // States the size up front, so a server can refuse a message that is too large before any of it
  // is transferred.
  if (auto ok = client.Mail(c.Address, static_cast<int64_t>(written->Bytes.size())); !ok) {
    close();
    return Fail(Errorf("{}: {}", ErrNotAccepted, ok.error()));
  }
  // This is the one place where Bcc recipients are named. A single refused recipient ends the
  // whole send, and since DATA has not begun, the others get nothing either.
  for (const auto* list : {&d.To, &d.Cc, &d.Bcc}) {
    for (const auto& r : *list) {
      if (auto ok = client.Rcpt(r.Addr); !ok) {
        close();
        return Fail(Errorf("{}: {}: {}", ErrNotAccepted, r.Addr, ok.error()));
      }
    }
  }
  if (auto ok = client.Data(); !ok) {
    close();
    return Fail(Errorf("{}: {}", ErrNotAccepted, ok.error()));
  }
  if (auto ok = client.Write(written->Bytes); !ok) {
    close();
    // Not marked ErrNotAccepted: handing over the bytes failed, and the server has not yet judged
    // the message.
    return Fail(Errorf("the message could not be handed over: {}", ok.error()));
  }
  // The server gives its verdict on the message here, so only after this succeeds does it count as
  // sent.
  if (auto ok = client.EndData(); !ok) {
    close();
    return Fail(Errorf("{}: {}", ErrNotAccepted, ok.error()));
  }
  // The result is not looked at, because the message is already accepted and a failed goodbye must
  // not be reported as a failed send.
  client.Quit();
  return Sent{.MessageID = written->MessageID, .Attachments = Listed(d.Attachments)};
}

// Takes the same connection and sign-in steps as Send and stops before MAIL. Success shows that
// the server and the credentials work, not that a given message would be accepted.
Result<void> CheckSending(const base::Context& ctx, std::string_view token, const Reach& reach, const Config& c) {
  auto opened = OpenSMTP(ctx, reach, c);
  if (!opened) return Fail(opened.error());
  if (auto ok = SignIn(**opened, token, c); !ok) {
    (*opened)->Connection().Close();
    return Fail(Errorf("{}: {}", ErrSignInRefused, ok.error()));
  }
  (*opened)->Quit();
  return {};
}

}  // namespace kuv::tools::email
