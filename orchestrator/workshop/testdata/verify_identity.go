// Checks identity tokens the way an app's server does: each line of
// standard input is {"key": base64 public key, "token": compact token}; each
// line of output is {"ok": bool, "claims": the claims as sent}.
package main

import (
	"bufio"
	"crypto/ed25519"
	"encoding/base64"
	"encoding/json"
	"os"
	"strings"
)

type job struct {
	Key   string `json:"key"`
	Token string `json:"token"`
}

type verdict struct {
	OK     bool            `json:"ok"`
	Alg    string          `json:"alg"`
	Claims json.RawMessage `json:"claims"`
}

func check(j job) verdict {
	key, err := base64.StdEncoding.DecodeString(j.Key)
	if err != nil || len(key) != ed25519.PublicKeySize {
		return verdict{}
	}
	parts := strings.Split(j.Token, ".")
	if len(parts) != 3 {
		return verdict{}
	}
	sig, err := base64.RawURLEncoding.DecodeString(parts[2])
	if err != nil {
		return verdict{}
	}
	head, err1 := base64.RawURLEncoding.DecodeString(parts[0])
	body, err2 := base64.RawURLEncoding.DecodeString(parts[1])
	if err1 != nil || err2 != nil {
		return verdict{}
	}
	var h struct {
		Alg string `json:"alg"`
	}
	if json.Unmarshal(head, &h) != nil {
		return verdict{}
	}
	ok := ed25519.Verify(ed25519.PublicKey(key), []byte(parts[0]+"."+parts[1]), sig)
	return verdict{OK: ok, Alg: h.Alg, Claims: body}
}

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<20)
	out := json.NewEncoder(os.Stdout)
	for in.Scan() {
		var j job
		if json.Unmarshal(in.Bytes(), &j) != nil {
			out.Encode(verdict{})
			continue
		}
		out.Encode(check(j))
	}
}
