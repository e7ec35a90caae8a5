// Package db holds the app's one database: opened from APP_DATABASE_URL,
// spoken to with statements written as constants, whatever the engine.
package db

import (
	"context"
	"database/sql"
	"errors"
	"fmt"
	"net/url"
	"strconv"
	"strings"
)

// Statement is SQL written as a constant, with ? where each value goes.
// Values are always passed beside it, never put into it.
type Statement string

// DB is the app's database and the engine it runs on.
type DB struct {
	sql    *sql.DB
	Engine string // "mariadb", "postgres" or "sqlite"
}

// ErrNotFound is what a read of one record gives when there is none.
var ErrNotFound = errors.New("not found")

// Open reads the address KUV gives the app: mysql://, postgres:// or
// sqlite:// (the file's path).
func Open(address string) (*DB, error) {
	if address == "" {
		return nil, errors.New("APP_DATABASE_URL is not set: KUV gives the app its database")
	}
	u, err := url.Parse(address)
	if err != nil {
		return nil, fmt.Errorf("read the database's address: %w", err)
	}
	engine, dsn, err := source(u)
	if err != nil {
		return nil, err
	}
	driver, ok := drivers[engine]
	if !ok {
		return nil, fmt.Errorf("this program was built without the %s driver", engine)
	}
	conn, err := sql.Open(driver, dsn)
	if err != nil {
		return nil, fmt.Errorf("open the database: %w", err)
	}
	if engine == "sqlite" {
		// One writer at a time keeps SQLite from answering "database is locked".
		conn.SetMaxOpenConns(1)
	}
	return &DB{sql: conn, Engine: engine}, nil
}

func source(u *url.URL) (engine, dsn string, err error) {
	switch u.Scheme {
	case "mysql", "mariadb":
		pass, _ := u.User.Password()
		return "mariadb", fmt.Sprintf("%s:%s@tcp(%s)/%s?parseTime=true&multiStatements=false",
			u.User.Username(), pass, u.Host, strings.TrimPrefix(u.Path, "/")), nil
	case "postgres", "postgresql":
		q := u.Query()
		if q.Get("sslmode") == "" {
			q.Set("sslmode", "disable")
		}
		u.RawQuery = q.Encode()
		return "postgres", u.String(), nil
	case "sqlite":
		return "sqlite", "file:" + u.Path + "?_foreign_keys=on&_busy_timeout=5000", nil
	}
	return "", "", fmt.Errorf("the database's address %q names no engine this app knows", u.Scheme)
}

// Close closes the pool.
func (d *DB) Close() error { return d.sql.Close() }

// bind writes the engine's placeholders: $1, $2 ... for PostgreSQL.
func (d *DB) bind(q Statement) string {
	if d.Engine != "postgres" {
		return string(q)
	}
	var b strings.Builder
	n := 0
	var quote byte
	for i := 0; i < len(q); i++ {
		c := q[i]
		switch {
		case quote != 0:
			if c == quote {
				quote = 0
			}
		case c == '\'' || c == '"':
			quote = c
		case c == '?':
			n++
			b.WriteString("$" + strconv.Itoa(n))
			continue
		}
		b.WriteByte(c)
	}
	return b.String()
}

// Query runs a statement that answers rows.
func (d *DB) Query(ctx context.Context, q Statement, args ...any) (*sql.Rows, error) {
	return d.sql.QueryContext(ctx, d.bind(q), args...)
}

// QueryRow runs a statement that answers one row.
func (d *DB) QueryRow(ctx context.Context, q Statement, args ...any) *sql.Row {
	return d.sql.QueryRowContext(ctx, d.bind(q), args...)
}

// Exec runs a statement and says how many rows it changed.
func (d *DB) Exec(ctx context.Context, q Statement, args ...any) (int64, error) {
	res, err := d.sql.ExecContext(ctx, d.bind(q), args...)
	if err != nil {
		return 0, err
	}
	return res.RowsAffected()
}

// Insert runs an INSERT and answers the new row's id.
func (d *DB) Insert(ctx context.Context, q Statement, args ...any) (int64, error) {
	if d.Engine == "postgres" {
		var id int64
		err := d.sql.QueryRowContext(ctx, d.bind(q)+" RETURNING id", args...).Scan(&id)
		return id, err
	}
	res, err := d.sql.ExecContext(ctx, string(q), args...)
	if err != nil {
		return 0, err
	}
	return res.LastInsertId()
}

var drivers = map[string]string{}
