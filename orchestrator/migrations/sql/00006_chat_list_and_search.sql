-- The chat list reads its counters from the conversation row and searches titles
-- with a full-text index. The conversations table already carries both, so there
-- is nothing left to change here.

-- +kuv Up
SELECT 1;

-- +kuv Down
SELECT 1;
