CREATE TABLE `runbook_brains` (
  `runbook_id` bigint(20) unsigned NOT NULL,
  `brain_id` bigint(20) unsigned NOT NULL,
  PRIMARY KEY (`runbook_id`,`brain_id`),
  KEY `idx_brain` (`brain_id`),
  CONSTRAINT `fk_runbook_brain_brain` FOREIGN KEY (`brain_id`) REFERENCES `brains` (`id`) ON DELETE CASCADE,
  CONSTRAINT `fk_runbook_brain_runbook` FOREIGN KEY (`runbook_id`) REFERENCES `runbooks` (`id`) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
