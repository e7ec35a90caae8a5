-- An app names the workspace's API and database tools it may ask the server to
-- run; it reaches nothing else outside itself.

-- +kuv Up
CREATE TABLE IF NOT EXISTS artifact_tools (
  artifact_id BIGINT UNSIGNED NOT NULL,
  tool_id BIGINT UNSIGNED NOT NULL,
  PRIMARY KEY (artifact_id, tool_id),
  KEY fk_artifact_tool_tool (tool_id),
  CONSTRAINT fk_artifact_tool_artifact FOREIGN KEY (artifact_id) REFERENCES artifacts (id) ON DELETE CASCADE,
  CONSTRAINT fk_artifact_tool_tool FOREIGN KEY (tool_id) REFERENCES tools (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- +kuv Down
DROP TABLE IF EXISTS artifact_tools;
