-- Brains: a workspace's curated knowledge bases of categories and documents, the
-- links between documents, and the brains each agent may read. The link from a
-- brain to its app is added once apps exist.

-- +kuv Up
CREATE TABLE IF NOT EXISTS brains (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  workspace_id BIGINT UNSIGNED NOT NULL,
  artifact_id BIGINT UNSIGNED NULL DEFAULT NULL,
  name VARCHAR(120) NOT NULL,
  slug VARCHAR(120) NOT NULL,
  description TEXT NULL,
  is_locked TINYINT(1) NOT NULL DEFAULT 0,
  created_by BIGINT UNSIGNED NULL,
  created_by_name VARCHAR(255) NOT NULL DEFAULT '',
  updated_by BIGINT UNSIGNED NULL,
  updated_by_name VARCHAR(255) NOT NULL DEFAULT '',
  created_at DATETIME(3) NOT NULL,
  updated_at DATETIME(3) NOT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uniq_ws_slug (workspace_id, slug),
  UNIQUE KEY uniq_brain_artifact (artifact_id),
  KEY fk_brain_created_by (created_by),
  KEY fk_brain_updated_by (updated_by),
  CONSTRAINT fk_brain_workspace FOREIGN KEY (workspace_id) REFERENCES workspaces (id) ON DELETE CASCADE,
  CONSTRAINT fk_brain_created_by FOREIGN KEY (created_by) REFERENCES users (id) ON DELETE SET NULL,
  CONSTRAINT fk_brain_updated_by FOREIGN KEY (updated_by) REFERENCES users (id) ON DELETE SET NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
CREATE TABLE IF NOT EXISTS brain_categories (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  brain_id BIGINT UNSIGNED NOT NULL,
  name VARCHAR(120) NOT NULL,
  description TEXT NULL,
  weight INT NOT NULL DEFAULT 0,
  created_by BIGINT UNSIGNED NULL,
  created_by_name VARCHAR(255) NOT NULL DEFAULT '',
  updated_by BIGINT UNSIGNED NULL,
  updated_by_name VARCHAR(255) NOT NULL DEFAULT '',
  created_at DATETIME(3) NOT NULL,
  updated_at DATETIME(3) NOT NULL,
  PRIMARY KEY (id),
  KEY idx_brain_weight (brain_id, weight),
  KEY fk_category_created_by (created_by),
  KEY fk_category_updated_by (updated_by),
  CONSTRAINT fk_category_brain FOREIGN KEY (brain_id) REFERENCES brains (id) ON DELETE CASCADE,
  CONSTRAINT fk_category_created_by FOREIGN KEY (created_by) REFERENCES users (id) ON DELETE SET NULL,
  CONSTRAINT fk_category_updated_by FOREIGN KEY (updated_by) REFERENCES users (id) ON DELETE SET NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
CREATE TABLE IF NOT EXISTS brain_documents (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  brain_id BIGINT UNSIGNED NOT NULL,
  category_id BIGINT UNSIGNED NOT NULL,
  title VARCHAR(255) NOT NULL,
  content MEDIUMTEXT NULL,
  weight INT NOT NULL DEFAULT 0,
  created_by BIGINT UNSIGNED NULL,
  created_by_name VARCHAR(255) NOT NULL DEFAULT '',
  updated_by BIGINT UNSIGNED NULL,
  updated_by_name VARCHAR(255) NOT NULL DEFAULT '',
  created_at DATETIME(3) NOT NULL,
  updated_at DATETIME(3) NOT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uniq_category_title (category_id, title),
  KEY idx_brain (brain_id),
  KEY idx_category_weight (category_id, weight),
  KEY fk_document_created_by (created_by),
  KEY fk_document_updated_by (updated_by),
  FULLTEXT KEY ft_brain_document (title, content),
  CONSTRAINT fk_document_brain FOREIGN KEY (brain_id) REFERENCES brains (id) ON DELETE CASCADE,
  CONSTRAINT fk_document_category FOREIGN KEY (category_id) REFERENCES brain_categories (id) ON DELETE CASCADE,
  CONSTRAINT fk_document_created_by FOREIGN KEY (created_by) REFERENCES users (id) ON DELETE SET NULL,
  CONSTRAINT fk_document_updated_by FOREIGN KEY (updated_by) REFERENCES users (id) ON DELETE SET NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
CREATE TABLE IF NOT EXISTS brain_document_links (
  document_id BIGINT UNSIGNED NOT NULL,
  related_id BIGINT UNSIGNED NOT NULL,
  PRIMARY KEY (document_id, related_id),
  KEY idx_related (related_id),
  CONSTRAINT fk_link_document FOREIGN KEY (document_id) REFERENCES brain_documents (id) ON DELETE CASCADE,
  CONSTRAINT fk_link_related FOREIGN KEY (related_id) REFERENCES brain_documents (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
CREATE TABLE IF NOT EXISTS agent_brains (
  agent_id BIGINT UNSIGNED NOT NULL,
  brain_id BIGINT UNSIGNED NOT NULL,
  PRIMARY KEY (agent_id, brain_id),
  KEY idx_brain (brain_id),
  CONSTRAINT fk_agent_brain_agent FOREIGN KEY (agent_id) REFERENCES agents (id) ON DELETE CASCADE,
  CONSTRAINT fk_agent_brain_brain FOREIGN KEY (brain_id) REFERENCES brains (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- +kuv Down
DROP TABLE IF EXISTS agent_brains;
DROP TABLE IF EXISTS brain_document_links;
DROP TABLE IF EXISTS brain_documents;
DROP TABLE IF EXISTS brain_categories;
DROP TABLE IF EXISTS brains;
