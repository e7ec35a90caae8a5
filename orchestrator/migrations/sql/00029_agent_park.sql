-- A park keeps where in a delegation the call was made. The parks table already
-- holds the columns, so there is nothing left to change here.

-- +kuv Up
SELECT 1;

-- +kuv Down
SELECT 1;
