// Files sent with chat messages: uploads, which are kept only when this
// server or a model of the workspace can read them, the downloads of one's
// own uploads, and recordings turned into words. Bodies are read as they
// arrive, so a large upload is never held whole in memory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <istream>

#include "api/chatroutes/chat.h"
#include "api/conventions.h"
#include "api/guard/guard.h"
#include "api/multipart.h"
#include "app/chatfiles.h"
#include "base/text.h"
#include "filestore/filestore.h"
#include "filetext/filetext.h"
#include "model/ids.h"
#include "model/names.h"
#include "provider/gateway.h"
#include "provider/provider.h"
#include "store/errors/errors.h"

namespace kuv::api::chatroutes {
namespace {

// The file's 50 MiB and 1 MiB for the rest of the form.
constexpr size_t kUploadBodyLimit = 53477376;
constexpr int64_t kStoredFileLimit = 52428800;
constexpr size_t kDisplayNameLimit = 200;

void NotAnUpload(Response& res) {
  WriteError(res, http::status::bad_request, "invalid_request", "that was not a file upload");
}

// Reads a form to its closing boundary, handing the first part named
// "file" that carries a file name to `take`, which may read it or leave it.
// False when the body is not a well-formed form within its limit.
bool EachFile(Request& req, const std::function<void(Multipart&, const Multipart::Part&)>& take) {
  auto form = Multipart::Open(req.Header("Content-Type"), req.Body.get());
  if (!form) return false;
  bool taken = false;
  for (;;) {
    auto part = form->Next();
    if (!part) return false;
    if (!*part) return true;
    if (taken || (*part)->Name != "file" || (*part)->FileName.empty()) continue;
    taken = true;
    take(*form, **part);
  }
}

}  // namespace

std::string DisplayName(std::string_view file_name) {
  std::string name(file_name);
  std::replace(name.begin(), name.end(), '\\', '/');
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  if (auto slash = name.rfind('/'); slash != std::string::npos && name != "/") name = name.substr(slash + 1);
  name = std::string(base::TrimSpace(name));
  if (name.empty() || name == "." || name == "/") return "file";
  if (name.size() <= kDisplayNameLimit) return name;
  // Cut on a character boundary: continuation bytes are 10xxxxxx.
  size_t cut = kDisplayNameLimit;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

namespace {

struct UploadHandlers {
  app::Conversations& conv;
  app::ChatFiles& files;

  // The disk of the file store is full: the file was not kept, through no
  // fault of the file or of the person, and the answer says so.
  void NoSpace(Response& res, const base::Error& err, std::string_view id) const {
    conv.Log().Error().Err(err).Str("attachment", id).Msg("upload not kept: no space left");
    WriteError(res, http::status::insufficient_storage, "insufficient_storage",
               "the server has no space left to keep this file; try again later or tell an administrator");
  }

  // Takes away the file of an upload that was refused after it was written.
  // The refusal is the answer either way; a file left on the disk is never
  // served without its row, and the log says which one stayed.
  void Discard(int64_t workspace_id, std::string_view id) const {
    if (auto gone = files.Remove(workspace_id, id); !gone) {
      conv.Log().Warn().Err(gone.error()).Str("attachment", id).Msg("refused upload left on the disk");
    }
  }

  void Upload(Request& req, Response& res) const {
    const auto& claims = *req.Claims;
    // What the file part decided, answered once the whole form was read.
    std::function<void(Response&)> refusal;
    bool sent = false;
    model::Attachment at;
    at.WorkspaceID = claims.WorkspaceID;
    at.UserID = claims.UserID;
    bool well_formed = EachFile(req, [&](Multipart& form, const Multipart::Part& part) {
      sent = true;
      at.FileType = model::FileTypeOf(part.FileName);
      at.FileName = DisplayName(part.FileName);
      if (at.FileType.empty()) {
        refusal = [](Response& r) {
          WriteError(r, http::status::bad_request, "invalid_request", "that file has no type this can recognise");
        };
        return;
      }
      if (!filetext::Reads(at.FileType)) {
        auto ok = files.Readable(req.Ctx, claims.WorkspaceID, at.FileType);
        if (!ok) {
          refusal = [this, err = ok.error()](Response& r) { WriteStoreError(r, conv.Log(), err); };
          return;
        }
        if (!*ok) {
          refusal = [type = at.FileType](Response& r) {
            WriteError(r, http::status::bad_request, "unsupported_file",
                       fmt::format("a {} file cannot be read here, so it was not kept", type));
          };
          return;
        }
      }
      auto id = model::NewUID(model::kAttachmentPrefix);
      if (!id) {
        refusal = [](Response& r) {
          WriteError(r, http::status::internal_server_error, "server_error", "the upload could not be started");
        };
        return;
      }
      at.PublicID = *id;
      PartStream data(form);
      std::istream in(&data);
      auto written = files.Write(claims.WorkspaceID, at.PublicID, in, kStoredFileLimit);
      if (!written) {
        refusal = [this, id = at.PublicID, err = written.error()](Response& r) {
          if (filestore::NoSpaceLeft(err)) return NoSpace(r, err, id);
          conv.Log().Warn().Err(err).Str("attachment", id).Msg("upload rejected");
          WriteError(r, http::status::bad_request, "file_too_large",
                     "the file could not be stored; it may be too large");
        };
        return;
      }
      at.SizeBytes = *written;
    });
    if (!well_formed) {
      // The person hears of the broken form, not of a file that stayed behind on the disk.
      if (!at.PublicID.empty() && !refusal) Discard(claims.WorkspaceID, at.PublicID);
      return NotAnUpload(res);
    }
    if (!sent) return WriteError(res, http::status::bad_request, "invalid_request", "no file was sent");
    if (refusal) return refusal(res);

    if (filetext::Reads(at.FileType)) {
      auto text = files.Text(claims.WorkspaceID, at.PublicID, at.FileType);
      if (!text) {
        // The reason the file was refused is the answer; one that stayed on the disk changes nothing in it.
        Discard(claims.WorkspaceID, at.PublicID);
        if (auto why = filetext::UnreadableOf(text.error())) {
          return WriteError(res, http::status::bad_request, "unreadable_file",
                            fmt::format("{} could not be read, so it was not kept: {}.", at.FileName, why->Reason));
        }
        if (filestore::NoSpaceLeft(text.error())) return NoSpace(res, text.error(), at.PublicID);
        conv.Log().Error().Err(text.error()).Str("attachment", at.PublicID).Msg("upload not read");
        return WriteError(res, http::status::internal_server_error, "server_error", "the file could not be read");
      }
      at.Extraction = std::move(*text);
      at.ExtractedAt = base::SystemClock().Now();
    }
    if (auto created = files.Record(req.Ctx, at); !created) {
      // The store's error is the answer; a file with no row is never served, whether or not it went.
      Discard(claims.WorkspaceID, at.PublicID);
      return WriteStoreError(res, conv.Log(), created.error());
    }
    WriteJSON(
        res, http::status::created,
        base::Json{
            {"id", at.PublicID}, {"file_name", at.FileName}, {"file_type", at.FileType}, {"size_bytes", at.SizeBytes}});
  }

  void Download(Request& req, Response& res) const {
    const auto& claims = *req.Claims;
    auto found = files.Find(req.Ctx, claims.WorkspaceID, claims.UserID, req.Param("id"));
    if (!found) return WriteStoreError(res, conv.Log(), found.error());
    auto file = files.Open(claims.WorkspaceID, found->PublicID);
    if (!file) {
      if (base::Is(file.error(), filestore::ErrNoSuchFile)) {
        return WriteError(res, http::status::not_found, "not_found", "that file is no longer here");
      }
      return WriteError(res, http::status::internal_server_error, "server_error", "that file could not be read");
    }
    struct stat st {};
    base::UniqueFd fd(::fstat(file->Fd(), &st) == 0 ? ::fcntl(file->Fd(), F_DUPFD_CLOEXEC, 0) : -1);
    if (!fd) {
      return WriteError(res, http::status::internal_server_error, "server_error", "that file could not be read");
    }
    // Served as bytes to keep, never as a page: an uploaded HTML or SVG
    // file must not run in the server's origin.
    res.Header.set(http::field::content_type, "application/octet-stream");
    res.Header.set("X-Content-Type-Options", "nosniff");
    res.Header.set(http::field::content_disposition, "attachment");
    res.File = FilePart{std::make_shared<OpenFile>(std::move(fd)), 0, static_cast<uint64_t>(st.st_size)};
    res.Status = http::status::ok;
    res.MarkWritten();
  }
};

struct AudioHandlers {
  app::Conversations& conv;

  void Transcribe(Request& req, Response& res) const {
    const auto& claims = *req.Claims;
    // The configuration is checked before the body is read, so a workspace
    // without audio never receives a recording.
    auto gateway = conv.GatewayAgent(req.Ctx, claims.WorkspaceID);
    if (!gateway && !base::Is(gateway.error(), store::ErrNotFound))
      return WriteStoreError(res, conv.Log(), gateway.error());
    if (!gateway || !gateway->AudioModelID) {
      return WriteError(res, http::status::bad_request, "audio_not_configured", "this assistant does not take audio");
    }
    auto resolved = conv.Gateway().Resolve(req.Ctx, claims.WorkspaceID, *gateway->AudioModelID);
    if (!resolved) return WriteStoreError(res, conv.Log(), resolved.error());
    auto not_supported = [&] {
      WriteError(res, http::status::bad_request, "audio_not_supported", "the model set up for audio cannot transcribe");
    };
    if (!resolved->Provider->Media().Transcribes) return not_supported();

    std::optional<std::string_view> problem;
    bool sent = false;
    std::string audio, name;
    bool well_formed = EachFile(req, [&](Multipart& form, const Multipart::Part& part) {
      sent = true;
      name = DisplayName(part.FileName);
      char buf[64 * 1024];
      for (;;) {
        auto n = form.Read(buf, sizeof buf);
        if (!n) {
          problem = "the recording could not be read";
          return;
        }
        if (*n == 0) break;
        if (audio.size() + *n > static_cast<size_t>(kStoredFileLimit)) {
          problem = "that recording is too long";
          audio.clear();
          return;
        }
        audio.append(buf, *n);
      }
      if (audio.empty()) problem = "the recording was empty";
    });
    if (!well_formed) {
      return WriteError(res, http::status::bad_request, "invalid_request", "that was not a recording");
    }
    if (!sent) return WriteError(res, http::status::bad_request, "invalid_request", "no recording was sent");
    if (problem) {
      bool too_long = *problem == "that recording is too long";
      return WriteError(res, http::status::bad_request, too_long ? "file_too_large" : "invalid_request", *problem);
    }
    auto text = resolved->Provider->Transcribe(req.Ctx, resolved->Model.ModelKey, name, audio);
    if (!text) {
      if (base::Is(text.error(), provider::ErrNoTranscription)) return not_supported();
      conv.Log().Warn().Err(text.error()).Int("workspace", claims.WorkspaceID).Msg("transcription failed");
      return WriteError(res, http::status::bad_gateway, "transcription_failed",
                        "that recording could not be turned into words");
    }
    WriteJSON(res, http::status::ok, base::Json{{"text", *text}});
  }
};

}  // namespace

void MountUploads(const Router& guarded, app::Conversations& conv, app::ChatFiles& files) {
  auto h = std::make_shared<UploadHandlers>(UploadHandlers{conv, files});
  Router r = guarded;
  r.Stream(
      "/chat/uploads", [h](Request& req, Response& res) { h->Upload(req, res); }, kUploadBodyLimit);
  r.Get("/chat/uploads/{id}", [h](Request& req, Response& res) { h->Download(req, res); });
  auto audio = std::make_shared<AudioHandlers>(AudioHandlers{conv});
  r.Stream(
      "/chat/transcribe", [audio](Request& req, Response& res) { audio->Transcribe(req, res); }, kUploadBodyLimit);
}

}  // namespace kuv::api::chatroutes
