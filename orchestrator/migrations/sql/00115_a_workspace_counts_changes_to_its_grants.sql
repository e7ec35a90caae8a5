-- Every change to who holds what in a workspace (its groups, their members
-- and roles, the roles' permission keys, its members) counts one up in the
-- workspace's row, in the same transaction as the change. A request reads
-- the count in the statement that checks its session, so permissions kept
-- in memory are used only while the count they were read at still stands.

-- +kuv Up
ALTER TABLE workspaces ADD COLUMN IF NOT EXISTS access_version bigint(20) unsigned NOT NULL DEFAULT 0;

-- +kuv Down
ALTER TABLE workspaces DROP COLUMN IF EXISTS access_version;
