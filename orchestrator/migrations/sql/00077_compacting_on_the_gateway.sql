-- An agent says when a conversation is offered and given a compaction, and with
-- which model. The agents table already holds the settings, so there is nothing
-- left to change here.

-- +kuv Up
SELECT 1;

-- +kuv Down
SELECT 1;
