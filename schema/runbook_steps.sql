CREATE TABLE `runbook_steps` (
  `id` bigint(20) unsigned NOT NULL AUTO_INCREMENT,
  `runbook_id` bigint(20) unsigned NOT NULL,
  `position` int(10) unsigned NOT NULL,
  `title` varchar(255) NOT NULL,
  `instructions` mediumtext NOT NULL,
  `checks` longtext CHARACTER SET utf8mb4 COLLATE utf8mb4_bin DEFAULT NULL CHECK (json_valid(`checks`)),
  `max_rounds` int(10) unsigned DEFAULT NULL,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uniq_runbook_step_position` (`runbook_id`,`position`),
  CONSTRAINT `fk_runbook_step_runbook` FOREIGN KEY (`runbook_id`) REFERENCES `runbooks` (`id`) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
