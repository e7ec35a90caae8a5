-- An agent names the skills it holds.

-- +kuv Up
CREATE TABLE IF NOT EXISTS agent_skills (
  agent_id BIGINT UNSIGNED NOT NULL,
  skill_id BIGINT UNSIGNED NOT NULL,
  PRIMARY KEY (agent_id, skill_id),
  KEY idx_skill (skill_id),
  CONSTRAINT fk_agent_skill_agent FOREIGN KEY (agent_id) REFERENCES agents (id) ON DELETE CASCADE,
  CONSTRAINT fk_agent_skill_skill FOREIGN KEY (skill_id) REFERENCES ai_skills (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- +kuv Down
DROP TABLE IF EXISTS agent_skills;
