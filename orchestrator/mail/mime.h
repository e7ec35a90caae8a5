// Mail messages in MIME form, read and written with GMime: reading decodes
// transfer encodings, converts text to UTF-8 from its declared character
// set, decodes RFC 2047 words and reads address lists and References;
// writing makes the four layouts of an outgoing message (plain, plain with
// HTML, either with attachments), text as quoted-printable and files as
// base64 streamed from their stores.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "filestore/filestore.h"

namespace kuv::mail::mime {

// ---- Reading ----------------------------------------------------------------

struct Part {
  std::string Name;
  std::string Type;
  int64_t Size = 0;
};

struct Message {
  std::string Date;          // RFC 3339 with the header's own offset; empty when none
  std::string From, To, Cc;  // written address lists; empty when missing
  std::string Subject;
  std::string MessageID;  // without angle brackets
  std::vector<std::string> References;
  std::string Plain;  // the first text/plain part with content
  std::string HTML;   // the first text/html part with content
  std::vector<Part> Attachments;
  bool Broken = false;  // the walk of the parts stopped at a part it could not read
};

// "the message could not be parsed: ..." is the caller's; the error here
// is the cause.
base::Result<Message> Read(std::string_view raw);
// Only the header: Message-ID and References.
base::Result<Message> ReadHeader(std::string_view raw);

// RFC 2047 words of an unstructured header decoded.
std::string DecodeText(std::string_view raw);
// Of a phrase (a display name).
std::string DecodePhrase(std::string_view raw);
// An RFC 5322 date as RFC 3339 with its own offset ("Z" for none); empty
// when it does not read.
std::string DateRFC3339(std::string_view raw);

// An address in written form: `"Name" <addr>`, the name as RFC 2047 words
// when it is not printable ASCII; without a name "<addr>", or the bare
// address when `bare` is set.
std::string Mailbox(std::string_view name, std::string_view address, bool bare);

// ---- Writing ----------------------------------------------------------------

struct Address {
  std::string Name;
  std::string Addr;
};

// Exactly one address, bare or a display name with the address in angle
// brackets; anything else (two addresses, a group, no at sign) fails.
base::Result<Address> ParseAddress(std::string_view text);

struct File {
  std::string Name;
  std::string MediaType;  // empty goes out as application/octet-stream
  std::function<base::Result<filestore::File>()> Open;
};

struct Outgoing {
  std::string From;  // the sender's address, written alone in angle brackets
  base::Time Date;   // written in the local zone
  std::vector<Address> To, Cc;
  std::string Subject;
  std::string Text;
  std::string HTML;  // empty for a plain message
  std::vector<File> Files;
  std::string MessageID;  // without angle brackets
  std::string InReplyTo;  // without angle brackets; empty for a new message
  std::vector<std::string> References;
};

// A file that cannot be opened: "the file %s could not be read: %w".
// Anything else of the writer: "could not write the message: %w".
base::Result<std::string> Write(const Outgoing& m);
// The byte count of what Write would give, without keeping it.
base::Result<int64_t> Measure(const Outgoing& m);

}  // namespace kuv::mail::mime
