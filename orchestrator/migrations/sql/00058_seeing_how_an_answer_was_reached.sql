-- Seeing an answer's reasoning and its tool calls get permission keys of their
-- own. Every role keeps what it could see: each role that does not hold "*" gets
-- "chats:see_reasoning" and "chats:see_tools".

-- +kuv Up
INSERT IGNORE INTO role_permissions (role_id, permission)
SELECT r.id, granted.permission
FROM roles r
JOIN (SELECT 'chats:see_reasoning' AS permission UNION ALL SELECT 'chats:see_tools' AS permission) granted
WHERE NOT EXISTS (SELECT 1 FROM role_permissions s WHERE s.role_id = r.id AND s.permission = '*');

-- +kuv Down
DELETE FROM role_permissions
WHERE permission IN ('chats:see_reasoning', 'chats:see_tools')
AND NOT EXISTS (SELECT 1 FROM role_permissions s WHERE s.role_id = role_permissions.role_id AND s.permission = '*');
