-- Conversations get a public identifier, so that the numeric id never leaves the
-- server. A conversation that has none gets "ch_" and the first 22 hexadecimal
-- characters of the SHA-256 of the word kuv, its id and its start time.

-- +kuv Up
ALTER TABLE agent_sessions ADD COLUMN IF NOT EXISTS uid VARCHAR(32) NULL AFTER message_count;
UPDATE agent_sessions SET uid = CONCAT('ch_', LEFT(SHA2(CONCAT('kuv', id, started_at), 256), 22)) WHERE uid IS NULL OR uid = '';
ALTER TABLE agent_sessions MODIFY COLUMN uid VARCHAR(32) NOT NULL;
ALTER TABLE agent_sessions ADD UNIQUE KEY IF NOT EXISTS uniq_uid (uid);

-- +kuv Down
ALTER TABLE agent_sessions DROP INDEX IF EXISTS uniq_uid;
ALTER TABLE agent_sessions DROP COLUMN IF EXISTS uid;
