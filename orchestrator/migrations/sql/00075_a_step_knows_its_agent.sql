-- A step names the delegation whose work it is; deleting the delegation keeps the
-- step and clears the link. Existing steps are linked where exactly one delegation
-- matches their conversation, delegating tool call and agent.

-- +kuv Up
ALTER TABLE agent_steps
  ADD COLUMN IF NOT EXISTS delegation_id BIGINT UNSIGNED NULL DEFAULT NULL AFTER parent_tool_call_id,
  ADD KEY IF NOT EXISTS fk_step_delegation (delegation_id),
  ADD CONSTRAINT fk_step_delegation FOREIGN KEY IF NOT EXISTS (delegation_id) REFERENCES agent_delegations (id) ON DELETE SET NULL;
UPDATE agent_steps st JOIN (SELECT session_id, parent_tool_call_id, agent_key, MIN(id) AS delegation_id FROM agent_delegations GROUP BY session_id, parent_tool_call_id, agent_key HAVING COUNT(*) = 1) d ON d.session_id = st.session_id AND d.parent_tool_call_id = st.parent_tool_call_id AND d.agent_key = st.agent_key SET st.delegation_id = d.delegation_id WHERE st.delegation_id IS NULL;

-- +kuv Down
ALTER TABLE agent_steps DROP FOREIGN KEY IF EXISTS fk_step_delegation;
ALTER TABLE agent_steps
  DROP INDEX IF EXISTS fk_step_delegation,
  DROP COLUMN IF EXISTS delegation_id;
