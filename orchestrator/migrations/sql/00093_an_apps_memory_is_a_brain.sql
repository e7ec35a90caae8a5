-- An app's memory becomes a brain of its own, made with the app and deleted with
-- it. Every app without one gets a brain (slug "app-" and its handle with '_' as
-- '-', with "-" and the app's id added when the workspace already uses that slug);
-- the notes of an app become documents of a category "Notes" in its brain, and
-- the notes table is dropped. The table is made first when it is missing, so the
-- section can run again where it already took effect.

-- +kuv Up
ALTER TABLE brains
  ADD COLUMN IF NOT EXISTS artifact_id BIGINT UNSIGNED NULL DEFAULT NULL AFTER workspace_id,
  ADD UNIQUE KEY IF NOT EXISTS uniq_brain_artifact (artifact_id),
  ADD CONSTRAINT fk_brain_artifact FOREIGN KEY IF NOT EXISTS (artifact_id) REFERENCES artifacts (id) ON DELETE CASCADE;
CREATE TABLE IF NOT EXISTS artifact_memory (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  artifact_id BIGINT UNSIGNED NOT NULL,
  title VARCHAR(120) NOT NULL,
  body MEDIUMTEXT NOT NULL,
  created_at DATETIME(3) NOT NULL,
  updated_at DATETIME(3) NOT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uniq_artifact_memory_title (artifact_id, title),
  CONSTRAINT fk_artifact_memory_artifact FOREIGN KEY (artifact_id) REFERENCES artifacts (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
INSERT INTO brains (workspace_id, artifact_id, name, slug, description, is_locked, created_by, created_by_name, updated_by, updated_by_name, created_at, updated_at)
SELECT a.workspace_id, a.id, a.name,
  IF(EXISTS (SELECT 1 FROM brains b WHERE b.workspace_id = a.workspace_id AND b.slug = CONCAT('app-', REPLACE(a.handle, '_', '-'))), CONCAT(CONCAT('app-', REPLACE(a.handle, '_', '-')), '-', a.id), CONCAT('app-', REPLACE(a.handle, '_', '-'))),
  CONCAT('What the assistant knows about ', a.name, ' while building it: what is built and how it fits, what was decided and why, and what is left.'),
  0, u.id, COALESCE(u.name, ''), u.id, COALESCE(u.name, ''), UTC_TIMESTAMP(3), UTC_TIMESTAMP(3)
FROM artifacts a LEFT JOIN users u ON u.id = a.user_id
WHERE NOT EXISTS (SELECT 1 FROM brains b WHERE b.artifact_id = a.id)
ORDER BY a.id;
INSERT INTO brain_categories (brain_id, name, description, weight, created_by, created_by_name, updated_by, updated_by_name, created_at, updated_at)
SELECT b.id, 'Notes', NULL, 0, NULL, 'Gateway', NULL, 'Gateway', UTC_TIMESTAMP(3), UTC_TIMESTAMP(3)
FROM brains b
WHERE b.artifact_id IS NOT NULL
AND EXISTS (SELECT 1 FROM artifact_memory m WHERE m.artifact_id = b.artifact_id)
AND NOT EXISTS (SELECT 1 FROM brain_categories c WHERE c.brain_id = b.id AND c.name = 'Notes');
INSERT IGNORE INTO brain_documents (brain_id, category_id, title, content, weight, created_by, created_by_name, updated_by, updated_by_name, created_at, updated_at)
SELECT b.id, (SELECT MIN(c.id) FROM brain_categories c WHERE c.brain_id = b.id AND c.name = 'Notes'), m.title, m.body, 0, NULL, 'Gateway', NULL, 'Gateway', m.created_at, m.updated_at
FROM artifact_memory m JOIN brains b ON b.artifact_id = m.artifact_id
ORDER BY m.id;
DROP TABLE IF EXISTS artifact_memory;

-- +kuv Down
CREATE TABLE IF NOT EXISTS artifact_memory (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  artifact_id BIGINT UNSIGNED NOT NULL,
  title VARCHAR(120) NOT NULL,
  body MEDIUMTEXT NOT NULL,
  created_at DATETIME(3) NOT NULL,
  updated_at DATETIME(3) NOT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uniq_artifact_memory_title (artifact_id, title),
  CONSTRAINT fk_artifact_memory_artifact FOREIGN KEY (artifact_id) REFERENCES artifacts (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
INSERT INTO artifact_memory (artifact_id, title, body, created_at, updated_at)
SELECT b.artifact_id, LEFT(d.title, 120), COALESCE(d.content, ''), d.created_at, d.updated_at
FROM brain_documents d JOIN brains b ON b.id = d.brain_id
WHERE b.artifact_id IS NOT NULL
ORDER BY d.updated_at, d.id
ON DUPLICATE KEY UPDATE body = VALUES(body), created_at = VALUES(created_at), updated_at = VALUES(updated_at);
DELETE FROM brains WHERE artifact_id IS NOT NULL;
ALTER TABLE brains DROP FOREIGN KEY IF EXISTS fk_brain_artifact;
ALTER TABLE brains
  DROP INDEX IF EXISTS uniq_brain_artifact,
  DROP COLUMN IF EXISTS artifact_id;
