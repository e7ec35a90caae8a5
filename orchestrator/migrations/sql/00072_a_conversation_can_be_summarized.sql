-- A compaction is a model's summary that stands in for a conversation's steps up
-- to a step number; older summaries stay as the record of what the model was
-- told.

-- +kuv Up
CREATE TABLE IF NOT EXISTS agent_compactions (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  session_id BIGINT UNSIGNED NOT NULL,
  through_seq INT NOT NULL,
  summary LONGTEXT NOT NULL,
  vendor VARCHAR(64) NULL,
  model VARCHAR(128) NULL,
  created_by BIGINT UNSIGNED NULL,
  created_by_name VARCHAR(255) NOT NULL DEFAULT '',
  created_at DATETIME(3) NOT NULL,
  PRIMARY KEY (id),
  KEY idx_session (session_id, id),
  KEY fk_compaction_created_by (created_by),
  CONSTRAINT fk_compaction_session FOREIGN KEY (session_id) REFERENCES agent_sessions (id) ON DELETE CASCADE,
  CONSTRAINT fk_compaction_created_by FOREIGN KEY (created_by) REFERENCES users (id) ON DELETE SET NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- +kuv Down
DROP TABLE IF EXISTS agent_compactions;
