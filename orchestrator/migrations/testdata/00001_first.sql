-- Two tables, one pointing at the other, and a seed row.
-- +kuv Up
CREATE TABLE things (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
  name VARCHAR(64) NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE parts (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
  thing_id BIGINT UNSIGNED NOT NULL,
  CONSTRAINT fk_parts_thing FOREIGN KEY (thing_id) REFERENCES things (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci; -- a comment after the end

-- a comment between statements
INSERT INTO things (name) VALUES ('first');

-- +kuv Down
DROP TABLE parts;
DROP TABLE things;
