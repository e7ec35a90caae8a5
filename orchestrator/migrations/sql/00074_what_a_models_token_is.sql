-- A model measures how many characters its tokens hold. The models table already
-- holds the totals, so there is nothing left to change here.

-- +kuv Up
SELECT 1;

-- +kuv Down
SELECT 1;
