-- A fleet remembers the model of the turn that narrates its results. The fleets
-- table already holds the column, so there is nothing left to change here.

-- +kuv Up
SELECT 1;

-- +kuv Down
SELECT 1;
