-- An agent may keep one brain as its long-term memory; deleting the brain only
-- clears the agent's pointer.

-- +kuv Up
ALTER TABLE agents ADD CONSTRAINT fk_agent_memory_brain FOREIGN KEY IF NOT EXISTS (memory_brain_id) REFERENCES brains (id) ON DELETE SET NULL;

-- +kuv Down
ALTER TABLE agents DROP FOREIGN KEY IF EXISTS fk_agent_memory_brain;
