CREATE TABLE `agent_session_holds` (
  `session_id` bigint(20) unsigned NOT NULL,
  `owner` varchar(32) NOT NULL,
  `held_at` datetime(3) NOT NULL,
  PRIMARY KEY (`session_id`),
  CONSTRAINT `fk_hold_session` FOREIGN KEY (`session_id`) REFERENCES `agent_sessions` (`id`) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
