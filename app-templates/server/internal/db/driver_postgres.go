//go:build postgres || !(mariadb || sqlite)

package db

import _ "github.com/lib/pq"

func init() { drivers["postgres"] = "postgres" }
