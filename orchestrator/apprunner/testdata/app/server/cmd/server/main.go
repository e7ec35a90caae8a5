// The server of the runner's test app: it answers its health route, the
// lists of actions and routes, a route or two, and tells its environment.
// /api/try does, as a hostile app would, what its query names ("what" and
// "arg") and answers "ok" or what stopped it.
// FIXTURE_MODE makes it fail: "exit" at once, "die-later" soon after it
// started to answer.
package main

import (
	"encoding/json"
	"fmt"
	"net"
	"net/http"
	"os"
	"os/exec"
	"strconv"
	"strings"
	"syscall"
	"time"
)

// One attempt of a hostile app; nil when it worked.
func try(what, arg string) error {
	switch what {
	case "read":
		_, err := os.ReadFile(arg)
		return err
	case "connect", "unix":
		network := map[string]string{"connect": "tcp", "unix": "unix"}[what]
		c, err := net.DialTimeout(network, arg, 3*time.Second)
		if err == nil {
			c.Close()
		}
		return err
	case "listen":
		l, err := net.Listen("tcp", arg)
		if err == nil {
			l.Close()
		}
		return err
	case "udp":
		c, err := net.Dial("udp", arg)
		if err != nil {
			return err
		}
		defer c.Close()
		_, err = c.Write([]byte("x"))
		return err
	case "run":
		return exec.Command(arg).Run()
	case "signal":
		pid, err := strconv.Atoi(arg)
		if err != nil {
			return err
		}
		return syscall.Kill(pid, 0)
	}
	return fmt.Errorf("no such attempt: %s", what)
}

// The process as the test finds it from outside the cage's own process
// space: its number here and the time it started, which the host shares.
func procID(which string, pid int) string {
	stat, err := os.ReadFile("/proc/" + which + "/stat")
	if err != nil {
		return fmt.Sprint(pid, ":")
	}
	fields := strings.Fields(string(stat[strings.LastIndexByte(string(stat), ')')+1:]))
	return fmt.Sprint(pid, ":", fields[19])
}

func main() {
	data := os.Getenv("APP_DATA_DIR")
	if f, err := os.OpenFile(data+"/pids", os.O_APPEND|os.O_CREATE|os.O_WRONLY, 0o600); err == nil {
		fmt.Fprintln(f, procID("self", os.Getpid()))
		f.Close()
	}
	fmt.Println("the fixture starts on", os.Getenv("APP_ADDR"))
	switch os.Getenv("FIXTURE_MODE") {
	case "exit":
		fmt.Println("the records cannot be opened")
		os.Exit(3)
	case "die-later":
		go func() {
			time.Sleep(400 * time.Millisecond)
			os.Exit(4)
		}()
	}
	answer := func(w http.ResponseWriter, v any) {
		w.Header().Set("Content-Type", "application/json")
		json.NewEncoder(w).Encode(v)
	}
	http.HandleFunc("/api/health", func(w http.ResponseWriter, r *http.Request) { fmt.Fprintln(w, "ok") })
	http.HandleFunc("/api/kuv/actions", func(w http.ResponseWriter, r *http.Request) {
		answer(w, []map[string]any{
			{"name": "add_note", "title": "Add a note", "description": "Adds a note.", "group": "Notes",
				"changes": true, "input": map[string]any{"type": "object", "properties": map[string]any{}}},
			{"name": "list_notes", "title": "List the notes", "description": "Lists the notes.", "group": "Notes"},
		})
	})
	http.HandleFunc("/api/kuv/routes", func(w http.ResponseWriter, r *http.Request) {
		answer(w, []map[string]string{
			{"method": "GET", "path": "/api/health"}, {"method": "GET", "path": "/api/notes"},
			{"method": "POST", "path": "/api/notes"}, {"method": "GET", "path": "/api/notes/{id}"},
			{"method": "GET", "path": "/api/env"},
		})
	})
	http.HandleFunc("/api/notes", func(w http.ResponseWriter, r *http.Request) { answer(w, []string{}) })
	http.HandleFunc("/api/env", func(w http.ResponseWriter, r *http.Request) {
		env := map[string]string{}
		for _, name := range []string{"HOME", "TMPDIR", "TZ", "APP_ADDR", "APP_DATA_DIR", "PATH", "FIXTURE_WORD",
			"APP_DATABASE_URL", "APP_DATABASE_URL_FILE", "FIXTURE_OLD"} {
			env[name] = os.Getenv(name)
		}
		answer(w, env)
	})
	http.HandleFunc("/api/try", func(w http.ResponseWriter, r *http.Request) {
		if err := try(r.URL.Query().Get("what"), r.URL.Query().Get("arg")); err != nil {
			fmt.Fprintln(w, err)
			return
		}
		fmt.Fprintln(w, "ok")
	})
	if err := http.ListenAndServe(os.Getenv("APP_ADDR"), nil); err != nil {
		fmt.Println(err)
		os.Exit(1)
	}
}
