-- Every write of a conversation's transcript takes the conversation's next
-- transcript version, holding the conversation's row until it commits, and
-- marks the steps it wrote with it. Versions therefore become visible in
-- order, and a reader that holds the transcript as of a version reads only
-- the steps marked later, missing no write.

-- +kuv Up
ALTER TABLE agent_sessions ADD COLUMN IF NOT EXISTS transcript_version BIGINT NOT NULL DEFAULT 0 AFTER next_seq;
ALTER TABLE agent_steps ADD COLUMN IF NOT EXISTS written_version BIGINT NOT NULL DEFAULT 0 AFTER updated_at;
CREATE INDEX IF NOT EXISTS idx_session_written ON agent_steps (session_id, written_version);

-- +kuv Down
DROP INDEX IF EXISTS idx_session_written ON agent_steps;
ALTER TABLE agent_steps DROP COLUMN IF EXISTS written_version;
ALTER TABLE agent_sessions DROP COLUMN IF EXISTS transcript_version;
