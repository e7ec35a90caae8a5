-- A step names the attachments sent with it. The steps table already holds the
-- column, so there is nothing left to change here.

-- +kuv Up
SELECT 1;

-- +kuv Down
SELECT 1;
