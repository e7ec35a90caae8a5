-- An agent says how it delegates. The agents table already holds the mode, so
-- there is nothing left to change here.

-- +kuv Up
SELECT 1;

-- +kuv Down
SELECT 1;
