-- A conversation may be about an app; deleting the app only clears the link. Each
-- conversation that is an app's current one is linked to that app.

-- +kuv Up
ALTER TABLE agent_sessions
  ADD COLUMN IF NOT EXISTS artifact_id BIGINT UNSIGNED NULL DEFAULT NULL AFTER parent_session_id,
  ADD KEY IF NOT EXISTS idx_session_artifact (artifact_id),
  ADD CONSTRAINT fk_session_artifact FOREIGN KEY IF NOT EXISTS (artifact_id) REFERENCES artifacts (id) ON DELETE SET NULL;
UPDATE agent_sessions s JOIN artifacts a ON a.session_id = s.id SET s.artifact_id = a.id WHERE s.artifact_id IS NULL;

-- +kuv Down
ALTER TABLE agent_sessions DROP FOREIGN KEY IF EXISTS fk_session_artifact;
ALTER TABLE agent_sessions
  DROP INDEX IF EXISTS idx_session_artifact,
  DROP COLUMN IF EXISTS artifact_id;
