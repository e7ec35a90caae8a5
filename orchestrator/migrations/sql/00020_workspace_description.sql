-- A workspace says what it is for. The workspaces table already holds the column,
-- so there is nothing left to change here.

-- +kuv Up
SELECT 1;

-- +kuv Down
SELECT 1;
