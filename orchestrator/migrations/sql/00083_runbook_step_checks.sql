-- A runbook step carries the checks that prove it done and a bound on its rounds.
-- The runbook steps table already holds them, so there is nothing left to change
-- here.

-- +kuv Up
SELECT 1;

-- +kuv Down
SELECT 1;
