CREATE TABLE `artifact_settings` (
  `workspace_id` bigint(20) unsigned NOT NULL,
  `allow_mariadb` tinyint(1) NOT NULL DEFAULT 1,
  `allow_postgres` tinyint(1) NOT NULL DEFAULT 1,
  `allow_sqlite` tinyint(1) NOT NULL DEFAULT 1,
  `allow_ask` tinyint(1) NOT NULL DEFAULT 1,
  `updated_at` datetime(3) NOT NULL,
  `created_by` bigint(20) unsigned DEFAULT NULL,
  `created_by_name` varchar(255) NOT NULL DEFAULT '',
  `updated_by` bigint(20) unsigned DEFAULT NULL,
  `updated_by_name` varchar(255) NOT NULL DEFAULT '',
  PRIMARY KEY (`workspace_id`),
  KEY `fk_artifact_setting_created_by` (`created_by`),
  KEY `fk_artifact_setting_updated_by` (`updated_by`),
  CONSTRAINT `fk_artifact_setting_created_by` FOREIGN KEY (`created_by`) REFERENCES `users` (`id`) ON DELETE SET NULL,
  CONSTRAINT `fk_artifact_setting_updated_by` FOREIGN KEY (`updated_by`) REFERENCES `users` (`id`) ON DELETE SET NULL,
  CONSTRAINT `fk_artifact_settings_workspace` FOREIGN KEY (`workspace_id`) REFERENCES `workspaces` (`id`) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
