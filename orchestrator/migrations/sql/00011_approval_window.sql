-- An agent says how long a confirmation stays answerable. The agents table already
-- holds the column, so there is nothing left to change here.

-- +kuv Up
SELECT 1;

-- +kuv Down
SELECT 1;
