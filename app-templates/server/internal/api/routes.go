package api

import (
	"net/http"

	"github.com/go-chi/chi/v5"

	"app/internal/app"
)

// routes lists the mount functions of the app's own routes. The kinds of
// things made with app_new_kind mount themselves.
var routes = []func(r chi.Router, a *app.App){
	mountMe,
}

// mountMe answers who is using the app, for the screens' frame.
func mountMe(r chi.Router, a *app.App) {
	r.Get("/api/me", func(w http.ResponseWriter, r *http.Request) {
		p := person(r)
		writeJSON(w, http.StatusOK, map[string]any{"name": p.Name, "email": p.Email})
	})
}
