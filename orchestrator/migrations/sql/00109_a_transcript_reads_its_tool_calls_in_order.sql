-- A conversation's tool calls are read in the order of their steps and,
-- within a step, in the order they were made: an index in that order spares
-- the sort of every call of the conversation, with their arguments and
-- results, at every read of the transcript.

-- +kuv Up
CREATE INDEX IF NOT EXISTS idx_session_step_order ON agent_tool_calls (session_id, step_id, execution_order);

-- +kuv Down
DROP INDEX IF EXISTS idx_session_step_order ON agent_tool_calls;
