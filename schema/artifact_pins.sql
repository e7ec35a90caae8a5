CREATE TABLE `artifact_pins` (
  `user_id` bigint(20) unsigned NOT NULL,
  `artifact_id` bigint(20) unsigned NOT NULL,
  `title` varchar(255) DEFAULT NULL,
  `title_color` varchar(16) DEFAULT NULL,
  `pinned_at` datetime(3) NOT NULL,
  PRIMARY KEY (`user_id`,`artifact_id`),
  KEY `fk_artifact_pin_artifact` (`artifact_id`),
  CONSTRAINT `fk_artifact_pin_artifact` FOREIGN KEY (`artifact_id`) REFERENCES `artifacts` (`id`) ON DELETE CASCADE,
  CONSTRAINT `fk_artifact_pin_user` FOREIGN KEY (`user_id`) REFERENCES `users` (`id`) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
