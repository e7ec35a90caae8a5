-- Brains, their categories and their documents say who created them and who last
-- changed them: the person's id (cleared when the person is deleted) and their
-- name as it was, also for an agent, which has no id. Existing rows stay without
-- an author.

-- +kuv Up
ALTER TABLE brains
  ADD COLUMN IF NOT EXISTS created_by BIGINT UNSIGNED NULL AFTER is_locked,
  ADD COLUMN IF NOT EXISTS created_by_name VARCHAR(255) NOT NULL DEFAULT '' AFTER created_by,
  ADD COLUMN IF NOT EXISTS updated_by BIGINT UNSIGNED NULL AFTER created_by_name,
  ADD COLUMN IF NOT EXISTS updated_by_name VARCHAR(255) NOT NULL DEFAULT '' AFTER updated_by,
  ADD KEY IF NOT EXISTS fk_brain_created_by (created_by),
  ADD KEY IF NOT EXISTS fk_brain_updated_by (updated_by),
  ADD CONSTRAINT fk_brain_created_by FOREIGN KEY IF NOT EXISTS (created_by) REFERENCES users (id) ON DELETE SET NULL,
  ADD CONSTRAINT fk_brain_updated_by FOREIGN KEY IF NOT EXISTS (updated_by) REFERENCES users (id) ON DELETE SET NULL;
ALTER TABLE brain_categories
  ADD COLUMN IF NOT EXISTS created_by BIGINT UNSIGNED NULL AFTER weight,
  ADD COLUMN IF NOT EXISTS created_by_name VARCHAR(255) NOT NULL DEFAULT '' AFTER created_by,
  ADD COLUMN IF NOT EXISTS updated_by BIGINT UNSIGNED NULL AFTER created_by_name,
  ADD COLUMN IF NOT EXISTS updated_by_name VARCHAR(255) NOT NULL DEFAULT '' AFTER updated_by,
  ADD KEY IF NOT EXISTS fk_category_created_by (created_by),
  ADD KEY IF NOT EXISTS fk_category_updated_by (updated_by),
  ADD CONSTRAINT fk_category_created_by FOREIGN KEY IF NOT EXISTS (created_by) REFERENCES users (id) ON DELETE SET NULL,
  ADD CONSTRAINT fk_category_updated_by FOREIGN KEY IF NOT EXISTS (updated_by) REFERENCES users (id) ON DELETE SET NULL;
ALTER TABLE brain_documents
  ADD COLUMN IF NOT EXISTS created_by BIGINT UNSIGNED NULL AFTER weight,
  ADD COLUMN IF NOT EXISTS created_by_name VARCHAR(255) NOT NULL DEFAULT '' AFTER created_by,
  ADD COLUMN IF NOT EXISTS updated_by BIGINT UNSIGNED NULL AFTER created_by_name,
  ADD COLUMN IF NOT EXISTS updated_by_name VARCHAR(255) NOT NULL DEFAULT '' AFTER updated_by,
  ADD KEY IF NOT EXISTS fk_document_created_by (created_by),
  ADD KEY IF NOT EXISTS fk_document_updated_by (updated_by),
  ADD CONSTRAINT fk_document_created_by FOREIGN KEY IF NOT EXISTS (created_by) REFERENCES users (id) ON DELETE SET NULL,
  ADD CONSTRAINT fk_document_updated_by FOREIGN KEY IF NOT EXISTS (updated_by) REFERENCES users (id) ON DELETE SET NULL;

-- +kuv Down
ALTER TABLE brain_documents
  DROP FOREIGN KEY IF EXISTS fk_document_created_by,
  DROP FOREIGN KEY IF EXISTS fk_document_updated_by;
ALTER TABLE brain_documents
  DROP INDEX IF EXISTS fk_document_created_by,
  DROP INDEX IF EXISTS fk_document_updated_by,
  DROP COLUMN IF EXISTS created_by,
  DROP COLUMN IF EXISTS created_by_name,
  DROP COLUMN IF EXISTS updated_by,
  DROP COLUMN IF EXISTS updated_by_name;
ALTER TABLE brain_categories
  DROP FOREIGN KEY IF EXISTS fk_category_created_by,
  DROP FOREIGN KEY IF EXISTS fk_category_updated_by;
ALTER TABLE brain_categories
  DROP INDEX IF EXISTS fk_category_created_by,
  DROP INDEX IF EXISTS fk_category_updated_by,
  DROP COLUMN IF EXISTS created_by,
  DROP COLUMN IF EXISTS created_by_name,
  DROP COLUMN IF EXISTS updated_by,
  DROP COLUMN IF EXISTS updated_by_name;
ALTER TABLE brains
  DROP FOREIGN KEY IF EXISTS fk_brain_created_by,
  DROP FOREIGN KEY IF EXISTS fk_brain_updated_by;
ALTER TABLE brains
  DROP INDEX IF EXISTS fk_brain_created_by,
  DROP INDEX IF EXISTS fk_brain_updated_by,
  DROP COLUMN IF EXISTS created_by,
  DROP COLUMN IF EXISTS created_by_name,
  DROP COLUMN IF EXISTS updated_by,
  DROP COLUMN IF EXISTS updated_by_name;
