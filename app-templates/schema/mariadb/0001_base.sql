-- The people who use the app, as KUV knows them. KUV keeps this table; the
-- app's own tables refer to it.
CREATE TABLE users (
  id BIGINT NOT NULL PRIMARY KEY,
  name VARCHAR(255) NOT NULL DEFAULT '',
  email VARCHAR(255) NOT NULL DEFAULT ''
);

CREATE TABLE IF NOT EXISTS app_db_version (
  name VARCHAR(255) NOT NULL PRIMARY KEY,
  applied_at VARCHAR(40) NOT NULL
);
