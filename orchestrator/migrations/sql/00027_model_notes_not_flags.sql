-- A model carries a free description instead of capability flags. The models
-- table already has that shape, so there is nothing left to change here.

-- +kuv Up
SELECT 1;

-- +kuv Down
SELECT 1;
