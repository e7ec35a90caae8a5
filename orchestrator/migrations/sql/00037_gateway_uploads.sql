-- An agent's file rules say which model reads which kind of uploaded file.

-- +kuv Up
CREATE TABLE IF NOT EXISTS gateway_file_rules (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  agent_id BIGINT UNSIGNED NOT NULL,
  position INT UNSIGNED NOT NULL,
  file_types VARCHAR(255) NOT NULL,
  model_id BIGINT UNSIGNED NOT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uniq_agent_position (agent_id, position),
  KEY idx_file_rule_model (model_id),
  CONSTRAINT fk_file_rule_agent FOREIGN KEY (agent_id) REFERENCES agents (id) ON DELETE CASCADE,
  CONSTRAINT fk_file_rule_model FOREIGN KEY (model_id) REFERENCES ai_models (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- +kuv Down
DROP TABLE IF EXISTS gateway_file_rules;
