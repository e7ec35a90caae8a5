-- The Gateway bounds how many agents one fleet batch may start. The agents table
-- already holds the bound, so there is nothing left to change here.

-- +kuv Up
SELECT 1;

-- +kuv Down
SELECT 1;
