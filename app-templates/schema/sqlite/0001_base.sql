-- The people who use the app, as KUV knows them. KUV keeps this table; the
-- app's own tables refer to it.
CREATE TABLE users (
  id INTEGER NOT NULL PRIMARY KEY,
  name TEXT NOT NULL DEFAULT '',
  email TEXT NOT NULL DEFAULT ''
);

CREATE TABLE IF NOT EXISTS app_db_version (
  name TEXT NOT NULL PRIMARY KEY,
  applied_at TEXT NOT NULL
);
