-- Every server and worker process keeps a lease row with a heartbeat, and
-- the runs and background agents it drives name it as their owner: a
-- process starting or running beside others takes over only the work of a
-- process whose lease has lapsed, never a live one's.

-- +kuv Up
CREATE TABLE IF NOT EXISTS process_leases (
  id VARCHAR(32) NOT NULL,
  kind VARCHAR(16) NOT NULL,
  host VARCHAR(255) NOT NULL DEFAULT '',
  pid INT UNSIGNED NOT NULL DEFAULT 0,
  started_at DATETIME(3) NOT NULL,
  heartbeat_at DATETIME(3) NOT NULL,
  taken_over_by VARCHAR(32) NULL DEFAULT NULL,
  PRIMARY KEY (id),
  KEY idx_taken_heartbeat (taken_over_by, heartbeat_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
ALTER TABLE agent_runs ADD COLUMN IF NOT EXISTS owner VARCHAR(32) NULL DEFAULT NULL AFTER user_id;
ALTER TABLE agent_runs ADD INDEX IF NOT EXISTS idx_session_status (session_id, status);
ALTER TABLE agent_delegations ADD COLUMN IF NOT EXISTS owner VARCHAR(32) NULL DEFAULT NULL AFTER attempts;

-- +kuv Down
ALTER TABLE agent_delegations DROP COLUMN IF EXISTS owner;
ALTER TABLE agent_runs DROP INDEX IF EXISTS idx_session_status;
ALTER TABLE agent_runs DROP COLUMN IF EXISTS owner;
DROP TABLE IF EXISTS process_leases;
