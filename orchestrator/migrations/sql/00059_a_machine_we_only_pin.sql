-- A machine that issued its own certificate is trusted by its pinned certificate.
-- The machines table already holds the column, so there is nothing left to change
-- here.

-- +kuv Up
SELECT 1;

-- +kuv Down
SELECT 1;
