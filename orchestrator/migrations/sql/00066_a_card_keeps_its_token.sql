-- An approval card keeps the seed its token is derived from, so the card can be
-- delivered again with the same token. The parks table already holds the column,
-- so there is nothing left to change here.

-- +kuv Up
SELECT 1;

-- +kuv Down
SELECT 1;
