module app

go 1.19

require (
	github.com/go-chi/chi/v5 v5.0.7
	github.com/go-sql-driver/mysql v1.5.0
	github.com/lib/pq v1.10.7
	github.com/mattn/go-sqlite3 v1.14.16
)
