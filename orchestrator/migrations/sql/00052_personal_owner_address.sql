-- The personal edition's owner was seeded with a placeholder address that the
-- server's own e-mail check refuses. It becomes the address the seeding uses now,
-- so that the seeding keeps finding the existing owner. Nothing changes when an
-- account with the new address already exists.

-- +kuv Up
UPDATE users SET email = 'owner@kuv.local' WHERE email = 'owner@localhost' AND NOT EXISTS (SELECT 1 FROM users taken WHERE taken.email = 'owner@kuv.local');

-- +kuv Down
UPDATE users SET email = 'owner@localhost' WHERE email = 'owner@kuv.local' AND NOT EXISTS (SELECT 1 FROM users taken WHERE taken.email = 'owner@localhost');
