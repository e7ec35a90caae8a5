-- File rules send only pictures and PDF files to a reading model: a rule's types
-- are reduced to png, jpg, gif, webp, heic and pdf, in that order, and a rule that
-- named none of them is deleted. A rule with no types (the catch-all) stays. What
-- was removed is kept nowhere else, so the down section changes nothing.

-- +kuv Up
DELETE FROM gateway_file_rules WHERE file_types <> '' AND CONCAT_WS(',', IF(FIND_IN_SET('png', file_types) > 0, 'png', NULL), IF(FIND_IN_SET('jpg', file_types) > 0, 'jpg', NULL), IF(FIND_IN_SET('gif', file_types) > 0, 'gif', NULL), IF(FIND_IN_SET('webp', file_types) > 0, 'webp', NULL), IF(FIND_IN_SET('heic', file_types) > 0, 'heic', NULL), IF(FIND_IN_SET('pdf', file_types) > 0, 'pdf', NULL)) = '';
UPDATE gateway_file_rules SET file_types = CONCAT_WS(',', IF(FIND_IN_SET('png', file_types) > 0, 'png', NULL), IF(FIND_IN_SET('jpg', file_types) > 0, 'jpg', NULL), IF(FIND_IN_SET('gif', file_types) > 0, 'gif', NULL), IF(FIND_IN_SET('webp', file_types) > 0, 'webp', NULL), IF(FIND_IN_SET('heic', file_types) > 0, 'heic', NULL), IF(FIND_IN_SET('pdf', file_types) > 0, 'pdf', NULL)) WHERE file_types <> '' AND file_types <> BINARY CONCAT_WS(',', IF(FIND_IN_SET('png', file_types) > 0, 'png', NULL), IF(FIND_IN_SET('jpg', file_types) > 0, 'jpg', NULL), IF(FIND_IN_SET('gif', file_types) > 0, 'gif', NULL), IF(FIND_IN_SET('webp', file_types) > 0, 'webp', NULL), IF(FIND_IN_SET('heic', file_types) > 0, 'heic', NULL), IF(FIND_IN_SET('pdf', file_types) > 0, 'pdf', NULL));

-- +kuv Down
SELECT 1;
