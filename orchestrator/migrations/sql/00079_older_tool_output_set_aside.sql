-- A conversation keeps the step number before which tool output is sent as a
-- reference. The conversations table already holds the mark, so there is nothing
-- left to change here.

-- +kuv Up
SELECT 1;

-- +kuv Down
SELECT 1;
