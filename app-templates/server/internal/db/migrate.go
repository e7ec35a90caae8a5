package db

import (
	"context"
	"fmt"
	"os"
	"sort"
	"strconv"
	"strings"
	"time"
)

// Migrate runs, in their order, the migrations of the folder that the
// table app_db_version does not name yet, each statement on its own, and
// records each one as it finishes.
func Migrate(ctx context.Context, d *DB, dir string) error {
	if _, err := d.Exec(ctx, `CREATE TABLE IF NOT EXISTS app_db_version (name VARCHAR(255) NOT NULL PRIMARY KEY, applied_at VARCHAR(40) NOT NULL)`); err != nil {
		return fmt.Errorf("make the record of migrations: %w", err)
	}
	ran := map[string]bool{}
	rows, err := d.Query(ctx, `SELECT name FROM app_db_version`)
	if err != nil {
		return fmt.Errorf("read the record of migrations: %w", err)
	}
	for rows.Next() {
		var name string
		if err := rows.Scan(&name); err != nil {
			rows.Close()
			return err
		}
		ran[name] = true
	}
	rows.Close()
	entries, err := os.ReadDir(dir)
	if err != nil {
		return fmt.Errorf("read the migrations: %w", err)
	}
	var names []string
	for _, e := range entries {
		if !e.IsDir() && strings.HasSuffix(e.Name(), ".sql") && !ran[e.Name()] {
			names = append(names, e.Name())
		}
	}
	sort.SliceStable(names, func(i, j int) bool {
		a, b := number(names[i]), number(names[j])
		if a != b {
			return a < b
		}
		return names[i] < names[j]
	})
	for _, name := range names {
		text, err := os.ReadFile(dir + "/" + name)
		if err != nil {
			return err
		}
		for _, stmt := range SplitStatements(string(text)) {
			if _, err := d.sql.ExecContext(ctx, stmt); err != nil {
				return fmt.Errorf("run %s: %w", name, err)
			}
		}
		if _, err := d.Exec(ctx, `INSERT INTO app_db_version (name, applied_at) VALUES (?, ?)`, name,
			time.Now().UTC().Format(time.RFC3339)); err != nil {
			return fmt.Errorf("record %s: %w", name, err)
		}
	}
	return nil
}

func number(name string) int {
	head, _, _ := strings.Cut(name, "_")
	n, err := strconv.Atoi(head)
	if err != nil {
		return 0
	}
	return n
}

// SplitStatements cuts a migration into its statements at the semicolons
// that stand outside quotes, comments and dollar-quoted bodies.
func SplitStatements(text string) []string {
	var out []string
	start := 0
	keep := func(s string) {
		s = strings.TrimSpace(s)
		if s != "" && !onlyComments(s) {
			out = append(out, s)
		}
	}
	for i := 0; i < len(text); {
		c := text[i]
		switch {
		case c == '\'' || c == '"' || c == '`':
			i++
			for i < len(text) {
				if text[i] == c {
					if i+1 < len(text) && text[i+1] == c {
						i += 2
						continue
					}
					break
				}
				i++
			}
			i++
		case strings.HasPrefix(text[i:], "--"):
			if nl := strings.IndexByte(text[i:], '\n'); nl >= 0 {
				i += nl + 1
			} else {
				i = len(text)
			}
		case strings.HasPrefix(text[i:], "/*"):
			if end := strings.Index(text[i+2:], "*/"); end >= 0 {
				i += 2 + end + 2
			} else {
				i = len(text)
			}
		case c == '$':
			if tag, ok := dollarTag(text[i:]); ok {
				if end := strings.Index(text[i+len(tag):], tag); end >= 0 {
					i += len(tag) + end + len(tag)
				} else {
					i = len(text)
				}
			} else {
				i++
			}
		case c == ';':
			keep(text[start:i])
			i++
			start = i
		default:
			i++
		}
	}
	if start < len(text) {
		keep(text[start:])
	}
	return out
}

func dollarTag(s string) (string, bool) {
	for j := 1; j < len(s); j++ {
		c := s[j]
		if c == '$' {
			return s[:j+1], true
		}
		letter := c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
		if !letter && !(j > 1 && c >= '0' && c <= '9') {
			return "", false
		}
	}
	return "", false
}

func onlyComments(s string) bool {
	for i := 0; i < len(s); {
		switch {
		case strings.HasPrefix(s[i:], "--"):
			nl := strings.IndexByte(s[i:], '\n')
			if nl < 0 {
				return true
			}
			i += nl + 1
		case strings.HasPrefix(s[i:], "/*"):
			end := strings.Index(s[i+2:], "*/")
			if end < 0 {
				return true
			}
			i += 2 + end + 2
		case s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r':
			i++
		default:
			return false
		}
	}
	return true
}
