-- A conversation may be part of another one and goes with it. The conversations
-- table already holds the link, so there is nothing left to change here.

-- +kuv Up
SELECT 1;

-- +kuv Down
SELECT 1;
