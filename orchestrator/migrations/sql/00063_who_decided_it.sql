-- Workflows and their versions say who decided them, like the rest of the
-- configuration. Their authors that point at people who no longer exist are
-- cleared first, so that the foreign keys can hold; then the editor and the name
-- columns are added.

-- +kuv Up
-- +kuv StatementBegin
UPDATE workflows SET created_by = NULL WHERE created_by IS NOT NULL AND NOT EXISTS (SELECT 1 FROM users u WHERE u.id = workflows.created_by);
-- +kuv StatementEnd
-- +kuv StatementBegin
UPDATE workflow_versions SET created_by = NULL WHERE created_by IS NOT NULL AND NOT EXISTS (SELECT 1 FROM users u WHERE u.id = workflow_versions.created_by);
-- +kuv StatementEnd
ALTER TABLE workflows
  ADD COLUMN IF NOT EXISTS created_by_name VARCHAR(255) NOT NULL DEFAULT '' AFTER updated_at,
  ADD COLUMN IF NOT EXISTS updated_by BIGINT UNSIGNED NULL AFTER created_by_name,
  ADD COLUMN IF NOT EXISTS updated_by_name VARCHAR(255) NOT NULL DEFAULT '' AFTER updated_by,
  ADD KEY IF NOT EXISTS fk_workflow_created_by (created_by),
  ADD KEY IF NOT EXISTS fk_workflow_updated_by (updated_by),
  ADD CONSTRAINT fk_workflow_created_by FOREIGN KEY IF NOT EXISTS (created_by) REFERENCES users (id) ON DELETE SET NULL,
  ADD CONSTRAINT fk_workflow_updated_by FOREIGN KEY IF NOT EXISTS (updated_by) REFERENCES users (id) ON DELETE SET NULL;
ALTER TABLE workflow_versions
  ADD COLUMN IF NOT EXISTS created_by_name VARCHAR(255) NOT NULL DEFAULT '' AFTER created_at,
  ADD KEY IF NOT EXISTS fk_workflow_version_created_by (created_by),
  ADD CONSTRAINT fk_workflow_version_created_by FOREIGN KEY IF NOT EXISTS (created_by) REFERENCES users (id) ON DELETE SET NULL;

-- +kuv Down
ALTER TABLE workflow_versions DROP FOREIGN KEY IF EXISTS fk_workflow_version_created_by;
ALTER TABLE workflow_versions
  DROP INDEX IF EXISTS fk_workflow_version_created_by,
  DROP COLUMN IF EXISTS created_by_name;
ALTER TABLE workflows
  DROP FOREIGN KEY IF EXISTS fk_workflow_created_by,
  DROP FOREIGN KEY IF EXISTS fk_workflow_updated_by;
ALTER TABLE workflows
  DROP INDEX IF EXISTS fk_workflow_created_by,
  DROP INDEX IF EXISTS fk_workflow_updated_by,
  DROP COLUMN IF EXISTS created_by_name,
  DROP COLUMN IF EXISTS updated_by,
  DROP COLUMN IF EXISTS updated_by_name;
