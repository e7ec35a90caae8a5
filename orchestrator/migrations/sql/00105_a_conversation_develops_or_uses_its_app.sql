-- A conversation about an app either develops it or uses it. Every conversation
-- already linked to an app develops it.

-- +kuv Up
ALTER TABLE agent_sessions ADD COLUMN IF NOT EXISTS artifact_mode ENUM('develop','use') NULL DEFAULT NULL AFTER artifact_id;
UPDATE agent_sessions SET artifact_mode = 'develop' WHERE artifact_id IS NOT NULL AND artifact_mode IS NULL;

-- +kuv Down
ALTER TABLE agent_sessions DROP COLUMN IF EXISTS artifact_mode;
