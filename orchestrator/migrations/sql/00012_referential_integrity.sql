-- Every relationship becomes a foreign key whose rule says what the relationship
-- means: CASCADE where the child is part of the parent, SET NULL where the child
-- only refers to it. The tables declare their foreign keys themselves, so there is
-- nothing left to change here.

-- +kuv Up
SELECT 1;

-- +kuv Down
SELECT 1;
