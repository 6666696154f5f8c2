// qz-ipc-sink plays the companion metrics agent on the query agent's socket:
// it listens where the metrics agent would, prints every query sample it
// receives as one JSON line on standard output, and sends the server
// variables it was given to every agent that connects.
//
//	qz-ipc-sink --socket /var/run/quazel/qz-mongo-metrics_7/ipc --var slowOpThresholdMs=250
package main

import (
	"encoding/gob"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"os/signal"
	"path/filepath"
	"strings"
	"sync"
	"syscall"
)

// The records, field for field as the query agent sends them.
type RuleResult struct {
	Id      string
	Message string
}

type ExplainError struct {
	Code    int
	CodeStr string
	Message string
}

type QuerySample struct {
	Query           uint64
	Database        string
	User            string
	Origin          string
	ApplicationName string
	Host            uint64
	Ts              uint64
	Latency         float64
	Text            []byte
	Truncated       bool
	SampleError     string
	SampleWarnings  uint32
	Plan            interface{}
	FailedRules     []RuleResult
	ExplainError    *ExplainError
	ConnectionId    string
	Internal        map[string][]byte
	TextEmptyReason string
}

type MetricAgentData struct {
	Type  uint8
	Name  string
	Value string
}

type varList []string

func (v *varList) String() string     { return strings.Join(*v, ",") }
func (v *varList) Set(s string) error { *v = append(*v, s); return nil }

// The JSON form: the text as text rather than Base64, so a person can read it.
type printed struct {
	QuerySample
	Text     string            `json:"Text"`
	Internal map[string]string `json:"Internal,omitempty"`
}

func main() {
	socket := flag.String("socket", "", "unix socket to listen on (its directory is created)")
	var vars varList
	flag.Var(&vars, "var", "server variable NAME=VALUE to send on each connection (repeatable)")
	flag.Parse()
	if *socket == "" {
		fmt.Fprintln(os.Stderr, "qz-ipc-sink: --socket is required")
		os.Exit(2)
	}
	var records []MetricAgentData
	for _, v := range vars {
		name, value, ok := strings.Cut(v, "=")
		if !ok || name == "" {
			fmt.Fprintf(os.Stderr, "qz-ipc-sink: --var %q is not NAME=VALUE\n", v)
			os.Exit(2)
		}
		records = append(records, MetricAgentData{Type: 1, Name: name, Value: value})
	}
	gob.Register("")

	if err := os.MkdirAll(filepath.Dir(*socket), 0o755); err != nil {
		fmt.Fprintln(os.Stderr, "qz-ipc-sink:", err)
		os.Exit(1)
	}
	_ = os.Remove(*socket)
	ln, err := net.Listen("unix", *socket)
	if err != nil {
		fmt.Fprintln(os.Stderr, "qz-ipc-sink:", err)
		os.Exit(1)
	}
	_ = os.Chmod(*socket, 0o700)
	sigs := make(chan os.Signal, 1)
	signal.Notify(sigs, syscall.SIGINT, syscall.SIGTERM)
	go func() {
		<-sigs
		ln.Close()
	}()
	fmt.Fprintf(os.Stderr, "qz-ipc-sink: listening on %s\n", *socket)

	var out sync.Mutex
	enc := json.NewEncoder(os.Stdout)
	for {
		conn, err := ln.Accept()
		if err != nil {
			break
		}
		fmt.Fprintln(os.Stderr, "qz-ipc-sink: agent connected")
		go func(c net.Conn) {
			defer c.Close()
			w := gob.NewEncoder(c)
			for _, r := range records {
				if err := w.Encode(r); err != nil {
					fmt.Fprintln(os.Stderr, "qz-ipc-sink: sending variable:", err)
					return
				}
			}
			dec := gob.NewDecoder(c)
			for {
				var s QuerySample
				if err := dec.Decode(&s); err != nil {
					if err != io.EOF {
						fmt.Fprintln(os.Stderr, "qz-ipc-sink: decoding sample:", err)
					}
					fmt.Fprintln(os.Stderr, "qz-ipc-sink: agent disconnected")
					return
				}
				p := printed{QuerySample: s, Text: string(s.Text)}
				if len(s.Internal) > 0 {
					p.Internal = map[string]string{}
					for k, v := range s.Internal {
						p.Internal[k] = string(v)
					}
				}
				out.Lock()
				_ = enc.Encode(p)
				out.Unlock()
			}
		}(conn)
	}
	_ = os.Remove(*socket)
}
