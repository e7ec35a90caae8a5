// Small services: what a person says while a turn runs, the person's time
// zone, and uploaded files handed to tools.
#include <map>

#include <date/tz.h>
#include <fmt/format.h>

#include "agent/turn.h"
#include "app/dashboards.h"
#include "app/said.h"
#include "app/uploads.h"
#include "app/zones.h"
#include "base/jsonenc.h"
#include "base/timefmt.h"
#include "state/state.h"
#include "store/errors/errors.h"
#include "store/store.h"

namespace kuv::app {

using base::Context;
using base::Errorf;
using base::Fail;
using base::Result;

// UploadOf returns this when the attachment lookup finds no row for this workspace, user and id.
// ErrUploadGone means the row exists but its stored file does not.
const base::Error ErrNoSuchUpload = base::Error::Sentinel("no such file");
const base::Error ErrUploadGone = base::Error::Sentinel("the file is no longer kept");

namespace {

// Add passes this with each write of the whole list, so the items of one conversation share one
// entry and one lifetime.
constexpr auto kSaidLifetime = std::chrono::minutes(10);
constexpr std::string_view kZoneSetting = "time_zone";

std::string SaidKey(int64_t conversation_id) { return fmt::format("chat:said:{}", conversation_id); }

// The heard items at `key`; nothing for an absent entry.
Result<std::vector<agent::Heard>> ReadHeard(const Context& ctx, state::Store& store, const std::string& key) {
  auto raw = store.Get(ctx, key);
  if (!raw) return Fail(raw.error());
  std::vector<agent::Heard> items;
  // An absent entry is an empty list rather than an error, so the first Add of a conversation
  // starts from nothing.
  if (!*raw) return items;
  const auto list = base::ParseJson(**raw);
  // A value that is no list is an error, not an empty list: Add then stops before its Set and
  // leaves the entry as it is.
  if (!list || !list->is_array()) {
    return Fail(Errorf("read {}: {}", base::Quote(key), base::Error("not a JSON list")));
  }
  for (const auto& entry : *list) {
    agent::Heard h;
    if (auto r = agent::FromJson(entry, h); !r) return Fail(Errorf("read {}: {}", base::Quote(key), r.error()));
    items.push_back(std::move(h));
  }
  return items;
}

}  // namespace

// Appends by reading the stored list, adding one item and writing the whole list back. A failed
// read ends the call, since writing then would replace what is stored with the new item alone.
Result<> Said::Add(const Context& ctx, int64_t conversation_id, std::string_view text,
                   const std::vector<std::string>& attachments) {
  // Held from the read to the write. Without it two calls could read the same list, and the later
  // write would drop the other's item; a Take in between could have its items written back.
  std::lock_guard lock(mu_);
  const std::string key = SaidKey(conversation_id);
  auto items = ReadHeard(ctx, *store_, key);
  if (!items) return Fail(items.error());
  items->push_back(agent::Heard{std::string(text), attachments});
  base::Json list = base::Json::array();
  for (const auto& h : *items) list.push_back(agent::ToJson(h));
  return store_->Set(ctx, key, list.dump(), kSaidLifetime);
}

// Hands out the waiting items and removes them. Failures are not reported: the caller gets an
// empty list, as when nothing was said.
std::vector<agent::Heard> Said::Take(const Context& ctx, int64_t conversation_id) {
  std::lock_guard lock(mu_);
  const std::string key = SaidKey(conversation_id);
  auto items = ReadHeard(ctx, *store_, key);
  if (!items || items->empty()) return {};
  // The items are returned only once their entry is deleted. After a failed delete they may still
  // be stored, and returning them now could let the next Take return them again.
  if (!store_->Delete(ctx, key)) return {};
  return std::move(*items);
}

// An empty string stands for no user, no stored zone and a failed read alike.
std::string PersonZones::PersonZone(const Context& ctx, int64_t user_id) {
  if (user_id == 0) return "";
  auto zone = settings_.Get(ctx, user_id, kZoneSetting);
  if (zone) return *zone;
  // A person without a stored zone is an ordinary case and is not logged; other errors are.
  if (!base::Is(zone.error(), store::ErrNotFound)) {
    log_.Warn().Int("user_id", user_id).Err(zone.error()).Msg("read the person's time zone");
  }
  return "";
}

// Returns the zone in force after the call: the new one only when it was stored, otherwise the one
// kept before, which may be empty.
std::string PersonZones::RememberZone(const Context& ctx, int64_t user_id, std::string_view zone) {
  std::string kept = PersonZone(ctx, user_id);
  // Settles the cases that need no write before the zone is looked up. A zone of exactly
  // kLongestZone characters still goes on, and one equal to the stored zone costs no write.
  if (user_id == 0 || zone.empty() || zone.size() > kLongestZone || kept == zone) return kept;
  if (!UsableZone(zone)) {
    log_.Debug().Str("zone", zone).Msg("a chat said a time zone this machine does not know");
    return kept;
  }
  if (auto r = settings_.Set(ctx, user_id, kZoneSetting, zone); !r) {
    log_.Warn().Int("user_id", user_id).Err(r.error()).Msg("remember the person's time zone");
    return kept;
  }
  return std::string(zone);
}

// Keys match exactly: "pdf" gives "application/pdf", while "PDF" or ".pdf" gives an empty string,
// as an unknown type does. The std::less<> comparator lets find take the string_view without
// building a std::string.
std::string MediaTypeOf(std::string_view file_type) {
  static const std::map<std::string, std::string, std::less<>> types = {
      {"md", "text/plain"},
      {"txt", "text/plain"},
      {"csv", "text/csv"},
      {"rtf", "application/rtf"},
      {"xml", "application/xml"},
      {"pdf", "application/pdf"},
      {"json", "application/json"},
      {"jpg", "image/jpeg"},
      {"png", "image/png"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"heic", "image/heic"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
  };
  auto it = types.find(file_type);
  return it == types.end() ? "" : it->second;
}

// Finds the row first and only then tries the file, so that the two sentinel errors tell an
// unknown id from a file that has gone. Other failures are wrapped with the step that failed.
Result<Upload> UploadedFiles::UploadOf(const Context& ctx, int64_t workspace_id, int64_t user_id,
                                       std::string_view public_id) {
  auto found = attachments_.ByPublicID(ctx, workspace_id, user_id, std::string(public_id));
  if (!found) {
    if (base::Is(found.error(), store::ErrNotFound)) return Fail(ErrNoSuchUpload);
    return Fail(Errorf("look up the file: {}", found.error()));
  }
  auto opened = files_.Open(workspace_id, found->PublicID);
  if (!opened) {
    if (base::Is(opened.error(), filestore::ErrNoSuchFile)) return Fail(ErrUploadGone);
    return Fail(Errorf("open the file: {}", opened.error()));
  }
  // Opened only to learn that the file is there; closing a file read from changes nothing on the disk.
  if (auto closed = opened->Close(); !closed) {
    log_.Debug().Err(closed.error()).Str("file", found->PublicID).Msg("an upload opened to find it did not close");
  }
  // The Open function holds its own copies of files_ and the two ids, so it does not refer to this
  // object or to the arguments. It opens the file anew when called, and can still fail if the file
  // went after the check above.
  return Upload{
      .Name = found->FileName,
      .MediaType = MediaTypeOf(found->FileType),
      .Size = found->SizeBytes,
      .Open = [files = files_, workspace_id, id = found->PublicID] { return files.Open(workspace_id, id); },
  };
}

}  // namespace kuv::app
