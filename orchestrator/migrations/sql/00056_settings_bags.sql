-- Agents, vendors, models and machines carry a settings document. Their tables
-- already hold it, so there is nothing left to change here.

-- +kuv Up
SELECT 1;

-- +kuv Down
SELECT 1;
