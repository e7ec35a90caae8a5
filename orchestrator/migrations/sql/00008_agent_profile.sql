-- Agents carry their instructions, model and reasoning flag. The agents table
-- already holds them, so there is nothing left to change here.

-- +kuv Up
SELECT 1;

-- +kuv Down
SELECT 1;
