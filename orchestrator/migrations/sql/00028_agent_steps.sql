-- Steps name the delegated agent that produced them and the delegating tool call.
-- The steps table already holds the columns, so there is nothing left to change
-- here.

-- +kuv Up
SELECT 1;

-- +kuv Down
SELECT 1;
