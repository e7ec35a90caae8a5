-- Agents may delegate as a fleet and bound the size of one fleet. The agents table
-- already holds both, so there is nothing left to change here.

-- +kuv Up
SELECT 1;

-- +kuv Down
SELECT 1;
