-- Deleting a chat gets a permission key of its own. Every role keeps what it could
-- do: each role that does not hold "*" gets "chats:delete".

-- +kuv Up
INSERT IGNORE INTO role_permissions (role_id, permission)
SELECT r.id, granted.permission
FROM roles r
JOIN (SELECT 'chats:delete' AS permission) granted
WHERE NOT EXISTS (SELECT 1 FROM role_permissions s WHERE s.role_id = r.id AND s.permission = '*');

-- +kuv Down
DELETE FROM role_permissions
WHERE permission IN ('chats:delete')
AND NOT EXISTS (SELECT 1 FROM role_permissions s WHERE s.role_id = role_permissions.role_id AND s.permission = '*');
