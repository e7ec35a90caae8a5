-- A skill remembers whether an agent created it; only such skills may be changed
-- by agents. The skills table already holds the flag, so there is nothing left to
-- change here.

-- +kuv Up
SELECT 1;

-- +kuv Down
SELECT 1;
