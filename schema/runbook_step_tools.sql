CREATE TABLE `runbook_step_tools` (
  `step_id` bigint(20) unsigned NOT NULL,
  `tool_id` bigint(20) unsigned NOT NULL,
  `preset` longtext CHARACTER SET utf8mb4 COLLATE utf8mb4_bin DEFAULT NULL CHECK (json_valid(`preset`)),
  PRIMARY KEY (`step_id`,`tool_id`),
  KEY `idx_tool` (`tool_id`),
  CONSTRAINT `fk_runbook_step_tool_step` FOREIGN KEY (`step_id`) REFERENCES `runbook_steps` (`id`) ON DELETE CASCADE,
  CONSTRAINT `fk_runbook_step_tool_tool` FOREIGN KEY (`tool_id`) REFERENCES `tools` (`id`) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
