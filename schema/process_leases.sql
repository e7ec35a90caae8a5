CREATE TABLE `process_leases` (
  `id` varchar(32) NOT NULL,
  `kind` varchar(16) NOT NULL,
  `host` varchar(255) NOT NULL DEFAULT '',
  `pid` int(10) unsigned NOT NULL DEFAULT 0,
  `started_at` datetime(3) NOT NULL,
  `heartbeat_at` datetime(3) NOT NULL,
  `taken_over_by` varchar(32) DEFAULT NULL,
  PRIMARY KEY (`id`),
  KEY `idx_taken_heartbeat` (`taken_over_by`,`heartbeat_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
