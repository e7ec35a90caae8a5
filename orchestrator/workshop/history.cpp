/*
 * Keeps an app's versions as commits of a git repository in the app's folder, through libgit2.
 * KeepSource makes versions: it stages the folder and commits when something changed or when an
 * unchanged version is asked for. Older versions are reached through VersionCommit, which turns a
 * hash into an open repository and a commit; FilesOf lists that commit's files and WriteFiles puts
 * them on disk through a ConfinedRoot. A published version is marked by a tag named published-N,
 * whose tagger and message hold who, when and in what words.
 */
#include "workshop/history.h"

#include <git2.h>

#include <memory>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/syserror.h"
#include "base/text.h"
#include "workshop/confined.h"
#include "workshop/project.h"

namespace kuv::workshop {

using base::Errorf;
using base::Fail;
using base::Result;

namespace {

// What libgit2 said of its last failure.
struct GitErrorCode {
  // Travels as the error's payload, so that IsGitNotFound can tell something missing from a real
  // failure.
  int Code = 0;
};

// Has to be called straight after the call that failed, since a later libgit2 call may replace the
// last error. The message is copied into the new error.
base::Error GitError(int code) {
  const git_error* e = git_error_last();
  std::string text = e != nullptr && e->message != nullptr ? base::LowerInitial(e->message) : "git error";
  return base::Error::WithPayload(std::move(text), GitErrorCode{code});
}

// An error that does not carry libgit2's code counts as some other failure.
bool IsGitNotFound(const base::Error& e) {
  auto c = base::As<GitErrorCode>(e);
  return c && c->Code == GIT_ENOTFOUND;
}

// Holds one libgit2 pointer and frees it with the function bound to its type. Moving leaves null
// behind, so a pointer is freed once; copying and assigning are ruled out.
template <typename T, void (*Free)(T*)>
struct Owned {
  T* p = nullptr;
  Owned() = default;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Owned(Owned&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
  ~Owned() {
    if (p != nullptr) Free(p);
  }
  // For libgit2 to fill in. Use it on an empty holder: a pointer already held would be overwritten
  // and not freed.
  T** Out() { return &p; }
  T* operator->() const { return p; }
  T* get() const { return p; }
};
using Repo = Owned<git_repository, git_repository_free>;
using Index = Owned<git_index, git_index_free>;
using Commit = Owned<git_commit, git_commit_free>;
using Tree = Owned<git_tree, git_tree_free>;
using TreeEntry = Owned<git_tree_entry, git_tree_entry_free>;
using Signature = Owned<git_signature, git_signature_free>;
using StatusList = Owned<git_status_list, git_status_list_free>;
using Reference = Owned<git_reference, git_reference_free>;
using Tag = Owned<git_tag, git_tag_free>;
using Blob = Owned<git_blob, git_blob_free>;
using Object = Owned<git_object, git_object_free>;

// libgit2 must be set up before its other functions are called. A local static is initialised
// once, even when several threads come here together.
void InitOnce() { [[maybe_unused]] static const int kInit = git_libgit2_init(); }

Result<Repo> OpenRepo(const std::string& root) {
  InitOnce();
  Repo repo;
  // NO_SEARCH keeps libgit2 from looking in the folders above. Without it, an app lying inside
  // some other repository would be given that repository's history.
  const int rc = git_repository_open_ext(repo.Out(), root.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
  if (rc != 0) return Fail(GitError(rc));
  return repo;
}

// For callers to whom a missing history is a failure. StartHistory, Unchanged and Publications
// call OpenRepo instead, because they have an answer for that case.
Result<Repo> OpenHistory(const std::string& root) {
  auto repo = OpenRepo(root);
  if (!repo) return Fail(Errorf("open the app's history: {}", repo.error()));
  return repo;
}

std::string OidText(const git_oid& oid) {
  // The extra byte is for the closing zero after the hexadecimal digits.
  char buf[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buf, sizeof buf, &oid);
  return buf;
}

// Follows HEAD through its branch to a commit. In a new repository the branch does not exist yet,
// and the error's code says so; KeepSource reads that code to recognise the first version.
Result<git_oid> HeadOid(git_repository* repo) {
  git_oid oid;
  const int rc = git_reference_name_to_id(&oid, repo, "HEAD");
  if (rc != 0) return Fail(GitError(rc));
  return oid;
}

Result<Signature> KuvSignature(std::string_view name) {
  // libgit2 refuses a signature with an empty name, so a blank author gets a fixed one.
  const std::string who = base::TrimSpace(name).empty() ? "KUV" : std::string(name);
  Signature sig;
  const int rc = git_signature_now(sig.Out(), who.c_str(), kHistoryEmail);
  if (rc != 0) return Fail(GitError(rc));
  return sig;
}

// The paths whose state differs from the last version, in the staging area
// or the working folder; ignored files never count.
Result<std::vector<std::string>> Changed(git_repository* repo) {
  git_status_options opts = GIT_STATUS_OPTIONS_INIT;
  opts.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
  // Untracked folders are opened up, so a new folder is listed as its files and not as one
  // "folder/" entry. Restore needs this, as it removes by file path.
  opts.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
  StatusList list;
  if (const int rc = git_status_list_new(list.Out(), repo, &opts); rc != 0) return Fail(GitError(rc));
  std::vector<std::string> out;
  const size_t n = git_status_list_entrycount(list.get());
  for (size_t i = 0; i < n; i++) {
    const git_status_entry* e = git_status_byindex(list.get(), i);
    if (e->status == GIT_STATUS_CURRENT) continue;
    // A file can differ both between the last version and the staging area and between that and
    // the working folder. Either difference names the path, so one is enough.
    const git_diff_delta* d = e->head_to_index != nullptr ? e->head_to_index : e->index_to_workdir;
    if (d == nullptr) continue;
    const char* p = d->new_file.path != nullptr ? d->new_file.path : d->old_file.path;
    if (p != nullptr) out.emplace_back(p);
    // A differing old path means the file was renamed; both names are listed, as both have
    // changed.
    if (d->old_file.path != nullptr && p != nullptr && std::string_view(d->old_file.path) != p) {
      out.emplace_back(d->old_file.path);
    }
  }
  return out;
}

// Makes a version of what the folder holds now and gives its hash, with true for a new commit.
// When nothing changed and allow_empty is false, it gives the last version's hash with false.
Result<std::pair<std::string, bool>> KeepSource(const std::string& root, std::string_view message,
                                                std::string_view author, bool allow_empty) {
  auto repo = OpenHistory(root);
  if (!repo) return Fail(repo.error());
  Index index;
  if (const int rc = git_repository_index(index.Out(), repo->get()); rc != 0) {
    return Fail(Errorf("gather the app's source: {}", GitError(rc)));
  }
  char all[] = "*";
  char* patterns[] = {all};
  const git_strarray spec{patterns, 1};
  // The two calls together stage new, changed and deleted files; untracked files that .gitignore
  // names stay out. The write then puts the staging area on disk.
  int rc = git_index_add_all(index.get(), &spec, GIT_INDEX_ADD_DEFAULT, nullptr, nullptr);
  if (rc == 0) rc = git_index_update_all(index.get(), &spec, nullptr, nullptr);
  if (rc == 0) rc = git_index_write(index.get());
  if (rc != 0) return Fail(Errorf("gather the app's source: {}", GitError(rc)));
  auto changed = Changed(repo->get());
  if (!changed) return Fail(Errorf("read what changed: {}", changed.error()));
  auto head = HeadOid(repo->get());
  // The last condition lets a first version through: without an earlier commit there is no hash to
  // give back, so one is made even if nothing was staged.
  if (changed->empty() && !allow_empty && head) return std::pair{OidText(*head), false};
  git_oid tree_oid;
  rc = git_index_write_tree(&tree_oid, index.get());
  Tree tree;
  if (rc == 0) rc = git_tree_lookup(tree.Out(), repo->get(), &tree_oid);
  if (rc != 0) return Fail(Errorf("keep the version: {}", GitError(rc)));
  Commit parent;
  // Stays empty for the first version, which makes it a commit without parents.
  std::vector<const git_commit*> parents;
  if (head) {
    rc = git_commit_lookup(parent.Out(), repo->get(), &*head);
    if (rc != 0) {
      return Fail(Errorf("read the last version: {}", GitError(rc)));
    }
    parents.push_back(parent.get());
  } else if (!IsGitNotFound(head.error()) && base::As<GitErrorCode>(head.error())->Code != GIT_EUNBORNBRANCH) {
    // Having no commit yet is fine and does not lead here. After another failure, going on would
    // mean a version with no link to those before it.
    return Fail(Errorf("read the last version: {}", head.error()));
  }
  auto sig = KuvSignature(author);
  if (!sig) return Fail(Errorf("keep the version: {}", sig.error()));
  git_oid commit;
  const std::string msg(message);
  // Naming "HEAD" moves the current branch on to the new commit. One signature serves as both
  // author and committer.
  rc = git_commit_create(&commit, repo->get(), "HEAD", sig->get(), sig->get(), nullptr, msg.c_str(), tree.get(),
                         parents.size(), parents.data());
  if (rc != 0) return Fail(Errorf("keep the version: {}", GitError(rc)));
  return std::pair{OidText(commit), true};
}

// Takes a full hash of 40 hexadecimal digits, so short hashes and branch or tag names are refused
// before the repository is opened. The order of the pair matters: its second member is destroyed
// first, so the commit is freed before its repository.
Result<std::pair<Repo, Commit>> VersionCommit(const std::string& root, std::string_view hash) {
  const bool hex = hash.size() == 40 && std::all_of(hash.begin(), hash.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                   });
  if (!hex) {
    std::string quoted = "\"";
    for (char c : hash) {
      // Quotes and backslashes are escaped, so that the end of the quoted text stays clear in the
      // message.
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    return Fail(Errorf("{}\" is not a version", quoted));
  }
  auto repo = OpenHistory(root);
  if (!repo) return Fail(repo.error());
  git_oid oid;
  // A string_view need not end in a zero, which the C function expects, so a string is made of it.
  const std::string h(hash);
  if (const int rc = git_oid_fromstr(&oid, h.c_str()); rc != 0)
    return Fail(Errorf("find the version: {}", GitError(rc)));
  Commit commit;
  if (const int rc = git_commit_lookup(commit.Out(), repo->get(), &oid); rc != 0) {
    return Fail(Errorf("find the version: {}", GitError(rc)));
  }
  return std::pair{std::move(*repo), std::move(commit)};
}

// A file as the version lists it: its path from the app's folder and the id of its content, which
// is not loaded until WriteFiles asks for it.
struct VersionFile {
  std::string Path;
  git_oid Blob;
  bool Executable;
};

Result<std::vector<VersionFile>> FilesOf(git_commit* commit) {
  Tree tree;
  if (const int rc = git_commit_tree(tree.Out(), commit); rc != 0) return Fail(GitError(rc));
  std::vector<VersionFile> out;
  // libgit2 takes a plain function pointer, so the lambda captures nothing and gets the list
  // through payload.
  auto walk = [](const char* dir, const git_tree_entry* e, void* payload) -> int {
    // Returning 0 for a folder lets the walk go on into it. Symbolic links are blobs too, so they
    // are listed like files.
    if (git_tree_entry_type(e) != GIT_OBJECT_BLOB) return 0;
    auto* files = static_cast<std::vector<VersionFile>*>(payload);
    const git_filemode_t mode = git_tree_entry_filemode(e);
    // dir is empty at the top and ends in a slash below it, so "server/" and "main.go" join into
    // "server/main.go".
    files->push_back(
        {std::string(dir) + git_tree_entry_name(e), *git_tree_entry_id(e), mode == GIT_FILEMODE_BLOB_EXECUTABLE});
    return 0;
  };
  if (const int rc = git_tree_walk(tree.get(), GIT_TREEWALK_PRE, walk, &out); rc != 0) return Fail(GitError(rc));
  return out;
}

// The version's name as a path below the folder; one that climbs out is
// refused before anything is written.
Result<std::string> HistoryInside(std::string_view name) {
  std::string clean;
  int depth = 0;
  // depth counts the folders below the start and may not drop under 0 on the way. "a/../b" goes 1,
  // 0, 1 and passes; "a/../../b" goes 1, 0, -1 and is refused, though its last part would lead
  // down again.
  for (const std::string& part : base::Split(name, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (--depth < 0) break;
    } else {
      depth++;
    }
  }
  if (depth < 0 || name.starts_with('/')) return Fail(Errorf("a version names \"{}\", outside the app", name));
  return std::string(name);
}

Result<> WriteFiles(git_repository* repo, const std::vector<VersionFile>& files, const std::string& folder) {
  auto conf = ConfinedRoot::Open(folder);
  if (!conf) return Fail(conf.error());
  // The first failure ends the loop and leaves the files written before it in place.
  for (const VersionFile& f : files) {
    auto rel = HistoryInside(f.Path);
    if (!rel) return Fail(rel.error());
    Blob blob;
    if (const int rc = git_blob_lookup(blob.Out(), repo, &f.Blob); rc != 0) return Fail(GitError(rc));
    // The size comes from the blob because content may hold zero bytes. The view points into blob,
    // which must live until the file is written.
    const std::string_view content(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                                   static_cast<size_t>(git_blob_rawsize(blob.get())));
    // A link where the file goes is taken away rather than written through;
    // a link the version itself holds comes back as a file of its text.
    if (auto st = conf->Stat(*rel); st && S_ISLNK(st->st_mode)) {
      if (auto r = conf->Remove(*rel); !r) return r;
    }
    // Of a file's permissions git keeps just whether it is executable, so the mode is chosen here
    // from that.
    if (auto w = conf->WriteFile(*rel, content, f.Executable ? 0750 : 0640, true); !w) return w;
  }
  return {};
}

}  // namespace

// Gives false and changes nothing when the folder already has a history, true when one was
// started.
Result<bool> StartHistory(const std::string& root, const Recipe& server, const Recipe& screens, std::string_view author,
                          std::string_view message) {
  auto existing = OpenRepo(root);
  if (existing) return false;
  // Only a repository that is not there leads on to making one; any other trouble in opening it is
  // reported, so that an unreadable history is not started over.
  if (!IsGitNotFound(existing.error())) return Fail(Errorf("open the app's history: {}", existing.error()));
  Repo repo;
  if (const int rc = git_repository_init(repo.Out(), root.c_str(), 0); rc != 0) {
    return Fail(Errorf("start the app's history: {}", GitError(rc)));
  }
  std::string ignore =
      "# Never the app's source: what a build makes, what the app keeps while it\n"
      "# runs, and KUV's own. Written by KUV.\n/.kuv/\n/data/\n";
  // The leading slash ties a pattern to the app's folder and the closing one limits it to folders:
  // an output "dist" of the screens becomes "/web/dist/".
  for (const std::string& o : server.Outputs) ignore += "/server/" + o + "/\n";
  for (const std::string& o : screens.Outputs) ignore += "/web/" + o + "/\n";
  auto conf = ConfinedRoot::Open(root);
  if (!conf) return Fail(conf.error());
  // Must be written before KeepSource stages the folder, or the app's data and build results would
  // go into the first version.
  if (auto w = conf->WriteFile(".gitignore", ignore, 0600, true); !w) return Fail(w.error());
  auto kept = KeepSource(root, message, author, false);
  if (!kept) return Fail(kept.error());
  return true;
}

Result<std::string> Head(const std::string& root) {
  auto repo = OpenHistory(root);
  if (!repo) return Fail(repo.error());
  auto head = HeadOid(repo->get());
  if (!head) return Fail(Errorf("read the last version: {}", head.error()));
  return OidText(*head);
}

// If nothing changed this gives the last version's hash, so a hash returned here does not mean
// that a new version was made.
Result<std::string> Record(const std::string& root, std::string_view message, std::string_view author) {
  auto kept = KeepSource(root, message, author, false);
  if (!kept) return Fail(kept.error());
  return kept->first;
}

Result<std::string> RecordPublished(const std::string& root, std::string_view message, std::string_view author) {
  // Passing true makes a commit even for unchanged source, so a publication gets a version of its
  // own.
  auto kept = KeepSource(root, message, author, true);
  if (!kept) return Fail(kept.error());
  return kept->first;
}

// True when hash is the last version and the folder does not differ from it. An app without a
// history gives false, while a history without a version is an error.
Result<bool> Unchanged(const std::string& root, std::string_view hash) {
  auto repo = OpenRepo(root);
  if (!repo) {
    if (IsGitNotFound(repo.error())) return false;
    return Fail(Errorf("open the app's history: {}", repo.error()));
  }
  auto head = HeadOid(repo->get());
  if (!head) return Fail(Errorf("read the last version: {}", head.error()));
  // Checked first, as it spares reading the state of the whole folder.
  if (OidText(*head) != hash) return false;
  auto changed = Changed(repo->get());
  if (!changed) return Fail(Errorf("read what changed: {}", changed.error()));
  return changed->empty();
}

// Makes the folder's source match an older version without moving HEAD, so the next Record adds
// the result as a new version on top of the later ones.
Result<> Restore(const std::string& root, std::string_view hash) {
  auto found = VersionCommit(root, hash);
  if (!found) return Fail(found.error());
  auto& [repo, commit] = *found;
  auto files = FilesOf(commit.get());
  if (!files) return Fail(Errorf("find the version: {}", files.error()));
  std::set<std::string> keep;
  for (const VersionFile& f : *files) keep.insert(f.Path);
  // What may have to go: files of the last version and paths changed since. If the last version
  // has a and b, c is new and the wanted version has only a, then b and c are removed. Untracked
  // files that are ignored, such as those under /data/, appear in neither list and stay.
  std::set<std::string> present;
  // Without a last version, the changed paths alone say what is there.
  if (auto head = HeadOid(repo.get())) {
    Commit last;
    if (const int rc = git_commit_lookup(last.Out(), repo.get(), &*head); rc != 0) {
      return Fail(Errorf("read the last version: {}", GitError(rc)));
    }
    auto last_files = FilesOf(last.get());
    if (!last_files) return Fail(Errorf("read the last version: {}", last_files.error()));
    for (const VersionFile& f : *last_files) present.insert(f.Path);
  }
  auto changed = Changed(repo.get());
  if (!changed) return Fail(Errorf("read what changed: {}", changed.error()));
  present.insert(changed->begin(), changed->end());
  auto conf = ConfinedRoot::Open(root);
  if (!conf) return Fail(conf.error());
  // Removing comes before writing, so that a file x is out of the way when the wanted version
  // holds x/y.
  for (const std::string& p : present) {
    if (keep.contains(p)) continue;
    auto rel = HistoryInside(p);
    if (!rel) return Fail(rel.error());
    // A file deleted by hand since the last version is still listed in present, so finding it gone
    // is no failure.
    if (auto r = conf->Remove(*rel); !r && !IsNotExist(r.error())) return r;
  }
  return WriteFiles(repo.get(), *files, root);
}

Result<> WriteVersion(const std::string& root, std::string_view hash, const std::string& folder) {
  auto found = VersionCommit(root, hash);
  if (!found) return Fail(found.error());
  auto files = FilesOf(found->second.get());
  if (!files) return Fail(Errorf("find the version: {}", files.error()));
  // Unlike Restore this removes nothing: files in the folder that the version does not have stay
  // there.
  return WriteFiles(found->first.get(), *files, folder);
}

// Finds the highest migration number a version holds by reading its tree, without writing files
// out.
Result<int> SchemaOf(const std::string& root, std::string_view hash) {
  auto found = VersionCommit(root, hash);
  if (!found) return Fail(found.error());
  Tree tree;
  if (const int rc = git_commit_tree(tree.Out(), found->second.get()); rc != 0) {
    return Fail(Errorf("find the version: {}", GitError(rc)));
  }
  TreeEntry entry;
  const int rc = git_tree_entry_bypath(entry.Out(), tree.get(), "server/migrations");
  // A version with no migrations folder, or with something else by that name, has schema 0.
  if (rc == GIT_ENOTFOUND) return 0;
  if (rc != 0) return Fail(Errorf("find the version: {}", GitError(rc)));
  if (git_tree_entry_type(entry.get()) != GIT_OBJECT_TREE) return 0;
  Tree folder;
  if (const int lr = git_tree_lookup(folder.Out(), found->first.get(), git_tree_entry_id(entry.get())); lr != 0) {
    return Fail(Errorf("find the version: {}", GitError(lr)));
  }
  int top = 0;
  for (size_t i = 0; i < git_tree_entrycount(folder.get()); i++) {
    // An entry got by index belongs to folder and must not be freed here; the one got by path
    // above is a copy, which is why Owned holds it. Numbers 1, 3 and 2 give 3, whatever their
    // order.
    top = std::max(top, MigrationNumber(git_tree_entry_name(git_tree_entry_byindex(folder.get(), i))));
  }
  return top;
}

// Marks a version as publication n. A tag that already has this number is replaced, so a number
// stands for one version at a time.
Result<> TagPublished(const std::string& root, std::string_view hash, int n, std::string_view author,
                      std::string_view words) {
  auto found = VersionCommit(root, hash);
  if (!found) return Fail(found.error());
  git_repository* repo = found->first.get();
  const std::string name = fmt::format("published-{}", n);
  Reference ref;
  const int rc = git_reference_lookup(ref.Out(), repo, ("refs/tags/" + name).c_str());
  if (rc == 0) {
    // The old tag has to go first, since the tag is created below without force and libgit2 would
    // refuse a name in use.
    if (const int dr = git_tag_delete(repo, name.c_str()); dr != 0) {
      return Fail(Errorf("replace the tag of a version published before: {}", GitError(dr)));
    }
  } else if (rc != GIT_ENOTFOUND) {
    return Fail(GitError(rc));
  }
  auto sig = KuvSignature(author);
  if (!sig) return Fail(Errorf("tag the published version: {}", sig.error()));
  // The blank line between this heading and the words is what Publications looks for when it reads
  // the words back.
  std::string message = fmt::format("Published version {}", n);
  if (const std::string_view w = base::TrimSpace(words); !w.empty()) message += fmt::format("\n\n{}", w);
  git_oid tag;
  // libgit2 lets a commit be passed as the general object type, hence the cast. The closing 0
  // means no force.
  const int tr = git_tag_create(&tag, repo, name.c_str(), reinterpret_cast<const git_object*>(found->second.get()),
                                sig->get(), message.c_str(), 0);
  if (tr != 0) return Fail(Errorf("tag the published version: {}", GitError(tr)));
  return {};
}

Result<> UntagPublished(const std::string& root, int n) {
  auto repo = OpenHistory(root);
  if (!repo) return Fail(repo.error());
  const int rc = git_tag_delete(repo->get(), fmt::format("published-{}", n).c_str());
  // A tag that is not there counts as removed, so calling this twice does no harm.
  if (rc != 0 && rc != GIT_ENOTFOUND) return Fail(GitError(rc));
  return {};
}

Result<std::map<int, Publication>> Publications(const std::string& root) {
  std::map<int, Publication> out;
  auto repo = OpenRepo(root);
  if (!repo) {
    if (IsGitNotFound(repo.error())) return out;
    return Fail(Errorf("open the app's history: {}", repo.error()));
  }
  // The callback gets a single pointer, so this bundles the repository and the map it fills.
  struct Walk {
    git_repository* Repo;
    std::map<int, Publication>* Out;
  } walk{repo->get(), &out};
  auto each = [](const char* name, git_oid* oid, void* payload) -> int {
    auto* w = static_cast<Walk*>(payload);
    constexpr std::string_view kPrefix = "refs/tags/published-";
    const std::string_view ref(name);
    // Returning 0 passes over a tag and goes on with the next; another value would end the whole
    // listing.
    if (!ref.starts_with(kPrefix)) return 0;
    const std::string_view digits = ref.substr(kPrefix.size());
    // Nine digits at most keep the number within an int: 999999999 fits, so the conversion below
    // cannot overflow.
    if (digits.empty() || digits.size() > 9 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return 0;
    }
    Tag tag;
    // A lightweight tag points straight at a commit and has no tagger or message. Looking it up as
    // a tag object fails, and it is passed over.
    if (git_tag_lookup(tag.Out(), w->Repo, oid) != 0) return 0;
    const git_signature* tagger = git_tag_tagger(tag.get());
    if (tagger == nullptr) return 0;
    Publication p;
    p.At = base::Time(std::chrono::seconds(tagger->when.time));
    p.By = tagger->name;
    const char* msg = git_tag_message(tag.get());
    const std::string_view text = base::TrimSpace(msg == nullptr ? "" : msg);
    // The words start after the first blank line: "Published version 3\n\nFaster search" gives
    // "Faster search". A message without a blank line leaves Words empty, and later blank lines
    // stay part of the words.
    if (const size_t blank = text.find("\n\n"); blank != std::string_view::npos) {
      p.Words = std::string(base::TrimSpace(text.substr(blank + 2)));
    }
    (*w->Out)[std::stoi(std::string(digits))] = std::move(p);
    return 0;
  };
  if (const int rc = git_tag_foreach(repo->get(), each, &walk); rc != 0) return Fail(GitError(rc));
  return out;
}

}  // namespace kuv::workshop
