-- A delegated agent may act on the computer of the conversation that handed it the
-- work. The delegations table already holds the computer, so there is nothing left
-- to change here.

-- +kuv Up
SELECT 1;

-- +kuv Down
SELECT 1;
