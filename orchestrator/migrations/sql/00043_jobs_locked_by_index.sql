-- Reading back a claim looks jobs up by their claim owner, which without an index
-- would scan the whole history of finished jobs.

-- +kuv Up
ALTER TABLE jobs ADD INDEX IF NOT EXISTS idx_locked_by (locked_by);

-- +kuv Down
ALTER TABLE jobs DROP INDEX IF EXISTS idx_locked_by;
