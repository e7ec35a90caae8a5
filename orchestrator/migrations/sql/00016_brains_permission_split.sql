-- Making and deleting whole brains get keys of their own. Every role that could
-- edit brains keeps what it could do: it also gets "brains:create" and
-- "brains:delete".

-- +kuv Up
INSERT IGNORE INTO role_permissions (role_id, permission)
SELECT held.role_id, granted.permission
FROM role_permissions held
JOIN (SELECT 'brains:create' AS permission UNION ALL SELECT 'brains:delete' AS permission) granted
WHERE held.permission = 'brains:edit';

-- +kuv Down
DELETE FROM role_permissions
WHERE permission IN ('brains:create', 'brains:delete')
AND EXISTS (SELECT 1 FROM role_permissions held WHERE held.role_id = role_permissions.role_id AND held.permission = 'brains:edit');
