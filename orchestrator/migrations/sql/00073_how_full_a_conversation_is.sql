-- A conversation remembers how much of its model's context it took when last
-- measured. The conversations table already holds the figures, so there is
-- nothing left to change here.

-- +kuv Up
SELECT 1;

-- +kuv Down
SELECT 1;
