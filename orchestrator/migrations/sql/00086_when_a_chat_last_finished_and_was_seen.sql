-- A conversation remembers when a turn last finished and when its person last
-- looked. The conversations table already holds both, so there is nothing left to
-- change here.

-- +kuv Up
SELECT 1;

-- +kuv Down
SELECT 1;
