-- A message whose text is only spaces, tabs and line breaks is not a message: such
-- rows are deleted, and every conversation's message count is set again to the
-- rows that remain. The deleted text is kept nowhere else, so the down section
-- changes nothing.

-- +kuv Up
DELETE FROM agent_messages WHERE content IS NOT NULL AND content REGEXP '^[ \t\r\n]*$';
UPDATE agent_sessions SET message_count = (SELECT COUNT(*) FROM agent_messages m WHERE m.session_id = agent_sessions.id) WHERE message_count <> (SELECT COUNT(*) FROM agent_messages m WHERE m.session_id = agent_sessions.id);

-- +kuv Down
SELECT 1;
