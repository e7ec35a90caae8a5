-- People pin the apps they use in the chat page's sidebar, under a label and in a
-- colour of their own. An app's conversations stop being drawn as chats there, so
-- each person who had pinned a conversation about an app gets that app pinned,
-- with the largest title colour of those conversations.

-- +kuv Up
CREATE TABLE IF NOT EXISTS artifact_pins (
  user_id BIGINT UNSIGNED NOT NULL,
  artifact_id BIGINT UNSIGNED NOT NULL,
  title VARCHAR(255) NULL,
  title_color VARCHAR(16) NULL,
  pinned_at DATETIME(3) NOT NULL,
  PRIMARY KEY (user_id, artifact_id),
  KEY fk_artifact_pin_artifact (artifact_id),
  CONSTRAINT fk_artifact_pin_artifact FOREIGN KEY (artifact_id) REFERENCES artifacts (id) ON DELETE CASCADE,
  CONSTRAINT fk_artifact_pin_user FOREIGN KEY (user_id) REFERENCES users (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
INSERT IGNORE INTO artifact_pins (user_id, artifact_id, title, title_color, pinned_at)
SELECT s.user_id, s.artifact_id, NULL, MAX(s.title_color), UTC_TIMESTAMP(3)
FROM agent_sessions s JOIN artifacts a ON a.id = s.artifact_id
WHERE s.is_pinned = 1 AND s.user_id IS NOT NULL
GROUP BY s.user_id, s.artifact_id;

-- +kuv Down
DROP TABLE IF EXISTS artifact_pins;
