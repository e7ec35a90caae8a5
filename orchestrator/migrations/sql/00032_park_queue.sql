-- A conversation shows one live approval card at a time and queues the rest. The
-- parks table already holds the queued status, so there is nothing left to change
-- here.

-- +kuv Up
SELECT 1;

-- +kuv Down
SELECT 1;
