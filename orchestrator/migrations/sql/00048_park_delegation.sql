-- A park belongs to the delegation whose agent parked it and goes with it.

-- +kuv Up
ALTER TABLE agent_park_snapshots ADD CONSTRAINT fk_park_delegation FOREIGN KEY IF NOT EXISTS (delegation_id) REFERENCES agent_delegations (id) ON DELETE CASCADE;

-- +kuv Down
ALTER TABLE agent_park_snapshots DROP FOREIGN KEY IF EXISTS fk_park_delegation;
