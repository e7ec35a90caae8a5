-- A tool carries a guide that agents read on demand. The tools table already holds
-- the column, so there is nothing left to change here.

-- +kuv Up
SELECT 1;

-- +kuv Down
SELECT 1;
