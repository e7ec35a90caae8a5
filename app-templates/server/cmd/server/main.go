// The app's one program: it opens the app's database, brings its tables up
// to date with the migrations, and answers on APP_ADDR until it is stopped.
package main

import (
	"context"
	"errors"
	"log"
	"net/http"
	"os"
	"os/signal"
	"path/filepath"
	"syscall"
	"time"

	"app/internal/api"
	"app/internal/app"
	"app/internal/db"
	"app/internal/identity"
	"app/internal/kuv"
	"app/internal/store"
)

func main() {
	if err := serve(); err != nil {
		log.Fatal(err)
	}
}

// The migrations lie beside the program's folder: server/migrations for
// server/bin/server, in the app's folder and in a published build alike.
func migrationsDir() string {
	exe, err := os.Executable()
	if err != nil {
		return "migrations"
	}
	return filepath.Join(filepath.Dir(filepath.Dir(exe)), "migrations")
}

func serve() error {
	addr := os.Getenv("APP_ADDR")
	if addr == "" {
		return errors.New("APP_ADDR is not set: KUV starts the app")
	}
	ctx, stop := signal.NotifyContext(context.Background(), os.Interrupt, syscall.SIGTERM)
	defer stop()

	database, err := db.Open(os.Getenv("APP_DATABASE_URL"))
	if err != nil {
		return err
	}
	defer database.Close()
	if err := db.Migrate(ctx, database, migrationsDir()); err != nil {
		return err
	}
	who, err := identity.FromEnv()
	if err != nil {
		return err
	}
	a := app.New(store.New(database), kuv.FromEnv(), who)
	srv := &http.Server{Addr: addr, Handler: api.Handler(a), ReadHeaderTimeout: 10 * time.Second}
	failed := make(chan error, 1)
	go func() { failed <- srv.ListenAndServe() }()
	select {
	case err := <-failed:
		return err
	case <-ctx.Done():
	}
	shut, cancel := context.WithTimeout(context.Background(), 5*time.Second)
	defer cancel()
	return srv.Shutdown(shut)
}
