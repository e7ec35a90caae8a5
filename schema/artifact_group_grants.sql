CREATE TABLE `artifact_group_grants` (
  `artifact_id` bigint(20) unsigned NOT NULL,
  `group_id` bigint(20) unsigned NOT NULL,
  PRIMARY KEY (`artifact_id`,`group_id`),
  KEY `fk_artifact_group_grant_group` (`group_id`),
  CONSTRAINT `fk_artifact_group_grant_artifact` FOREIGN KEY (`artifact_id`) REFERENCES `artifacts` (`id`) ON DELETE CASCADE,
  CONSTRAINT `fk_artifact_group_grant_group` FOREIGN KEY (`group_id`) REFERENCES `user_groups_def` (`id`) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
