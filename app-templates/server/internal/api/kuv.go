package api

import (
	"context"
	"encoding/json"
	"errors"
	"net/http"
	"sort"

	"github.com/go-chi/chi/v5"

	"app/internal/app"
)

type personKey struct{}

// person is who is using the app, for a request that passed the check.
func person(r *http.Request) app.Person {
	p, _ := r.Context().Value(personKey{}).(app.Person)
	return p
}

// token is the request's identity token, for asking KUV on its behalf.
func token(r *http.Request) string { return r.Header.Get("X-KUV-Identity") }

var mounts []func(r chi.Router, a *app.App)

// mount adds a part of the app's routes; the files of its kinds of things
// call it, and routes.go lists the app's own.
func mount(f func(r chi.Router, a *app.App)) bool {
	mounts = append(mounts, f)
	return true
}

// Handler answers every request of the app: its health, what KUV reads of
// it, and the app's own routes, all but the health for a person KUV signed
// for.
func Handler(a *app.App) http.Handler {
	root := chi.NewRouter()
	r := root
	r.Get("/api/health", func(w http.ResponseWriter, _ *http.Request) {
		writeJSON(w, http.StatusOK, map[string]string{"status": "ok"})
	})
	r.Group(func(r chi.Router) {
		r.Use(func(next http.Handler) http.Handler {
			return http.HandlerFunc(func(w http.ResponseWriter, req *http.Request) {
				p, err := a.Who(req.Context(), token(req))
				if errors.Is(err, app.ErrNotWho) {
					writeError(w, http.StatusUnauthorized, err.Error())
					return
				}
				if err != nil {
					writeStoreError(w, err)
					return
				}
				next.ServeHTTP(w, req.WithContext(context.WithValue(req.Context(), personKey{}, p)))
			})
		})
		r.Get("/api/kuv/actions", func(w http.ResponseWriter, _ *http.Request) {
			writeJSON(w, http.StatusOK, app.Actions())
		})
		r.Post("/api/kuv/actions/{name}", func(w http.ResponseWriter, req *http.Request) {
			var input json.RawMessage
			if req.ContentLength != 0 && !decodeJSON(w, req, &input) {
				return
			}
			out, err := a.RunAction(req.Context(), chi.URLParam(req, "name"), person(req), input)
			var invalid app.Invalid
			switch {
			case errors.As(err, &invalid):
				// KUV hands the fields to its agent as a refusal of the call.
				writeJSON(w, http.StatusBadRequest, map[string]any{"error": "invalid_request", "error_description": "", "fields": invalid})
			case err != nil:
				writeStoreError(w, err)
			default:
				writeJSON(w, http.StatusOK, map[string]any{"result": out})
			}
		})
		r.Get("/api/kuv/routes", func(w http.ResponseWriter, _ *http.Request) {
			type route struct {
				Method string `json:"method"`
				Path   string `json:"path"`
			}
			var list []route
			_ = chi.Walk(root, func(method, path string, _ http.Handler, _ ...func(http.Handler) http.Handler) error {
				list = append(list, route{method, path})
				return nil
			})
			sort.Slice(list, func(i, j int) bool { return list[i].Path < list[j].Path })
			writeJSON(w, http.StatusOK, list)
		})
		for _, f := range append(append([]func(chi.Router, *app.App){}, mounts...), routes...) {
			f(r, a)
		}
	})
	return root
}
