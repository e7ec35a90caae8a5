//go:build sqlite || !(mariadb || postgres)

package db

import _ "github.com/mattn/go-sqlite3"

func init() { drivers["sqlite"] = "sqlite3" }
