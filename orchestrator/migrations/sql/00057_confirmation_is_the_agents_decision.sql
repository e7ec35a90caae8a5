-- Whether a call must be confirmed is the agent's decision (its confirm list), not
-- the MCP tool's: projected MCP tools no longer require approval of their own.
-- The cleared flags are kept nowhere else, so the down section changes nothing.

-- +kuv Up
UPDATE tools SET requires_approval = 0 WHERE kind = 'mcp' AND requires_approval <> 0;

-- +kuv Down
SELECT 1;
