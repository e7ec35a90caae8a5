-- A check outcome recorded in a runbook run becomes a list of lines, one for each
-- thing the check requires: the rule, whether it held, and what was found or why
-- it failed. Only outcomes that have no lines yet are rewritten; the found text
-- moves from the outcome into its line.

-- +kuv Up
SET SESSION group_concat_max_len = 4294967295;
UPDATE runbook_runs r SET r.steps = (
  SELECT CONCAT('[', GROUP_CONCAT(
    IF(JSON_TYPE(JSON_EXTRACT(s.step, '$.checks')) = 'ARRAY' AND JSON_LENGTH(s.step, '$.checks') > 0,
      JSON_SET(s.step, '$.checks', JSON_EXTRACT((
        SELECT CONCAT('[', GROUP_CONCAT(
          IF(JSON_CONTAINS_PATH(c.outcome, 'one', '$.lines'), c.outcome,
            JSON_REMOVE(JSON_SET(c.outcome, '$.lines', JSON_ARRAY(
              CASE
                WHEN JSON_VALUE(c.outcome, '$.found') <> '' THEN JSON_OBJECT('rule', JSON_VALUE(c.outcome, '$.check'), 'passed', JSON_EXTRACT(c.outcome, '$.passed'), 'found', JSON_VALUE(c.outcome, '$.found'))
                WHEN JSON_VALUE(c.outcome, '$.why') <> '' THEN JSON_OBJECT('rule', JSON_VALUE(c.outcome, '$.check'), 'passed', JSON_EXTRACT(c.outcome, '$.passed'), 'why', JSON_VALUE(c.outcome, '$.why'))
                ELSE JSON_OBJECT('rule', JSON_VALUE(c.outcome, '$.check'), 'passed', JSON_EXTRACT(c.outcome, '$.passed'))
              END)), '$.found'))
          ORDER BY c.n SEPARATOR ','), ']')
        FROM JSON_TABLE(s.step, '$.checks[*]' COLUMNS (n FOR ORDINALITY, outcome JSON PATH '$')) AS c), '$')),
      s.step)
    ORDER BY s.n SEPARATOR ','), ']')
  FROM JSON_TABLE(r.steps, '$[*]' COLUMNS (n FOR ORDINALITY, step JSON PATH '$')) AS s)
WHERE EXISTS (SELECT 1 FROM JSON_TABLE(r.steps, '$[*].checks[*]' COLUMNS (has_lines INT EXISTS PATH '$.lines')) AS o WHERE o.has_lines = 0);

-- +kuv Down
SET SESSION group_concat_max_len = 4294967295;
UPDATE runbook_runs r SET r.steps = (
  SELECT CONCAT('[', GROUP_CONCAT(
    IF(JSON_TYPE(JSON_EXTRACT(s.step, '$.checks')) = 'ARRAY' AND JSON_LENGTH(s.step, '$.checks') > 0,
      JSON_SET(s.step, '$.checks', JSON_EXTRACT((
        SELECT CONCAT('[', GROUP_CONCAT(
          IF(NOT JSON_CONTAINS_PATH(c.outcome, 'one', '$.lines'), c.outcome,
            IF(JSON_VALUE(c.outcome, '$.lines[0].found') <> '',
              JSON_SET(JSON_REMOVE(c.outcome, '$.lines'), '$.found', JSON_VALUE(c.outcome, '$.lines[0].found')),
              JSON_REMOVE(c.outcome, '$.lines')))
          ORDER BY c.n SEPARATOR ','), ']')
        FROM JSON_TABLE(s.step, '$.checks[*]' COLUMNS (n FOR ORDINALITY, outcome JSON PATH '$')) AS c), '$')),
      s.step)
    ORDER BY s.n SEPARATOR ','), ']')
  FROM JSON_TABLE(r.steps, '$[*]' COLUMNS (n FOR ORDINALITY, step JSON PATH '$')) AS s)
WHERE EXISTS (SELECT 1 FROM JSON_TABLE(r.steps, '$[*].checks[*]' COLUMNS (has_lines INT EXISTS PATH '$.lines')) AS o WHERE o.has_lines = 1);
