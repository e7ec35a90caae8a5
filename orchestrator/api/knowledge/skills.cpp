// Skills as people look after them from the console: packages uploaded
// many at a time, the skills screen in one read, search, the skill's own
// title, description, status and live version, drafts edited in the
// console, and one file read or downloaded.
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "api/conventions.h"
#include "api/guard/guard.h"
#include "api/knowledge/knowledge.h"
#include "api/multipart.h"
#include "base/syserror.h"
#include "base/text.h"
#include "base/uniquefd.h"
#include "skillpkg/skillpkg.h"

namespace kuv::api::knowledge {
namespace {

// 101 MiB: the refusal speaks of 100 MB.
constexpr size_t kImportBodyLimit = 105906176;
// Used only in the refusal text. The bound that is enforced is kImportBodyLimit, so change the two
// together.
constexpr int kImportMB = 100;
constexpr size_t kMaxPackages = 50;
// Counted in characters, not bytes. The refusals in Update spell out 255 and 1024 by hand and must
// follow if these two change.
constexpr size_t kMaxTitle = 255;
constexpr size_t kMaxDescription = 1024;

// One uploaded package spooled to an unnamed temporary file and mapped for
// reading, so that the form is never held in memory; both go with it.
class SpooledPart {
 public:
  // Takes over the descriptor. Nothing is mapped yet: the file is filled through Fd() first, then
  // Open maps it.
  SpooledPart(std::string name, base::UniqueFd fd) : name_(std::move(name)), fd_(std::move(fd)) {}
  // Leaves the source without a mapping, so its destructor has nothing to unmap. Upload moves
  // parts into a vector, and the vector moves them again as it grows; a plain copy of the pointer
  // would unmap the same memory twice.
  SpooledPart(SpooledPart&& other) noexcept
      : name_(std::move(other.name_)),
        fd_(std::move(other.fd_)),
        map_(std::exchange(other.map_, nullptr)),
        size_(std::exchange(other.size_, 0)) {}
  SpooledPart(const SpooledPart&) = delete;
  SpooledPart& operator=(const SpooledPart&) = delete;
  SpooledPart& operator=(SpooledPart&&) = delete;
  ~SpooledPart() {
    // size_ must still be the length given to mmap, which is why Open sets it once and resets it
    // only when no mapping was made.
    if (map_ != nullptr) ::munmap(map_, size_);
  }

  // Lends the descriptor for writing; the part still owns and closes it.
  int Fd() const { return fd_.Get(); }

  // Maps what was written; an empty file needs no mapping.
  base::Result<app::SkillUpload> Open() {
    struct stat st {};
    if (::fstat(fd_.Get(), &st) != 0) return base::Fail(base::Errorf("stat: {}", base::ErrnoText(errno)));
    // The length is taken from the file as it stands now, so call this once, after the last write.
    size_ = static_cast<size_t>(st.st_size);
    // mmap refuses a length of zero. An empty file therefore keeps map_ null, and the view below
    // is a valid empty one.
    if (size_ > 0) {
      void* m = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_.Get(), 0);
      if (m == MAP_FAILED) {
        size_ = 0;
        return base::Fail(base::Errorf("map: {}", base::ErrnoText(errno)));
      }
      map_ = m;
    }
    // The upload's content is a view into the mapping, not a copy, so this part must outlive the
    // upload.
    return app::SkillUpload{name_, std::string_view(static_cast<const char*>(map_), size_),
                            static_cast<int64_t>(size_)};
  }

 private:
  std::string name_;
  base::UniqueFd fd_;
  void* map_ = nullptr;
  size_t size_ = 0;
};

// A file that is gone once closed: created and unlinked at once.
base::Result<base::UniqueFd> TemporaryFile() {
  // mkstemp replaces the six X in place, so the path has to be a writable string; the finished
  // name is then the one unlinked.
  std::string path = (std::filesystem::temp_directory_path() / "kuv-skill.XXXXXX").string();
  base::UniqueFd fd(::mkstemp(path.data()));
  if (!fd) return base::Fail(base::Errorf("create a temporary file: {}", base::ErrnoText(errno)));
  ::unlink(path.c_str());
  return fd;
}

// Writes all of `n` bytes; false on a failed write.
bool WriteAll(int fd, const char* data, size_t n) {
  // write may take less than it was given. If 40000 of 65536 bytes go out, data moves on by 40000
  // and the loop tries the remaining 25536.
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      // Interrupted by a signal before anything was written: try again. Other errors leave errno
      // as it is, and the caller puts it in its message.
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Import refusals are reported as an error on the form's "file" field, so the console can show
// them beside the file picker.
void RefuseFile(Response& res, std::string text) { WriteFieldErrors(res, {{"file", std::move(text)}}); }

// Follows the pattern of the brain handlers: helpers given res answer for themselves, and the
// workspace comes from the guard. Holds references only, so the library and the permissions must
// outlive the routes.
struct SkillHandlers {
  app::Knowledge& library;
  app::Permissions& rights;

  void View(Request& req, Response& res) {
    auto o = library.SkillView(req.Ctx, guard::WorkspaceOf(req), QueryID(req, "skill"), QueryID(req, "version"));
    if (!o) return WriteStoreError(res, library.Log(), o.error());
    WriteJSON(res, http::status::ok, app::ToJson(*o));
  }

  void Search(Request& req, Response& res) {
    const std::string q = req.QueryValue("q");
    if (base::TrimSpace(q).empty()) return WriteJSON(res, http::status::ok, base::Json::array());
    auto found = library.SearchSkills(req.Ctx, guard::WorkspaceOf(req), q, static_cast<int>(SearchLimit(req)));
    if (!found) return WriteStoreError(res, library.Log(), found.error());
    base::Json out = base::Json::array();
    for (const auto& s : *found) out.push_back(model::ToJson(s));
    WriteJSON(res, http::status::ok, out);
  }

  // Works in three passes: spool each package to its own temporary file while the form streams in,
  // map them all, then hand them to the library in one call. Nothing is imported unless the whole
  // form was read and the count is within the limit. Any early return drops parts, which closes
  // and unmaps what was spooled so far.
  void Upload(Request& req, Response& res) {
    auto form = Multipart::Open(req.Header("Content-Type"), req.Body.get());
    if (!form) return RefuseFile(res, "That was not an uploaded file.");
    // A broken form: the body passed its bound, or it was no form at all.
    auto broken = [&](const base::Error& err) {
      if (base::Is(err, ErrBodyTooLarge)) {
        return RefuseFile(res, fmt::format("One import may carry up to {} MB, and that was more.", kImportMB));
      }
      RefuseFile(res, "That was not an uploaded file.");
    };
    std::vector<SpooledPart> parts;
    size_t count = 0;
    // One buffer serves all parts, so memory use while spooling does not grow with the size of a
    // package.
    char buf[64 * 1024];
    for (;;) {
      auto part = form->Next();
      if (!part) return broken(part.error());
      if (!*part) break;
      // Other form fields and file inputs left empty are passed over and do not count toward the
      // limit.
      if ((*part)->Name != "file" || (*part)->FileName.empty()) continue;
      // Packages past the limit are counted for the refusal, never kept.
      if (++count > kMaxPackages) continue;
      auto fd = TemporaryFile();
      if (!fd) return WriteStoreError(res, library.Log(), base::Errorf("open the uploaded package: {}", fd.error()));
      SpooledPart spooled((*part)->FileName, std::move(*fd));
      // A read of zero bytes ends this part, not the form; the outer loop then asks for the next
      // one.
      for (;;) {
        auto n = form->Read(buf, sizeof buf);
        if (!n) return broken(n.error());
        if (*n == 0) break;
        if (!WriteAll(spooled.Fd(), buf, *n)) {
          return WriteStoreError(res, library.Log(),
                                 base::Errorf("open the uploaded package: write: {}", base::ErrnoText(errno)));
        }
      }
      parts.push_back(std::move(spooled));
    }
    // Judged only after the whole form was read, so that the number is exact: with 53 packages, 50
    // are spooled and the refusal says 53.
    if (count == 0) return RefuseFile(res, "Choose a skill package to import.");
    if (count > kMaxPackages) {
      return RefuseFile(res, fmt::format("Up to {} packages at a time, and that was {}.", kMaxPackages, count));
    }
    // The uploads point into the mappings held by parts, so parts must stay alive and unchanged
    // until ImportSkills has returned.
    std::vector<app::SkillUpload> uploads;
    for (auto& p : parts) {
      auto opened = p.Open();
      if (!opened)
        return WriteStoreError(res, library.Log(), base::Errorf("open the uploaded package: {}", opened.error()));
      uploads.push_back(std::move(*opened));
    }
    auto actor = guard::ActingOr(rights, req, res);
    if (!actor) return;
    auto results = library.ImportSkills(req.Ctx, guard::WorkspaceOf(req), uploads, *actor);
    if (!results) return WriteStoreError(res, library.Log(), results.error());
    base::Json list = base::Json::array();
    for (const auto& r : *results) list.push_back(app::ToJson(r));
    WriteJSON(res, http::status::ok, base::Json{{"results", std::move(list)}});
  }

  // Saves title, description, status and live version together, then answers with the skill as
  // stored. All checks come before the library call, so a refused body changes nothing.
  void Update(Request& req, Response& res) {
    auto id = PathID(req, res, "skillID");
    if (!id) return;
    store::SkillUpdate u;
    if (!DecodeJSON(req, res,
                    JsonFields()
                        .Text("title", u.Title)
                        .Text("description", u.Description)
                        .Text("status", u.Status)
                        .Int("version_id", u.VersionID))) {
      return;
    }
    if (u.Status != "active" && u.Status != "disabled") {
      return WriteFieldErrors(res, {{"status", "A skill is either active or disabled."}});
    }
    // RuneCount counts code points: 255 letters "é" take 510 bytes in UTF-8 and still pass.
    if (base::RuneCount(u.Title) > kMaxTitle) {
      return WriteFieldErrors(res, {{"title", "A name can be at most 255 characters."}});
    }
    if (base::RuneCount(u.Description) > kMaxDescription) {
      return WriteFieldErrors(res, {{"description", "A description can be at most 1024 characters."}});
    }
    u.Title = std::string(base::TrimSpace(u.Title));
    u.Description = std::string(base::TrimSpace(u.Description));
    auto actor = guard::ActingOr(rights, req, res);
    if (!actor) return;
    const int64_t ws = guard::WorkspaceOf(req);
    if (auto updated = library.ChangeSkill(req.Ctx, ws, *id, *actor, u); !updated) {
      return WriteStoreError(res, library.Log(), updated.error());
    }
    auto skill = library.SkillByID(req.Ctx, ws, *id);
    if (!skill) return WriteStoreError(res, library.Log(), skill.error());
    WriteJSON(res, http::status::ok, model::ToJson(*skill));
  }

  // Turns a list of file edits into a new draft version. The body is checked in two stages: wrong
  // JSON types are a 400, while a well-formed list that makes no sense is a field error on
  // "edits".
  void Draft(Request& req, Response& res) {
    auto id = PathID(req, res, "skillID");
    if (!id) return;
    app::SkillEdit edit;
    base::Json edits;
    if (!DecodeJSON(req, res, JsonFields().Int("from", edit.From).Value("edits", edits))) return;
    // null is let through: looping over it yields nothing, and it ends as "Nothing was edited."
    // below.
    if (!edits.is_null() && !edits.is_array()) {
      return WriteError(res, http::status::bad_request, "invalid_request", "malformed JSON body");
    }
    for (const auto& e : edits) {
      // The types must be checked before value() is called, because value() throws when the key
      // holds something other than a string.
      if (!e.is_object() || (e.contains("path") && !e["path"].is_string()) ||
          (e.contains("text") && !e["text"].is_string())) {
        return WriteError(res, http::status::bad_request, "invalid_request", "malformed JSON body");
      }
      // A missing key reads as "". An empty path is refused just below, while an empty text goes
      // on as the file's new content.
      edit.Edits.push_back({e.value("path", ""), e.value("text", "")});
    }
    if (edit.Edits.empty()) return WriteFieldErrors(res, {{"edits", "Nothing was edited."}});
    for (const auto& e : edit.Edits) {
      if (base::TrimSpace(e.Path).empty()) return WriteFieldErrors(res, {{"edits", "An edit has no file."}});
    }
    auto actor = guard::ActingOr(rights, req, res);
    if (!actor) return;
    auto drafted = library.DraftSkillVersion(req.Ctx, guard::WorkspaceOf(req), *id, edit, *actor);
    if (!drafted) {
      // When the package rules turn the edits down, their reason is shown to the user as a field
      // error; everything else is a store error.
      if (auto r = skillpkg::RejectionOf(drafted.error())) return WriteFieldErrors(res, {{"edits", r->Reason}});
      return WriteStoreError(res, library.Log(), drafted.error());
    }
    WriteJSON(res, http::status::created,
              base::Json{{"version", model::ToJson(drafted->Version)}, {"changed", drafted->Changed}});
  }

  // Both ids come from the path and both are passed on, so the library can tell which skill the
  // version is meant to belong to.
  void Discard(Request& req, Response& res) {
    auto skill_id = PathID(req, res, "skillID");
    if (!skill_id) return;
    auto version_id = PathID(req, res, "versionID");
    if (!version_id) return;
    auto actor = guard::ActingOr(rights, req, res);
    if (!actor) return;
    if (auto r = library.DiscardSkillVersion(req.Ctx, guard::WorkspaceOf(req), *skill_id, *version_id, *actor); !r) {
      return WriteStoreError(res, library.Log(), r.error());
    }
    res.Write(http::status::no_content, "");
  }

  void DeleteSkill(Request& req, Response& res) {
    auto id = PathID(req, res, "skillID");
    if (!id) return;
    if (auto r = library.RemoveSkill(req.Ctx, guard::WorkspaceOf(req), *id); !r) {
      return WriteStoreError(res, library.Log(), r.error());
    }
    res.Write(http::status::no_content, "");
  }

  void File(Request& req, Response& res) {
    auto id = PathID(req, res, "fileID");
    if (!id) return;
    auto f = library.SkillFile(req.Ctx, guard::WorkspaceOf(req), *id);
    if (!f) return WriteStoreError(res, library.Log(), f.error());
    WriteJSON(res, http::status::ok, model::ToJson(*f));
  }

  void Download(Request& req, Response& res) {
    auto id = PathID(req, res, "fileID");
    if (!id) return;
    auto f = library.SkillFile(req.Ctx, guard::WorkspaceOf(req), *id);
    if (!f) return WriteStoreError(res, library.Log(), f.error());
    // Bytes to keep, never a page shown in the server's origin.
    res.Header.set(http::field::content_type, "application/octet-stream");
    // Keeps the browser from guessing a type from the bytes and treating the file as something
    // other than a download.
    res.Header.set("X-Content-Type-Options", "nosniff");
    res.Header.set(http::field::content_disposition, "attachment");
    // Binary tells which of the two members holds the content. f is local and not used again, so
    // the content can be moved out.
    res.Write(http::status::ok, f->Binary ? std::move(f->Bytes) : std::move(f->Text));
  }
};

}  // namespace

// Drafting and discarding a version both ask for skills:create, as uploading does; skills:edit
// covers the skill's own fields and skills:delete the whole skill. Files are addressed by their
// own id under a separate prefix.
void MountSkills(const Router& guarded, app::Knowledge& library, app::Permissions& rights) {
  auto h = std::make_shared<SkillHandlers>(SkillHandlers{library, rights});
  auto bind = [h](void (SkillHandlers::*fn)(Request&, Response&)) { return BindTo(h, fn); };
  Router skills = guarded.Route("/skills");
  guard::Need(skills, rights, "skills:view").Get("/view", bind(&SkillHandlers::View));
  guard::Need(skills, rights, "skills:view").Get("/search", bind(&SkillHandlers::Search));
  // Mounted as a stream with a body limit of its own: Upload reads the body piece by piece, and
  // passing the limit shows up there as ErrBodyTooLarge.
  guard::Need(skills, rights, "skills:create").Stream("", bind(&SkillHandlers::Upload), kImportBodyLimit);
  guard::Need(skills, rights, "skills:edit").Put("/{skillID}", bind(&SkillHandlers::Update));
  guard::Need(skills, rights, "skills:create").Post("/{skillID}/versions", bind(&SkillHandlers::Draft));
  guard::Need(skills, rights, "skills:create").Delete("/{skillID}/versions/{versionID}", bind(&SkillHandlers::Discard));
  guard::Need(skills, rights, "skills:delete").Delete("/{skillID}", bind(&SkillHandlers::DeleteSkill));

  Router files = guarded.Route("/skill-files");
  guard::Need(files, rights, "skills:view").Get("/{fileID}", bind(&SkillHandlers::File));
  guard::Need(files, rights, "skills:view").Get("/{fileID}/download", bind(&SkillHandlers::Download));
}

}  // namespace kuv::api::knowledge
