-- An app says what the agent may do with its records outside the conversation that
-- builds it, and which of its tables and fields the agent sees there.

-- +kuv Up
ALTER TABLE artifacts
  ADD COLUMN IF NOT EXISTS data_access VARCHAR(16) NOT NULL DEFAULT 'records' AFTER starts_with_kuv,
  ADD COLUMN IF NOT EXISTS data_policy TEXT NULL AFTER data_access;

-- +kuv Down
ALTER TABLE artifacts
  DROP COLUMN IF EXISTS data_policy,
  DROP COLUMN IF EXISTS data_access;
