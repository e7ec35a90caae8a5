-- The dashboard counts a period from indexes that lead with the workspace and the
-- time and hold every column the counts read. The tables already carry those
-- indexes, so there is nothing left to change here.

-- +kuv Up
SELECT 1;

-- +kuv Down
SELECT 1;
