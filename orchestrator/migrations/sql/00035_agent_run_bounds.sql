-- An agent bounds its tool loop and its background work. The agents table already
-- holds the bounds, so there is nothing left to change here.

-- +kuv Up
SELECT 1;

-- +kuv Down
SELECT 1;
