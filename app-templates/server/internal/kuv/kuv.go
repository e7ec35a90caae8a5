// Package kuv is how the app asks KUV, at APP_KUV_URL, for what it does not
// do itself: a question for the person's chat model.
package kuv

import (
	"bytes"
	"context"
	"encoding/json"
	"fmt"
	"io"
	"net/http"
	"net/url"
	"os"
	"time"
)

// KUV is the server that runs the app.
type KUV struct {
	base   string
	handle string
	client *http.Client
}

// FromEnv reads APP_KUV_URL and APP_HANDLE.
func FromEnv() *KUV {
	return &KUV{base: os.Getenv("APP_KUV_URL"), handle: os.Getenv("APP_HANDLE"),
		client: &http.Client{Timeout: 2 * time.Minute}}
}

// Ask puts a question to the chat model of the person whose identity token
// came with the request, and answers what it said.
func (k *KUV) Ask(ctx context.Context, token, question string) (string, error) {
	if k == nil || k.base == "" {
		return "", fmt.Errorf("KUV is not there to ask")
	}
	body, _ := json.Marshal(map[string]string{"question": question})
	req, err := http.NewRequestWithContext(ctx, http.MethodPost,
		k.base+"/apps/"+url.PathEscape(k.handle)+"/ask", bytes.NewReader(body))
	if err != nil {
		return "", err
	}
	req.Header.Set("Content-Type", "application/json")
	req.Header.Set("X-KUV-Identity", token)
	resp, err := k.client.Do(req)
	if err != nil {
		return "", fmt.Errorf("ask KUV: %w", err)
	}
	defer resp.Body.Close()
	raw, err := io.ReadAll(io.LimitReader(resp.Body, 1<<20))
	if err != nil {
		return "", fmt.Errorf("read KUV's answer: %w", err)
	}
	if resp.StatusCode != http.StatusOK {
		return "", fmt.Errorf("KUV answered %d: %s", resp.StatusCode, bytes.TrimSpace(raw))
	}
	var answer struct {
		Answer string `json:"answer"`
	}
	if err := json.Unmarshal(raw, &answer); err != nil {
		return string(bytes.TrimSpace(raw)), nil
	}
	return answer.Answer, nil
}
