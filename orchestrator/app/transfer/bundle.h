// The transfer bundle file: a workspace's configuration items carried to
// another workspace or server as one passphrase-locked file. The file is
// "KUVX" and a ZIP archive sealed under the passphrase; inside, one JSON
// entry per item, skill packages, the items' secrets sealed a second time
// in secrets.bin and a manifest that names everything the archive holds.
//
// This header holds the records of the entries, the envelope, the JSON
// form every entry is written in, and the reader that refuses a whole file
// as soon as anything in it is not as an export writes it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "ziparchive/writer.h"
#include "ziparchive/ziparchive.h"

namespace kuv::app::transfer {

// The reading errors, compared by identity through wrapping.
extern const base::Error ErrNotBundle;     // "this file is not an export from KUV, or it is damaged"
extern const base::Error ErrBundleLocked;  // "this file is locked: type the passphrase it was exported with"
extern const base::Error ErrBundleTooNew;  // "this file was exported by a newer version of KUV: ..."

// A named fault of a file: ErrNotBundle's text with the detail in
// parentheses, wrapping ErrNotBundle.
base::Error Damaged(std::string_view detail);

// Bounds of what one entry may unpack to.
inline constexpr uint64_t kEntryLimit = 32ull << 20;     // a JSON entry, a skill package, secrets.bin
inline constexpr uint64_t kAppPartLimit = 256ull << 20;  // each part of an app
inline constexpr uint64_t kReadBudget = 1ull << 30;      // everything one read unpacks
// What a preview unpacks of a file of `size` bytes: a preview only looks,
// so it holds no more than a generous ratio of what was uploaded (files
// of JSON and text shrink a few times, archives inside barely), never
// the thousandfold a file made to unpack big would give.
inline constexpr uint64_t PreviewBudget(uint64_t size) {
  const uint64_t scaled = (16ull << 20) + 16 * size;
  return scaled < kReadBudget ? scaled : kReadBudget;
}
inline constexpr std::string_view kMagic = "KUVX";
inline constexpr std::string_view kFormat = "kuv-bundle";
inline constexpr int64_t kVersion = 1;

// ---- Records of the entries ---------------------------------------------------

struct BundleVendor {
  std::string Name;
  std::string VendorKey;
  std::string BaseURL;
  std::map<std::string, std::string> Settings;
  std::string Status;
};

struct BundleModel {
  std::string Name;  // Vendor + "/" + ModelKey
  std::string Vendor;
  std::string ModelKey;
  std::string Type;
  int64_t ContextWindow = 0;
  std::string Description;
  double InputPricePer1M = 0;
  double OutputPricePer1M = 0;
  std::map<std::string, std::string> Settings;
  std::string Status;
};

struct BundleMCP {
  std::string Name;
  std::string URL;
  std::string AuthType;
  std::string OAuthClientID;
  std::string Status;
};

struct BundleFileRule {
  std::vector<std::string> Types;
  std::string Model;  // empty when that model cannot travel
};

struct BundleCompacting {
  std::optional<int64_t> OfferPercent;
  std::optional<int64_t> AutoPercent;
  std::string Model;
};

struct BundleAgent {
  std::string Key;
  std::string Name;
  std::string Instructions;
  std::string Model;
  bool Reasoning = false;
  std::map<std::string, std::string> Settings;
  std::string Status;
  std::string DelegationMode;
  std::optional<int64_t> ApprovalTTLSeconds;
  std::optional<int64_t> MaxIterations;
  std::optional<int64_t> MaxFleetAgents;
  std::optional<int64_t> BackgroundTimeoutSeconds;
  std::vector<std::string> Tools;
  std::vector<std::string> ConfirmTools;
  std::vector<std::string> Brains;
  std::string MemoryBrain;
  std::vector<std::string> Skills;
  std::vector<BundleFileRule> FileRules;
  std::string AudioModel;
  BundleCompacting Compacting;
};

struct BundleDocument {
  std::string Key;  // "c<category>-d<document>"
  std::string Title;
  std::string Content;
  int64_t Weight = 0;
  std::vector<std::string> Related;
};

struct BundleCategory {
  std::string Name;
  std::string Description;
  int64_t Weight = 0;
  std::vector<BundleDocument> Documents;
};

struct BundleBrain {
  std::string Name;
  std::string Description;
  bool Locked = false;
  std::vector<BundleCategory> Categories;
};

struct BundleTool {
  std::string Name;
  std::string Template;
  std::string Variant;
  std::string DisplayName;
  std::string Description;
  std::string Guide;
  std::map<std::string, std::string> ParamDescriptions;
  base::Json Settings = base::Json::object();  // form field key -> value, secrets left out
  std::vector<std::string> Skills;
  std::string Status;
  bool SignedIn = false;
};

struct BundleModelRef {
  std::string Vendor;  // the vendor kind, not its name
  std::string Model;   // the model key
  std::string Item;    // the model's transfer name; empty when it cannot travel
};

struct BundleInput {
  std::string Key;
  std::string Label;
  std::string Type;
  bool Required = false;
  std::string Help;
  std::vector<std::string> Choices;
};

struct BundleStepTool {
  std::string Name;
  std::map<std::string, base::Json> Preset;
};

struct BundleCondition {
  std::string Field;
  std::string Is;
  std::string Value;
};

struct BundleCheck {
  std::string Kind;
  std::string Tool;
  std::map<std::string, base::Json> Arguments;
  std::vector<BundleCondition> Conditions;
};

struct BundleStep {
  std::string Title;
  std::string Instructions;
  std::vector<BundleStepTool> Tools;
  std::vector<std::string> Skills;
  std::vector<BundleCheck> Checks;
  std::optional<int64_t> MaxRounds;
};

struct BundleRunbook {
  std::string Name;
  std::string Goal;
  std::optional<BundleModelRef> Model;
  bool Reasoning = false;
  std::map<std::string, std::string> Settings;
  std::vector<BundleInput> Inputs;
  std::string Status;
  std::vector<std::string> Brains;
  std::vector<BundleStep> Steps;
};

struct BundleApp {
  std::string Name;  // the app's origin
  std::string Title;
  std::string Description;
  std::string Brief;
  std::string Server;
  std::string Database;
  std::string Look;
  std::string Icon;
  std::string IconTone;
  std::string IconImage;  // bytes; Base64 in the entry
  std::string DataAccess;
  std::string DataPolicy;
  bool DataCallRoutines = false;
  std::vector<std::string> Tools;
  bool Source = false;
  bool Records = false;
  bool Files = false;
};

// An app of a bundle with the bytes of its parts (empty where absent).
struct CarriedApp {
  BundleApp Record;
  std::string Build;
  std::string Source;
  std::string Records;
  std::string Files;
};

struct Manifest {
  std::string Format{kFormat};
  int64_t Version = kVersion;
  std::string ExportedAt;
  std::vector<std::string> Vendors;
  std::vector<std::string> Models;
  std::vector<std::string> MCPServers;
  std::vector<std::string> Agents;
  std::vector<std::string> Brains;
  std::vector<std::string> Skills;
  std::vector<std::string> Tools;
  std::vector<std::string> Runbooks;
  std::vector<std::string> Apps;
  bool Secrets = false;
  std::map<std::string, std::string> Labels;  // "kind:name" -> what a person reads
};

struct MCPSecret {
  std::string APIKey;
  std::string ClientSecret;
};

// The object sealed in secrets.bin.
struct SealedSecrets {
  std::map<std::string, std::map<std::string, std::string>> Tools;
  std::map<std::string, std::string> Vendors;
  std::map<std::string, MCPSecret> MCPServers;

  bool Empty() const { return Tools.empty() && Vendors.empty() && MCPServers.empty(); }
  // Overwrites every value with zeros.
  void Wipe();
};

// ---- The JSON form of the entries ---------------------------------------------

base::Json ToJson(const Manifest& m);
base::Json ToJson(const BundleVendor& v);
base::Json ToJson(const BundleModel& m);
base::Json ToJson(const BundleMCP& s);
base::Json ToJson(const BundleAgent& a);
base::Json ToJson(const BundleBrain& b);
base::Json ToJson(const BundleTool& t);
base::Json ToJson(const BundleRunbook& r);
base::Json ToJson(const BundleApp& a);
base::Json ToJson(const SealedSecrets& s);

// A strict reader of one entry's JSON: the first value of the text (what
// follows it is ignored), every key matched to a record key without regard
// to case, and a key the record does not have refused.
base::Result<void> FromEntry(std::string_view text, Manifest& m);
base::Result<void> FromEntry(std::string_view text, BundleVendor& v);
base::Result<void> FromEntry(std::string_view text, BundleModel& m);
base::Result<void> FromEntry(std::string_view text, BundleMCP& s);
base::Result<void> FromEntry(std::string_view text, BundleAgent& a);
base::Result<void> FromEntry(std::string_view text, BundleBrain& b);
base::Result<void> FromEntry(std::string_view text, BundleTool& t);
base::Result<void> FromEntry(std::string_view text, BundleRunbook& r);
base::Result<void> FromEntry(std::string_view text, BundleApp& a);
base::Result<void> FromEntry(std::string_view text, SealedSecrets& s);

// An entry's bytes: indented by two spaces, keys in the records' order,
// free-form objects in byte order of key, and one newline at the end.
std::string EntryText(const base::Json& j);

// The position of an item in its manifest list as an entry number: at
// least three digits ("000", "1000").
std::string EntryNumber(size_t position);

// Writes JSON entries (always with Deflate) and other entries into one
// archive in memory.
class ArchiveWriter {
 public:
  base::Result<void> AddJson(std::string_view name, const base::Json& j);
  base::Result<void> Add(std::string_view name, std::string_view bytes) { return zip_.Add(name, bytes, true); }
  base::Result<std::string> Finish() const { return zip_.Finish(); }

 private:
  ziparchive::Writer zip_;
};

// ---- The envelope -------------------------------------------------------------

// "KUVX" and the archive sealed under the passphrase; the sealing's own
// error otherwise ("crypto: a passphrase is required" for an empty one).
base::Result<std::string> LockBundle(std::string_view passphrase, std::string_view archive);
// The archive: ErrNotBundle without the magic, ErrBundleLocked without a
// passphrase, else what opening under the passphrase gives (a wrong one:
// crypto::ErrWrongPassphrase). At most four opens derive their key at
// once; the others wait their turn, or give up when `ctx` ends.
base::Result<std::string> UnlockBundle(const base::Context& ctx, std::string_view file, std::string_view passphrase);
// secrets.bin opened under the passphrase, within the same limit.
base::Result<std::string> OpenSecrets(const base::Context& ctx, std::string_view passphrase, std::string_view sealed);

// ---- Reading --------------------------------------------------------------------

// A bundle read into memory and checked whole.
struct Bundle {
  Manifest Head;
  std::vector<BundleVendor> Vendors;
  std::vector<BundleModel> Models;
  std::map<std::string, std::string> Keys;  // vendor name -> its key
  std::vector<BundleMCP> MCPs;
  std::map<std::string, MCPSecret> MCPKeys;
  std::vector<BundleAgent> Agents;
  std::vector<BundleBrain> Brains;
  std::map<std::string, std::string> Skills;  // name -> the package's bytes
  std::vector<BundleTool> Tools;
  std::vector<BundleRunbook> Runbooks;
  std::vector<CarriedApp> Apps;
  std::map<std::string, std::map<std::string, std::string>> Secrets;  // tool -> field -> value

  Bundle() = default;
  Bundle(const Bundle&) = delete;
  Bundle& operator=(const Bundle&) = delete;
  Bundle(Bundle&&) = default;
  Bundle& operator=(Bundle&&) = default;
  // The secrets are overwritten with zeros.
  ~Bundle();

  // The manifest's label of the item, else its name.
  std::string Label(std::string_view kind, std::string_view name) const;
};

// Checks and reads a bundle file (or an unlocked archive) under the
// passphrase, unpacking at most `budget` bytes in all. Every refusal is of
// the whole file: ErrNotBundle (with or without a detail), ErrBundleLocked,
// ErrBundleTooNew or crypto::ErrWrongPassphrase.
base::Result<Bundle> ReadBundle(const base::Context& ctx, std::string_view file, std::string_view passphrase,
                                uint64_t budget = kReadBudget);

}  // namespace kuv::app::transfer
