// Package identity tells who is using the app: KUV signs every request's
// X-KUV-Identity token with the app's key, whose public half is
// APP_IDENTITY_KEY.
package identity

import (
	"crypto/ed25519"
	"encoding/base64"
	"encoding/json"
	"errors"
	"os"
	"strings"
	"time"
)

// Header is where KUV puts the token on every request.
const Header = "X-KUV-Identity"

// Person is who is using the app.
type Person struct {
	ID     string   // the person's id at KUV, in decimal
	Name   string   `json:"name"`
	Email  string   `json:"email"`
	Groups []string `json:"groups"`
	// ViaAssistant: the request comes from KUV's agent acting for the person.
	ViaAssistant bool
}

// ErrNotWho is the answer to a token that KUV did not sign for this app now.
var ErrNotWho = errors.New("this is not who is using the app")

// Checker checks tokens with the app's public identity key.
type Checker struct {
	key    ed25519.PublicKey
	handle string
}

// FromEnv reads APP_IDENTITY_KEY and APP_HANDLE.
func FromEnv() (*Checker, error) {
	raw, err := base64.StdEncoding.DecodeString(os.Getenv("APP_IDENTITY_KEY"))
	if err != nil || len(raw) != ed25519.PublicKeySize {
		return nil, errors.New("APP_IDENTITY_KEY is not an identity key: KUV gives the app its key")
	}
	return &Checker{key: ed25519.PublicKey(raw), handle: os.Getenv("APP_HANDLE")}, nil
}

type claims struct {
	Issuer   string          `json:"iss"`
	Subject  string          `json:"sub"`
	Audience json.RawMessage `json:"aud"`
	Expiry   *int64          `json:"exp"`
	Name     string          `json:"name"`
	Email    string          `json:"email"`
	Groups   []string        `json:"groups"`
	Via      string          `json:"via"`
}

// Check reads the token of one request.
func (c *Checker) Check(token string, now time.Time) (Person, error) {
	parts := strings.Split(token, ".")
	if c == nil || len(parts) != 3 {
		return Person{}, ErrNotWho
	}
	head, err1 := base64.RawURLEncoding.DecodeString(parts[0])
	body, err2 := base64.RawURLEncoding.DecodeString(parts[1])
	sig, err3 := base64.RawURLEncoding.DecodeString(parts[2])
	if err1 != nil || err2 != nil || err3 != nil {
		return Person{}, ErrNotWho
	}
	var h struct {
		Alg string `json:"alg"`
	}
	if json.Unmarshal(head, &h) != nil || h.Alg != "EdDSA" {
		return Person{}, ErrNotWho
	}
	if !ed25519.Verify(c.key, []byte(parts[0]+"."+parts[1]), sig) {
		return Person{}, ErrNotWho
	}
	var cl claims
	if json.Unmarshal(body, &cl) != nil || cl.Issuer != "kuv" || cl.Subject == "" || cl.Expiry == nil ||
		*cl.Expiry <= now.Unix() || !audienceHolds(cl.Audience, "app:"+c.handle) {
		return Person{}, ErrNotWho
	}
	return Person{ID: cl.Subject, Name: cl.Name, Email: cl.Email, Groups: cl.Groups, ViaAssistant: cl.Via == "assistant"}, nil
}

func audienceHolds(raw json.RawMessage, want string) bool {
	var one string
	if json.Unmarshal(raw, &one) == nil {
		return one == want
	}
	var many []string
	if json.Unmarshal(raw, &many) == nil {
		for _, a := range many {
			if a == want {
				return true
			}
		}
	}
	return false
}
