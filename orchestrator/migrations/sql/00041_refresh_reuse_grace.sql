-- A spent refresh token remembers when it was spent, for the grace in which a
-- lost rotation may be replayed. The sessions table already holds the column, so
-- there is nothing left to change here.

-- +kuv Up
SELECT 1;

-- +kuv Down
SELECT 1;
