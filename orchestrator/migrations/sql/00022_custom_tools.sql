-- Administrators make tools from templates. The tools table already holds the
-- template and configuration columns, so there is nothing left to change here.

-- +kuv Up
SELECT 1;

-- +kuv Down
SELECT 1;
