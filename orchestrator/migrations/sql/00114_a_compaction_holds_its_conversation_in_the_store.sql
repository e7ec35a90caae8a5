-- A compaction holds its conversation against new turns on every process:
-- the hold is a row naming the process that took it, and it lapses with
-- that process's lease.

-- +kuv Up
CREATE TABLE IF NOT EXISTS agent_session_holds (
  session_id BIGINT UNSIGNED NOT NULL,
  owner VARCHAR(32) NOT NULL,
  held_at DATETIME(3) NOT NULL,
  PRIMARY KEY (session_id),
  CONSTRAINT fk_hold_session FOREIGN KEY (session_id) REFERENCES agent_sessions (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- +kuv Down
DROP TABLE IF EXISTS agent_session_holds;
