-- A delegation keeps its task and counts its attempts, so that recovery can start
-- it again once. The delegations table already holds the columns, so there is
-- nothing left to change here.

-- +kuv Up
SELECT 1;

-- +kuv Down
SELECT 1;
