/*
 * Reads skills, their versions, files and sections, always within one workspace: each query
 * filters on the workspace of the owning skill, so an id from another workspace matches no row.
 * Lists carry only descriptive columns; a file's content is loaded by the single-file read alone,
 * and section bodies are not returned. Each method pairs a SELECT with a scanner that reads
 * columns by position, so the two must change together. Statements held in function statics are
 * built on the first call and reused.
 */
#include <string>

#include "store/sqlstore/skills.h"
#include "store/sqlstore/store_util.h"
#include "store/sqlstore/texts.h"

namespace kuv::store::sqlstore {

using base::Fail;
using base::Result;

namespace {

constexpr int kDefaultSkills = 20;
constexpr int kMaxSkills = 50;

// Order matters: ScanFileHead reads these eleven columns in sequence. The content itself is not
// selected, only whether binary_content is present, so listing large files stays cheap. The
// subquery counts the file's sections and gives 0 when there are none.
constexpr char kFileColumns[] =
    "f.id, f.skill_id, f.version_id, f.path, f.file_type, COALESCE(f.mime_type, ''), f.size_bytes, f.sha256, "
    "f.created_at, f.binary_content IS NOT NULL, (SELECT COUNT(*) FROM ai_skill_sections x WHERE x.file_id = f.id)";

// Takes the cursor by reference and leaves it just past the shared columns, so File can go on
// reading its two extra ones.
Result<model::SkillFile> ScanFileHead(Columns& cols) {
  model::SkillFile f;
  auto r = cols.Read(f.ID, f.SkillID, f.VersionID, f.Path, f.FileType, f.MIMEType, f.SizeBytes, f.SHA256, f.CreatedAt,
                     f.Binary, f.Sections);
  if (!r) return Fail(r.error());
  return f;
}

}  // namespace

Result<std::vector<model::Skill>> SkillSQLStore::Skills(const base::Context& ctx, int64_t workspace_id) {
  static const store::sqldb::Statement sql(std::string(kSkillSelect) + "WHERE s.workspace_id = ? ORDER BY s.name");
  return ListOf<model::Skill>(ctx, db_, "list skills", "scan skill", sql, ScanSkill, workspace_id);
}

Result<std::vector<model::Skill>> SkillSQLStore::Search(const base::Context& ctx, int64_t workspace_id,
                                                        const std::string& query, int limit) {
  std::string term = BooleanTerm(query);
  // A query that yields no search term gives an empty list without going to the database.
  if (term.empty()) return std::vector<model::Skill>();
  // An out-of-range limit falls back to the default and is not clamped: 50 stays 50, but 51
  // becomes 20, as do 0 and negative values.
  if (limit < 1 || limit > kMaxSkills) limit = kDefaultSkills;
  // The term is bound twice, once to filter and once to rank by relevance, with the name breaking
  // ties. On InnoDB, MATCH needs a FULLTEXT index over exactly these three columns.
  static const store::sqldb::Statement sql(
      std::string(kSkillSelect) +
      "WHERE s.workspace_id = ? AND MATCH (s.name, s.title, s.description) "
      "AGAINST (? IN BOOLEAN MODE) ORDER BY MATCH (s.name, s.title, s.description) "
      "AGAINST (? IN BOOLEAN MODE) DESC, s.name LIMIT ?");
  return ListOf<model::Skill>(ctx, db_, "search skills", "scan skill", sql, ScanSkill, workspace_id, term, term, limit);
}

Result<std::vector<model::SkillVersion>> SkillSQLStore::Versions(const base::Context& ctx, int64_t workspace_id,
                                                                 int64_t skill_id) {
  static const store::sqldb::Statement sql(
      std::string(kVersionSelect) + "WHERE s.workspace_id = ? AND v.skill_id = ? ORDER BY v.version_number DESC");
  return ListOf<model::SkillVersion>(ctx, db_, "list skill versions", "scan skill version", sql, ScanVersion,
                                     workspace_id, skill_id);
}

Result<std::vector<model::SkillFile>> SkillSQLStore::Files(const base::Context& ctx, int64_t workspace_id,
                                                           int64_t version_id) {
  // The binary collation sorts paths by character code, independent of case rules: "B.md" comes
  // before "a.md".
  static const store::sqldb::Statement sql(
      std::string("SELECT ") + kFileColumns +
      " FROM ai_skill_files f JOIN ai_skills s ON s.id = f.skill_id "
      "WHERE s.workspace_id = ? AND f.version_id = ? ORDER BY f.path COLLATE utf8mb4_bin");
  return ListOf<model::SkillFile>(
      ctx, db_, "list skill files", "scan skill file", sql,
      [](const store::sqldb::Row& row) {
        Columns cols(row);
        return ScanFileHead(cols);
      },
      workspace_id, version_id);
}

Result<model::SkillFile> SkillSQLStore::File(const base::Context& ctx, int64_t workspace_id, int64_t file_id) {
  static const store::sqldb::Statement sql(
      std::string("SELECT ") + kFileColumns +
      ", f.text_content, f.binary_content FROM ai_skill_files f "
      "JOIN ai_skills s ON s.id = f.skill_id WHERE s.workspace_id = ? AND f.id = ?");
  return OneOf<model::SkillFile>(
      ctx, db_, "read skill file", sql,
      [](const store::sqldb::Row& row) -> Result<model::SkillFile> {
        Columns cols(row);
        auto f = ScanFileHead(cols);
        if (!f) return Fail(f.error());
        std::optional<std::string> text;
        std::optional<store::sqldb::Bytes> bytes;
        // Continues after the head columns, so text_content and binary_content must stay last in
        // the SELECT, in this order. Either may be NULL: missing text becomes an empty string, and
        // missing bytes leave the field as constructed.
        if (auto r = cols.Read(text, bytes); !r) return Fail(r.error());
        f->Text = text.value_or("");
        if (bytes) f->Bytes = std::move(bytes->data);
        return f;
      },
      workspace_id, file_id);
}

Result<std::vector<model::SkillSection>> SkillSQLStore::Sections(const base::Context& ctx, int64_t workspace_id,
                                                                 int64_t version_id) {
  // LENGTH counts bytes, not characters, so a body of "é" in UTF-8 has size 2. A NULL heading or
  // section path reads as empty and a NULL line number as 0. The file's path comes last and lands
  // in s.File, while s.Path holds the section path.
  return ListOf<model::SkillSection>(
      ctx, db_, "list skill sections", "scan skill section",
      "SELECT x.id, x.skill_id, x.version_id, x.file_id, COALESCE(x.heading, ''), COALESCE(x.section_path, ''), "
      "COALESCE(x.line_start, 0), COALESCE(x.line_end, 0), x.sequence_no, LENGTH(x.body), x.sha256, x.created_at, "
      "f.path FROM ai_skill_sections x JOIN ai_skill_files f ON f.id = x.file_id "
      "JOIN ai_skills s ON s.id = x.skill_id WHERE s.workspace_id = ? AND x.version_id = ? ORDER BY x.sequence_no",
      [](const store::sqldb::Row& row) -> Result<model::SkillSection> {
        model::SkillSection s;
        auto r = row.Scan(s.ID, s.SkillID, s.VersionID, s.FileID, s.Heading, s.Path, s.LineStart, s.LineEnd, s.Sequence,
                          s.SizeBytes, s.SHA256, s.CreatedAt, s.File);
        if (!r) return Fail(r.error());
        return s;
      },
      workspace_id, version_id);
}

}  // namespace kuv::store::sqlstore
