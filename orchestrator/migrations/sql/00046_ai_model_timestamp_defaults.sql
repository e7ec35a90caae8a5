-- A model's creation and change times are always written by the program and have
-- no default. The models table already has that shape, so there is nothing left
-- to change here.

-- +kuv Up
SELECT 1;

-- +kuv Down
SELECT 1;
