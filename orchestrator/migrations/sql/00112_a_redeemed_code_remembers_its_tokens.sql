-- A redeemed authorization code stays (until it runs out) with the family of
-- the tokens it gave, so that a second redemption can end them; a spent
-- refresh token records when it was spent, so that a presentation already
-- under way at that moment is told from a later replay.

-- +kuv Up
ALTER TABLE oauth_auth_codes ADD COLUMN IF NOT EXISTS family_id char(32) DEFAULT NULL AFTER code_challenge;
ALTER TABLE oauth_refresh_tokens ADD COLUMN IF NOT EXISTS used_at datetime(3) DEFAULT NULL AFTER used;

-- +kuv Down
ALTER TABLE oauth_refresh_tokens DROP COLUMN IF EXISTS used_at;
ALTER TABLE oauth_auth_codes DROP COLUMN IF EXISTS family_id;
