-- A tool names the skills that document it.

-- +kuv Up
CREATE TABLE IF NOT EXISTS tool_skills (
  tool_id BIGINT UNSIGNED NOT NULL,
  skill_id BIGINT UNSIGNED NOT NULL,
  PRIMARY KEY (tool_id, skill_id),
  KEY idx_skill (skill_id),
  CONSTRAINT fk_tool_skill_tool FOREIGN KEY (tool_id) REFERENCES tools (id) ON DELETE CASCADE,
  CONSTRAINT fk_tool_skill_skill FOREIGN KEY (skill_id) REFERENCES ai_skills (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- +kuv Down
DROP TABLE IF EXISTS tool_skills;
