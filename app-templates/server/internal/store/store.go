// Package store keeps the app's records in its database: one file per kind
// of thing, with its SQL written as constants.
package store

import (
	"context"
	"database/sql"
	"errors"

	"app/internal/db"
)

// Store is the app's database.
type Store struct {
	db *db.DB
}

// New wraps the app's database.
func New(d *db.DB) *Store { return &Store{db: d} }

// ErrNotFound: there is no such record.
var ErrNotFound = db.ErrNotFound

// notFound turns a read of no row into ErrNotFound.
func notFound(err error) error {
	if errors.Is(err, sql.ErrNoRows) {
		return ErrNotFound
	}
	return err
}

// KeepUser keeps the person using the app in the users table, so that the
// app's own tables can refer to them (user_id ... REFERENCES users (id)).
func (s *Store) KeepUser(ctx context.Context, id int64, name, email string) error {
	if s.db.Engine == "mariadb" {
		_, err := s.db.Exec(ctx, `INSERT INTO users (id, name, email) VALUES (?, ?, ?) ON DUPLICATE KEY UPDATE name = VALUES(name), email = VALUES(email)`, id, name, email)
		return err
	}
	_, err := s.db.Exec(ctx, `INSERT INTO users (id, name, email) VALUES (?, ?, ?) ON CONFLICT (id) DO UPDATE SET name = excluded.name, email = excluded.email`, id, name, email)
	return err
}

// GridPage is one page of a kind's grid.
type GridPage[T any] struct {
	Rows  []T `json:"rows"`
	Total int `json:"total"`
	Page  int `json:"page"`
	Size  int `json:"size"`
}

// Found is what a search answers: the records and whether there are more.
type Found[T any] struct {
	Items []T  `json:"items"`
	More  bool `json:"more"`
}

// PageSize is how many rows a grid page or a search answers at most.
const PageSize = 50
