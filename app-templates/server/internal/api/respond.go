package api

import (
	"encoding/json"
	"errors"
	"net/http"
	"strings"

	"app/internal/app"
)

// writeJSON answers with a value as JSON.
func writeJSON(w http.ResponseWriter, status int, v any) {
	w.Header().Set("Content-Type", "application/json")
	w.WriteHeader(status)
	_ = json.NewEncoder(w).Encode(v)
}

// writeError answers with a status and a sentence.
func writeError(w http.ResponseWriter, status int, message string) {
	writeJSON(w, status, map[string]string{"error": message})
}

// writeInvalidFields answers 422 with what is wrong, field by field.
func writeInvalidFields(w http.ResponseWriter, fields map[string]string) {
	writeJSON(w, http.StatusUnprocessableEntity, map[string]any{"error": "some fields are not right", "fields": fields})
}

// writeStoreError answers what an error of the app's layers means.
func writeStoreError(w http.ResponseWriter, err error) {
	var invalid app.Invalid
	switch {
	case errors.As(err, &invalid):
		writeInvalidFields(w, invalid)
	case errors.Is(err, app.ErrNotFound):
		writeError(w, http.StatusNotFound, "there is no such record")
	case errors.Is(err, app.ErrNoAction):
		writeError(w, http.StatusNotFound, err.Error())
	default:
		writeError(w, http.StatusInternalServerError, "something went wrong: "+err.Error())
	}
}

// decodeJSON reads a request's body into v, refusing a field it does not
// know; on failure it has answered already and says false.
func decodeJSON(w http.ResponseWriter, r *http.Request, v any) bool {
	dec := json.NewDecoder(http.MaxBytesReader(w, r.Body, 1<<20))
	dec.DisallowUnknownFields()
	if err := dec.Decode(v); err != nil {
		writeError(w, http.StatusBadRequest, "the request is not what this route reads: "+strings.TrimPrefix(err.Error(), "json: "))
		return false
	}
	return true
}
