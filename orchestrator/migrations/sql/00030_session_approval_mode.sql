-- A conversation may run approval-gated actions without a card. The conversations
-- table already holds the mode, so there is nothing left to change here.

-- +kuv Up
SELECT 1;

-- +kuv Down
SELECT 1;
