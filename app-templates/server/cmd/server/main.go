// The app's one program: it opens the app's database, brings its tables up
// to date with the migrations, and answers on APP_ADDR until it is stopped.
package main

import (
	"context"
	"errors"
	"fmt"
	"log"
	"net/http"
	"os"
	"os/signal"
	"path/filepath"
	"strings"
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

// databaseAddress is the address KUV gives the app: in the file named by
// APP_DATABASE_URL_FILE, which keeps its password out of the environment,
// or else in APP_DATABASE_URL.
func databaseAddress() (string, error) {
	file := os.Getenv("APP_DATABASE_URL_FILE")
	if file == "" {
		return os.Getenv("APP_DATABASE_URL"), nil
	}
	raw, err := os.ReadFile(file)
	if err != nil {
		return "", fmt.Errorf("read the database's address: %w", err)
	}
	return strings.TrimSpace(string(raw)), nil
}

func serve() error {
	addr := os.Getenv("APP_ADDR")
	if addr == "" {
		return errors.New("APP_ADDR is not set: KUV starts the app")
	}
	ctx, stop := signal.NotifyContext(context.Background(), os.Interrupt, syscall.SIGTERM)
	defer stop()

	address, err := databaseAddress()
	if err != nil {
		return err
	}
	database, err := db.Open(address)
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
