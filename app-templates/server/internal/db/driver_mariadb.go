//go:build mariadb || !(postgres || sqlite)

package db

import _ "github.com/go-sql-driver/mysql"

func init() { drivers["mariadb"] = "mysql" }
