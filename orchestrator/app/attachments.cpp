/*
 * Turns a person's uploads into text for a model, and serves pictures, PDF files and uploads to
 * the tools on the person's computer. Text looks up the ids, then takes each file's text from its
 * stored extraction, from the file-text reader, or from a model picked by the Gateway's file
 * rules. Requests to a model go through ReadWithModel, which both classes use. In Text a file that
 * fails becomes a sentence in the message and leaves the other files' text in place, while
 * PictureReader hands errors back to its caller.
 */
#include "app/attachments.h"

#include <algorithm>

#include "app/turninputs.h"
#include "app/uploads.h"
#include "base/text.h"
#include "filestore/filestore.h"
#include "filetext/filetext.h"
#include "model/config_records.h"
#include "model/conversation.h"
#include "model/names.h"
#include "provider/gateway.h"
#include "provider/provider.h"
#include "store/errors/errors.h"
#include "store/store.h"

namespace kuv::app {

using base::Context;
using base::Errorf;
using base::Fail;
using base::Result;

// The answer ExtractionOf gets with this prompt is stored and stands in for the file from then on,
// so detail the model leaves out here is missing from later turns as well.
const std::string_view kDescribePrompt =
    "Describe the contents of this file completely and faithfully, so that somebody who cannot see it can work "
    "with it.\n\nInclude the text it contains, its structure, and anything visible that carries meaning: tables, "
    "figures, labels, handwriting, signatures, stamps.\n\nReport what is there. Do not summarize away detail, and do "
    "not add anything that is not there.";

namespace {

// Addressed to the model, in place of the file's text; the error itself goes to the log.
constexpr std::string_view kNotRead =
    "This file could not be read. Tell the person so, and do not guess at what it contained.";

// Membership in model::kDefaultFileTypes decides, so a change to that list also changes what
// Unread reports, how Text labels a file and what Readable accepts.
bool PictureOrPDF(std::string_view type) {
  return std::find(model::kDefaultFileTypes.begin(), model::kDefaultFileTypes.end(), type) !=
         model::kDefaultFileTypes.end();
}

// Reads chunks of up to 64 KiB until a read returns 0 bytes. With full chunks, 150,000 bytes take
// reads of 65,536, 65,536 and 18,928, then one of 0. A failed read drops what was gathered, so
// callers get complete content or an error.
Result<std::string> Whole(filestore::File& file) {
  std::string bytes;
  char buf[64 * 1024];
  for (;;) {
    auto n = file.Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    bytes.append(buf, *n);
  }
  return bytes;
}

}  // namespace

// Rules are tried in their listed order and the first match wins, so a broad rule placed ahead of
// a narrow one hides it.
std::optional<int64_t> Attachments::ReaderFor(const model::Agent* agent, std::string_view file_type) {
  if (agent == nullptr || !agent->FileRules) return std::nullopt;
  for (const auto& rule : *agent->FileRules) {
    if (rule.Matches(file_type)) return rule.ModelID;
  }
  return std::nullopt;
}

// An empty result is the good case. A request needs both a rule that names a model and a media
// type to send along with the bytes.
std::optional<base::Error> Attachments::Unreadable(const model::Agent* agent, std::string_view file_type) {
  if (!ReaderFor(agent, file_type)) return Errorf("no rule covers a {} file", file_type);
  if (MediaTypeOf(file_type).empty()) return Errorf("a {} file has no type a model could be told", file_type);
  return std::nullopt;
}

Result<std::string> Attachments::ReadWithModel(const Context& ctx, int64_t workspace_id, const model::Agent* agent,
                                               std::string_view file_name, std::string_view file_type,
                                               std::string bytes, std::string_view instructions) {
  // Must come first: the next line dereferences ReaderFor's optional, which this check has shown
  // to hold a model id.
  if (auto refused = Unreadable(agent, file_type)) return Fail(*refused);
  auto resolved = gateway_.Resolve(ctx, workspace_id, *ReaderFor(agent, file_type));
  if (!resolved) return Fail(Errorf("resolve the model that reads a {}: {}", file_type, resolved.error()));
  provider::GenerateRequest req;
  req.MaxTokens = kModelReadTokens;
  req.Messages.push_back(provider::Message{
      .Role = std::string(provider::kRoleUser),
      .Content = std::string(instructions),
      .Files = {provider::FilePart{std::string(file_name), MediaTypeOf(file_type), std::move(bytes)}},
  });
  // Derived from the caller's context, so the request ends at the caller's cancel or at the
  // deadline, whichever comes first.
  auto [read_ctx, cancel] = base::WithTimeout(ctx, kModelReadDeadline);
  auto answer = resolved->Provider->Generate(read_ctx, resolved->Prepare(req));
  cancel();
  if (!answer) return Fail(Errorf("read {}: {}", file_name, answer.error()));
  std::string text(base::TrimSpace(answer->Message.Content));
  // An answer of nothing but white space is an error, which keeps ExtractionOf from saving an
  // empty text as the file's extraction.
  if (text.empty()) return Fail(Errorf("{} was read and produced nothing", file_name));
  return text;
}

Result<std::string> Attachments::Stored(int64_t workspace_id, std::string_view public_id) {
  auto file = files_.Open(workspace_id, public_id);
  if (!file) return Fail(Errorf("open attachment: {}", file.error()));
  auto bytes = Whole(*file);
  if (!bytes) return Fail(Errorf("read attachment: {}", bytes.error()));
  return bytes;
}

Result<std::string> Attachments::ReadFile(int64_t workspace_id, std::string_view public_id,
                                          std::string_view file_type) {
  auto bytes = Stored(workspace_id, public_id);
  if (!bytes) return Fail(bytes.error());
  auto text = filetext::Text(file_type, *bytes);
  if (!text) return Fail(text.error());
  // FirstPart gives the opening part and whether that is already everything; a text that fits is
  // returned without being written to the file store.
  auto [first, whole] = filetext::FirstPart(*text);
  if (whole) return std::move(*text);
  // The full text has to be kept before the hint below promises it, so a failed write fails the
  // read.
  if (auto kept = files_.WriteText(workspace_id, public_id, *text); !kept) {
    return Fail(Errorf("keep the text of {}: {}", public_id, kept.error()));
  }
  // Counted in characters, not bytes, and used twice: with 20,000 of 50,000 shown, the hint says
  // "first 20000 of 50000" and "from 20000", the next character when counting from 0.
  const size_t shown = base::RuneCount(first);
  return first + fmt::format(
                     "\n\n[showing the first {} of {} characters of this file. {} with file {} and from {} reads "
                     "the rest]",
                     shown, base::RuneCount(*text), "look_back", base::Quote(public_id), shown);
}

Result<std::string> Attachments::ExtractionOf(const Context& ctx, const model::Agent* agent,
                                              const model::Attachment& a) {
  // The timestamp decides, not the text: an attachment with ExtractedAt set is never read again,
  // even if its Extraction is empty.
  if (a.ExtractedAt) return a.Extraction;
  Result<std::string> text;
  if (filetext::Reads(a.FileType)) {
    text = ReadFile(a.WorkspaceID, a.PublicID, a.FileType);
    if (!text) return Fail(Errorf("read {}: {}", a.FileName, text.error()));
  } else {
    // Asked before the bytes are loaded, so a type without a rule costs no file read.
    if (auto refused = Unreadable(agent, a.FileType)) return Fail(*refused);
    auto bytes = Stored(a.WorkspaceID, a.PublicID);
    if (!bytes) return Fail(bytes.error());
    text = ReadWithModel(ctx, a.WorkspaceID, agent, a.FileName, a.FileType, std::move(*bytes), kDescribePrompt);
    if (!text) return Fail(text.error());
  }
  // A failed save is only logged, because the text in hand still serves this turn. For a long text
  // file the saved extraction is the first part with its hint, not the full text.
  if (auto saved = attachments_.SaveExtraction(ctx, a.ID, *text); !saved) {
    log_.Warn().Str("attachment", a.PublicID).Err(saved.error()).Msg("extraction not stored");
  }
  return text;
}

// Keeps the order of the ids, and an id named twice gives two entries. A lookup that fails for
// whatever reason drops its id.
std::vector<model::Attachment> Attachments::Found(const Context& ctx, int64_t workspace_id, int64_t user_id,
                                                  const std::vector<std::string>& ids, bool log_missing) {
  std::vector<model::Attachment> found;
  for (const auto& id : ids) {
    auto a = attachments_.ByPublicID(ctx, workspace_id, user_id, id);
    if (a) {
      found.push_back(std::move(*a));
    } else if (log_missing) {
      log_.Warn().Str("attachment", id).Err(a.error()).Msg("attachment gone");
    }
  }
  return found;
}

std::pair<std::vector<std::string>, std::vector<std::string>> Attachments::Unread(const Context& ctx,
                                                                                  int64_t workspace_id, int64_t user_id,
                                                                                  const std::vector<std::string>& ids) {
  std::vector<std::string> pictures, pdfs;
  for (const auto& a : Found(ctx, workspace_id, user_id, ids, false)) {
    // A listed type other than "pdf" counts as a picture.
    if (a.ExtractedAt || !PictureOrPDF(a.FileType)) continue;
    (a.FileType == "pdf" ? pdfs : pictures).push_back(a.PublicID);
  }
  return {std::move(pictures), std::move(pdfs)};
}

// Files are read one after another, so the waits add up: three unread pictures can take up to
// three times kModelReadDeadline.
std::string Attachments::Text(const Context& ctx, int64_t workspace_id, int64_t user_id,
                              const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  auto found = Found(ctx, workspace_id, user_id, ids, true);
  if (found.empty()) return {};
  // Without the Gateway, stored extractions and text files still read;
  // pictures and PDF files fail as uncovered.
  auto gateway = agents_.GetByKey(ctx, workspace_id, kGatewayKey);
  const model::Agent* agent = gateway ? &*gateway : nullptr;
  std::string out = "\n\nThe person attached ";
  out += found.size() == 1 ? std::string("a file with their message. Here is what it contains:")
                           : fmt::format("{} files with their message. Here is what each contains:", found.size());
  for (const auto& a : found) {
    if (PictureOrPDF(a.FileType)) {
      out += fmt::format("\n\n--- {} (file id {}), as read for you ---\n", a.FileName, a.PublicID);
    } else {
      out += fmt::format("\n\n--- {} (file id {}) ---\n", a.FileName, a.PublicID);
    }
    auto text = ExtractionOf(ctx, agent, a);
    if (text) {
      out += *text;
    } else {
      log_.Warn().Str("attachment", a.PublicID).Err(text.error()).Msg("attachment not read");
      out += kNotRead;
    }
  }
  return out;
}

// A Gateway that cannot be loaded is an error here, since no other source of text is tried. The
// answer is not stored, so each call asks the model again.
Result<std::string> PictureReader::Read(const Context& ctx, int64_t workspace_id, std::string_view instructions,
                                        tools::machine::Picture picture) {
  auto gateway = agents_.GetByKey(ctx, workspace_id, kGatewayKey);
  if (!gateway) return Fail(Errorf("read the rules for reading pictures: {}", gateway.error()));
  return reading_.ReadWithModel(ctx, workspace_id, &*gateway, picture.Name, picture.Type, std::move(picture.Data),
                                instructions.empty() ? kDescribePrompt : instructions);
}

// An empty string means that the type can be read; otherwise the answer is the reason, as a
// sentence. The type is checked first, so other files cost no store lookup.
std::string PictureReader::Readable(const Context& ctx, int64_t workspace_id, std::string_view file_type) {
  if (!PictureOrPDF(file_type)) return fmt::format("a .{} file is not a picture or a PDF", file_type);
  auto gateway = agents_.GetByKey(ctx, workspace_id, kGatewayKey);
  if (!gateway) return "the rules for reading pictures and PDFs could not be read";
  if (!Attachments::Unreadable(&*gateway, file_type)) return "";
  return fmt::format("no model is set up to read .{} files: the Gateway's file rules name none for them", file_type);
}

// A file that is not there is a successful answer with Refusal set, which the tool can pass on;
// other store and file errors are returned as failures.
Result<tools::machine::Uploaded> PictureReader::Upload(const Context& ctx, int64_t workspace_id, int64_t user_id,
                                                       std::string_view public_id, bool head_only) {
  auto found = attachments_.ByPublicID(ctx, workspace_id, user_id, std::string(public_id));
  if (!found) {
    if (base::Is(found.error(), store::ErrNotFound)) {
      return tools::machine::Uploaded{.Refusal = fmt::format("no file {} was uploaded by the person", public_id)};
    }
    return Fail(Errorf("look up the file: {}", found.error()));
  }
  // Opened even when only the head is wanted, so a file whose content is gone is refused before
  // anyone relies on its name and type.
  auto file = files_.Open(workspace_id, found->PublicID);
  if (!file) {
    if (base::Is(file.error(), filestore::ErrNoSuchFile)) {
      return tools::machine::Uploaded{.Refusal = fmt::format("{} is no longer kept", found->FileName)};
    }
    return Fail(Errorf("open the file: {}", file.error()));
  }
  tools::machine::Uploaded out{.File = {.Name = found->FileName, .Type = found->FileType}};
  if (head_only) return out;
  auto bytes = Whole(*file);
  if (!bytes) return Fail(Errorf("read the file: {}", bytes.error()));
  out.File.Data = std::move(*bytes);
  return out;
}

}  // namespace kuv::app
