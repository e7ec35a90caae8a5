-- An approval card names the computer its call was prepared for. The parks table
-- already holds the column, so there is nothing left to change here.

-- +kuv Up
SELECT 1;

-- +kuv Down
SELECT 1;
