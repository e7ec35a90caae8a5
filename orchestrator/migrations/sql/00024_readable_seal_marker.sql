-- Sealed values inside custom tools' settings were marked with a NUL character
-- followed by "enc:"; the marker becomes the readable "enc:" alone. Only settings
-- that still hold the old marker are rewritten.

-- +kuv Up
UPDATE tools SET config = REPLACE(config, '\\u0000enc:', 'enc:') WHERE kind = 'custom' AND config IS NOT NULL AND INSTR(config, '\\u0000enc:') > 0;

-- +kuv Down
UPDATE tools SET config = REPLACE(config, '"enc:', '"\\u0000enc:') WHERE kind = 'custom' AND config IS NOT NULL AND INSTR(config, '"enc:') > 0;
