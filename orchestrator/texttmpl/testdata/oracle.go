// Renders each case read from standard input with Go's text/template and
// prints what came out, so that the tests can hold our engine to it.
package main

import (
	"encoding/json"
	"os"
	"text/template"
)

type testCase struct {
	Template string          `json:"template"`
	Data     json.RawMessage `json:"data"`
	Left     string          `json:"left"`
	Right    string          `json:"right"`
}

type outcome struct {
	Output string `json:"output"`
	Failed bool   `json:"failed"`
}

func main() {
	var cases []testCase
	if err := json.NewDecoder(os.Stdin).Decode(&cases); err != nil {
		panic(err)
	}
	funcs := template.FuncMap{
		"upper": func(s string) string {
			b := []byte(s)
			for i, c := range b {
				if c >= 'a' && c <= 'z' {
					b[i] = c - 32
				}
			}
			return string(b)
		},
	}
	out := make([]outcome, 0, len(cases))
	for _, c := range cases {
		var data any
		if err := json.Unmarshal(c.Data, &data); err != nil {
			panic(err)
		}
		t := template.New("t").Option("missingkey=error").Funcs(funcs)
		if c.Left != "" {
			t = t.Delims(c.Left, c.Right)
		}
		var o outcome
		parsed, err := t.Parse(c.Template)
		if err == nil {
			var buf writer
			err = parsed.Execute(&buf, data)
			o.Output = string(buf)
		}
		o.Failed = err != nil
		if o.Failed {
			o.Output = ""
		}
		out = append(out, o)
	}
	if err := json.NewEncoder(os.Stdout).Encode(out); err != nil {
		panic(err)
	}
}

type writer []byte

func (w *writer) Write(p []byte) (int, error) {
	*w = append(*w, p...)
	return len(p), nil
}
