-- Skills: packages of a SKILL.md manifest and the files beside it, kept byte for
-- byte with immutable versions, their files and a search index of their sections.
-- Every role that may create brains may also manage skills.

-- +kuv Up
-- +kuv StatementBegin
CREATE TABLE IF NOT EXISTS ai_skills (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  workspace_id BIGINT UNSIGNED NOT NULL,
  name VARCHAR(64) NOT NULL,
  title VARCHAR(255) NOT NULL DEFAULT '',
  description VARCHAR(1024) NOT NULL DEFAULT '',
  created_by BIGINT UNSIGNED NULL,
  created_by_name VARCHAR(255) NOT NULL DEFAULT '',
  updated_by BIGINT UNSIGNED NULL,
  updated_by_name VARCHAR(255) NOT NULL DEFAULT '',
  agent_created TINYINT(1) NOT NULL DEFAULT 0,
  active_version_id BIGINT UNSIGNED NULL,
  status ENUM('draft','active','disabled','archived') NOT NULL DEFAULT 'draft',
  created_at DATETIME(3) NOT NULL,
  updated_at DATETIME(3) NOT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uniq_ws_skill (workspace_id, name),
  KEY fk_skill_active_version (active_version_id),
  KEY fk_skill_created_by (created_by),
  KEY fk_skill_updated_by (updated_by),
  FULLTEXT KEY ft_skill (name, title, description),
  CONSTRAINT fk_skill_workspace FOREIGN KEY (workspace_id) REFERENCES workspaces (id) ON DELETE CASCADE,
  CONSTRAINT fk_skill_created_by FOREIGN KEY (created_by) REFERENCES users (id) ON DELETE SET NULL,
  CONSTRAINT fk_skill_updated_by FOREIGN KEY (updated_by) REFERENCES users (id) ON DELETE SET NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
-- +kuv StatementEnd
CREATE TABLE IF NOT EXISTS ai_skill_versions (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  skill_id BIGINT UNSIGNED NOT NULL,
  parent_version_id BIGINT UNSIGNED NULL,
  version_number INT UNSIGNED NOT NULL,
  source ENUM('imported','manual','learned') NOT NULL,
  status ENUM('draft','active','rejected','archived') NOT NULL DEFAULT 'draft',
  created_by BIGINT UNSIGNED NULL,
  created_by_name VARCHAR(255) NOT NULL DEFAULT '',
  title VARCHAR(255) NOT NULL DEFAULT '',
  description VARCHAR(1024) NOT NULL DEFAULT '',
  change_summary TEXT NULL,
  package_sha256 CHAR(64) NOT NULL,
  validated_at DATETIME(3) NULL,
  activated_at DATETIME(3) NULL,
  created_at DATETIME(3) NOT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uniq_skill_version (skill_id, version_number),
  UNIQUE KEY uniq_skill_package (skill_id, package_sha256),
  KEY fk_skill_version_parent (parent_version_id),
  KEY fk_skill_version_created_by (created_by),
  CONSTRAINT fk_skill_version_skill FOREIGN KEY (skill_id) REFERENCES ai_skills (id) ON DELETE CASCADE,
  CONSTRAINT fk_skill_version_parent FOREIGN KEY (parent_version_id) REFERENCES ai_skill_versions (id) ON DELETE SET NULL,
  CONSTRAINT fk_skill_version_created_by FOREIGN KEY (created_by) REFERENCES users (id) ON DELETE SET NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
CREATE TABLE IF NOT EXISTS ai_skill_files (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  skill_id BIGINT UNSIGNED NOT NULL,
  version_id BIGINT UNSIGNED NOT NULL,
  path VARCHAR(512) NOT NULL,
  file_type ENUM('skill','reference','script','asset','other') NOT NULL,
  mime_type VARCHAR(255) NULL,
  text_content LONGTEXT NULL,
  binary_content LONGBLOB NULL,
  size_bytes BIGINT UNSIGNED NOT NULL,
  sha256 CHAR(64) NOT NULL,
  created_at DATETIME(3) NOT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uniq_version_path (version_id, path),
  KEY idx_skill_file_sha (sha256),
  KEY fk_skill_file_skill (skill_id),
  CONSTRAINT fk_skill_file_skill FOREIGN KEY (skill_id) REFERENCES ai_skills (id) ON DELETE CASCADE,
  CONSTRAINT fk_skill_file_version FOREIGN KEY (version_id) REFERENCES ai_skill_versions (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
CREATE TABLE IF NOT EXISTS ai_skill_sections (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  skill_id BIGINT UNSIGNED NOT NULL,
  version_id BIGINT UNSIGNED NOT NULL,
  file_id BIGINT UNSIGNED NOT NULL,
  heading VARCHAR(500) NULL,
  section_path VARCHAR(1500) NULL,
  body LONGTEXT NOT NULL,
  line_start INT UNSIGNED NULL,
  line_end INT UNSIGNED NULL,
  sequence_no INT UNSIGNED NOT NULL,
  sha256 CHAR(64) NOT NULL,
  created_at DATETIME(3) NOT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uniq_version_sequence (version_id, sequence_no),
  KEY fk_skill_section_skill (skill_id),
  KEY fk_skill_section_file (file_id),
  FULLTEXT KEY ft_skill_section (heading, section_path, body),
  CONSTRAINT fk_skill_section_skill FOREIGN KEY (skill_id) REFERENCES ai_skills (id) ON DELETE CASCADE,
  CONSTRAINT fk_skill_section_version FOREIGN KEY (version_id) REFERENCES ai_skill_versions (id) ON DELETE CASCADE,
  CONSTRAINT fk_skill_section_file FOREIGN KEY (file_id) REFERENCES ai_skill_files (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
ALTER TABLE ai_skills ADD CONSTRAINT fk_skill_active_version FOREIGN KEY IF NOT EXISTS (active_version_id) REFERENCES ai_skill_versions (id) ON DELETE SET NULL;
INSERT IGNORE INTO role_permissions (role_id, permission)
SELECT held.role_id, granted.permission
FROM role_permissions held
JOIN (SELECT 'skills:view' AS permission UNION ALL SELECT 'skills:create' AS permission UNION ALL SELECT 'skills:edit' AS permission UNION ALL SELECT 'skills:delete' AS permission) granted
WHERE held.permission = 'brains:create';

-- +kuv Down
DELETE FROM role_permissions
WHERE permission IN ('skills:view', 'skills:create', 'skills:edit', 'skills:delete')
AND EXISTS (SELECT 1 FROM role_permissions held WHERE held.role_id = role_permissions.role_id AND held.permission = 'brains:create');
ALTER TABLE ai_skills DROP FOREIGN KEY IF EXISTS fk_skill_active_version;
DROP TABLE IF EXISTS ai_skill_sections;
DROP TABLE IF EXISTS ai_skill_files;
DROP TABLE IF EXISTS ai_skill_versions;
DROP TABLE IF EXISTS ai_skills;
