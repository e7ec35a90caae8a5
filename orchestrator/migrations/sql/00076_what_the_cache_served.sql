-- A model call records the part of its input that the vendor's cache served or
-- stored. The model calls table already holds the counts, so there is nothing
-- left to change here.

-- +kuv Up
SELECT 1;

-- +kuv Down
SELECT 1;
