-- A skill carries a title and a description of its own, which a person may edit.
-- Skills that have neither take them from their live version.

-- +kuv Up
UPDATE ai_skills s JOIN ai_skill_versions v ON v.id = s.active_version_id SET s.title = v.title, s.description = v.description WHERE s.title = '' AND s.description = '' AND (v.title <> '' OR v.description <> '');

-- +kuv Down
UPDATE ai_skills s JOIN ai_skill_versions v ON v.id = s.active_version_id SET s.title = '', s.description = '' WHERE s.title = v.title AND s.description = v.description;
