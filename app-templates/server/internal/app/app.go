// Package app holds the app's decisions: what may be done, by whom, and
// what it means for the records. The files of its kinds of things offer
// their actions here, and internal/api answers requests through them.
package app

import (
	"context"
	"encoding/json"
	"errors"
	"fmt"
	"sort"
	"strconv"
	"strings"
	"time"

	"app/internal/identity"
	"app/internal/kuv"
	"app/internal/store"
)

// App is what every request is answered with.
type App struct {
	Store *store.Store
	KUV   *kuv.KUV
	who   *identity.Checker
}

// Person is who is using the app.
type Person = identity.Person

// New makes the app from its parts.
func New(s *store.Store, k *kuv.KUV, who *identity.Checker) *App {
	return &App{Store: s, KUV: k, who: who}
}

// Who reads the identity token of a request, and keeps the person among
// the app's users.
func (a *App) Who(ctx context.Context, token string) (Person, error) {
	p, err := a.who.Check(token, time.Now())
	if err != nil {
		return p, err
	}
	id, err := strconv.ParseInt(p.ID, 10, 64)
	if err != nil {
		return p, identity.ErrNotWho
	}
	if err := a.Store.KeepUser(ctx, id, p.Name, p.Email); err != nil {
		return p, fmt.Errorf("keep who is using the app: %w", err)
	}
	return p, nil
}

// Invalid says, field by field, what is wrong with what was given.
type Invalid map[string]string

func (v Invalid) Error() string {
	var parts []string
	for field, why := range v {
		parts = append(parts, field+": "+why)
	}
	sort.Strings(parts)
	return strings.Join(parts, "; ")
}

// ErrNotFound: there is no such record.
var ErrNotFound = store.ErrNotFound

// ErrNotWho: the request does not carry KUV's word for who is asking.
var ErrNotWho = identity.ErrNotWho

// RunFunc carries out an action for a person with its input.
type RunFunc func(ctx context.Context, a *App, p Person, input json.RawMessage) (any, error)

// Action is one thing KUV's agent may do in the app for a person.
type Action struct {
	Name        string          `json:"name"`
	Title       string          `json:"title"`
	Description string          `json:"description"`
	Input       json.RawMessage `json:"input,omitempty"`
	Changes     bool            `json:"changes"`
	Group       string          `json:"group"`
	Run         RunFunc         `json:"-"`
}

var actions []Action

// offer adds the actions of one part of the app under its group's name.
func offer(group string, list ...Action) bool {
	for _, act := range list {
		act.Group = group
		actions = append(actions, act)
	}
	return true
}

// Actions lists what the app offers, by name.
func Actions() []Action {
	out := append([]Action(nil), actions...)
	sort.Slice(out, func(i, j int) bool { return out[i].Name < out[j].Name })
	return out
}

// ErrNoAction: the app offers no action by that name.
var ErrNoAction = errors.New("the app has no such action")

// RunAction runs one offered action for a person.
func (a *App) RunAction(ctx context.Context, name string, p Person, input json.RawMessage) (any, error) {
	for _, act := range actions {
		if act.Name == name {
			if len(input) == 0 {
				input = json.RawMessage("{}")
			}
			return act.Run(ctx, a, p, input)
		}
	}
	return nil, fmt.Errorf("%w: %s", ErrNoAction, name)
}

// oneOf tells whether a word is among the words given.
func oneOf(word string, words []string) bool {
	for _, w := range words {
		if w == word {
			return true
		}
	}
	return false
}

// decode reads an action's input, refusing fields it does not know.
func decode(input json.RawMessage, into any) error {
	dec := json.NewDecoder(strings.NewReader(string(input)))
	dec.DisallowUnknownFields()
	if err := dec.Decode(into); err != nil {
		return Invalid{"input": err.Error()}
	}
	return nil
}
