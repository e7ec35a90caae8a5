-- Step numbers are handed out by a counter on the conversation, because steps of
-- one conversation are written concurrently by its turn and its background agents.
-- The counter starts one above the highest step number already stored (0 for a
-- conversation without steps) and never moves back.

-- +kuv Up
ALTER TABLE agent_sessions ADD COLUMN IF NOT EXISTS next_seq INT NOT NULL DEFAULT 0 AFTER message_count;
UPDATE agent_sessions s JOIN (SELECT session_id, MAX(seq) + 1 AS next_seq FROM agent_steps GROUP BY session_id) m ON m.session_id = s.id SET s.next_seq = m.next_seq WHERE s.next_seq < m.next_seq;

-- +kuv Down
ALTER TABLE agent_sessions DROP COLUMN IF EXISTS next_seq;
