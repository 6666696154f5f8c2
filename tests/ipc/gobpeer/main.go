// gobpeer plays the companion metrics agent's side of the gob stream for the
// codec tests, with Go's own encoding/gob:
//
//	gobpeer decode FILE          QuerySample values in FILE, one JSON line each
//	gobpeer reencode FILE        the values in FILE encoded again by a fresh Go encoder
//	gobpeer metrics MODE EXPECT  a MetricAgentData stream on stdout; the records
//	                             a receiver must get, one JSON line each, in EXPECT
//
// Metric stream modes: normal, othertype (other types go first, so the
// record's type id is not 65), extrafields (the sender's record has fields
// of every other kind), variants (records recognised by name or by fields).
package main

import (
	"bufio"
	"encoding/gob"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"math"
	"os"
	"strings"
)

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
	Ts              uint32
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

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "gobpeer: "+format+"\n", args...)
	os.Exit(1)
}

func readSamples(path string) []QuerySample {
	f, err := os.Open(path)
	if err != nil {
		fail("%v", err)
	}
	defer f.Close()
	dec := gob.NewDecoder(bufio.NewReader(f))
	var out []QuerySample
	for {
		var s QuerySample
		err := dec.Decode(&s)
		if errors.Is(err, io.EOF) {
			return out
		}
		if err != nil {
			fail("decoding sample %d: %v", len(out), err)
		}
		out = append(out, s)
	}
}

// The latency goes out as its bits so that every value (NaN too) compares
// exactly; the plan's dynamic type is named so a wrong one shows.
func printSamples(samples []QuerySample) {
	w := bufio.NewWriter(os.Stdout)
	defer w.Flush()
	for _, s := range samples {
		line, err := json.Marshal(map[string]interface{}{
			"Query": s.Query, "Database": s.Database, "User": s.User, "Origin": s.Origin,
			"ApplicationName": s.ApplicationName, "Host": s.Host, "Ts": s.Ts,
			"LatencyBits": math.Float64bits(s.Latency), "Text": s.Text, "Truncated": s.Truncated,
			"SampleError": s.SampleError, "SampleWarnings": s.SampleWarnings,
			"Plan": s.Plan, "PlanType": fmt.Sprintf("%T", s.Plan), "FailedRules": s.FailedRules,
			"ExplainError": s.ExplainError, "ConnectionId": s.ConnectionId, "Internal": s.Internal,
			"TextEmptyReason": s.TextEmptyReason,
		})
		if err != nil {
			fail("%v", err)
		}
		w.Write(line)
		w.WriteString("\n")
	}
}

func reencode(samples []QuerySample) {
	w := bufio.NewWriter(os.Stdout)
	defer w.Flush()
	enc := gob.NewEncoder(w)
	for _, s := range samples {
		if err := enc.Encode(&s); err != nil {
			fail("%v", err)
		}
	}
}

// metricStream writes values to stdout and the records a receiver must take
// from them to the expectation file.
type metricStream struct {
	enc    *gob.Encoder
	out    *bufio.Writer
	expect *bufio.Writer
}

func (m *metricStream) send(v interface{}) {
	if err := m.enc.Encode(v); err != nil {
		fail("encoding %T: %v", v, err)
	}
}

func (m *metricStream) record(v interface{}, w want) {
	m.send(v)
	line, _ := json.Marshal(w)
	m.expect.Write(line)
	m.expect.WriteString("\n")
}

func normal(m *metricStream) {
	m.record(MetricAgentData{Type: 1, Name: "slowOpThresholdMs", Value: "250"}, MetricAgentData{1, "slowOpThresholdMs", "250"})
	m.record(MetricAgentData{}, MetricAgentData{})
	m.record(MetricAgentData{Type: 255}, MetricAgentData{Type: 255})
	m.record(MetricAgentData{Value: "only value"}, MetricAgentData{Value: "only value"})
	m.record(MetricAgentData{Type: 2, Name: "é ünïcode 日本"}, MetricAgentData{2, "é ünïcode 日本", ""})
	// Lengths at the edges of the one-byte count, and messages whose length
	// takes two and three bytes.
	for _, n := range []int{127, 128, 255, 256, 1000} {
		v := MetricAgentData{Type: 1, Name: fmt.Sprintf("len%d", n), Value: strings.Repeat("v", n)}
		m.record(v, v)
	}
	for i := 0; i < 50; i++ {
		v := MetricAgentData{Type: uint8(i % 3), Name: fmt.Sprintf("var%d", i), Value: fmt.Sprint(i * i)}
		m.record(v, v)
	}
}

type Hello struct {
	Version  string
	Features []string
	Limits   map[string]int
}

func otherType(m *metricStream) {
	m.send(Hello{Version: "2.1", Features: []string{"samples", "vars"}, Limits: map[string]int{"rate": 10}})
	m.send(42)
	m.send([]string{"a", "b"})
	m.record(MetricAgentData{Type: 1, Name: "a", Value: "1"}, MetricAgentData{1, "a", "1"})
	m.send(Hello{Version: "2.2"})
	m.record(MetricAgentData{Type: 1, Name: "b", Value: "2"}, MetricAgentData{1, "b", "2"})
	m.send(map[string][]int{"x": {1, 2, 3}})
	m.send("a string")
	m.record(MetricAgentData{Type: 3, Name: "c"}, MetricAgentData{3, "c", ""})
}

type Point struct{ X, Y int }

type Cell struct{ V string }

type Wrapper struct {
	Items []Cell
	Tag   string
}

type Inner struct {
	A    int
	B    []float64
	Next *Inner
}

func extraFields(m *metricStream) {
	// The sender's record: the three known fields among fields of every
	// other kind a receiver has to step over.
	type MetricAgentData struct {
		Tags  []string
		Type  uint8
		Attrs map[string]int
		Name  string
		Inner Inner
		Any   interface{}
		Value string
		Blob  []byte
		Flag  bool
		F     float64
		C     complex128
		Arr   [3]int
		Ptrs  []*Inner
		Grid  [][]int
		ByKey map[int]Inner
		Neg   int64
	}
	gob.Register(Point{})
	gob.Register(Inner{})
	gob.Register(Wrapper{})
	full := MetricAgentData{
		Tags: []string{"x", "y"}, Type: 1, Attrs: map[string]int{"k": -3}, Name: "n1",
		Inner: Inner{A: 5, B: []float64{1.5, -2}, Next: &Inner{A: 6}},
		Any:   Point{1, 2}, Value: "v1", Blob: []byte{0, 1, 2}, Flag: true, F: 3.25, C: complex(1, -1),
		Arr: [3]int{1, 0, 3}, Ptrs: []*Inner{{A: 1}, {B: []float64{0}}}, Grid: [][]int{{1}, {}, {2, 3}},
		ByKey: map[int]Inner{7: {A: 7}}, Neg: math.MinInt64,
	}
	m.record(full, want{1, "n1", "v1"})
	// The interface's concrete type is known by now; then other concrete
	// types, a new struct among them, and no value at all.
	full.Name, full.Any = "n2", Point{3, 4}
	m.record(full, want{1, "n2", "v1"})
	full.Name, full.Any = "n3", 17
	m.record(full, want{1, "n3", "v1"})
	full.Name, full.Any = "n4", Inner{A: 1, Next: &Inner{A: 2}}
	m.record(full, want{1, "n4", "v1"})
	full.Name, full.Any = "n5", nil
	m.record(full, want{1, "n5", "v1"})
	// Three new types in one interface value: each definition ends a
	// message, and the value goes on in the next.
	full.Name, full.Any = "n6", Wrapper{Items: []Cell{{"a"}, {}}, Tag: "t"}
	m.record(full, want{1, "n6", "v1"})
	m.record(MetricAgentData{Name: "only extras zero"}, want{0, "only extras zero", ""})
}

// want is the receiver's record, for writing expectations where a local
// type shadows its name.
type want = MetricAgentData

type ServerVar struct {
	Value string
	Note  string
	Name  string
	Type  uint8
}

type Other struct {
	Name string
	Note string
}

func variants(m *metricStream) {
	// Not named MetricAgentData, but it has the three fields.
	m.record(ServerVar{Value: "v", Note: "n", Name: "sv", Type: 4}, want{4, "sv", "v"})
	// Only one of them: some other record.
	m.send(Other{Name: "other", Note: "x"})
	// Named MetricAgentData, without Value: the missing field defaults.
	type MetricAgentData struct {
		Type uint8
		Name string
	}
	m.record(MetricAgentData{Type: 9, Name: "short"}, want{9, "short", ""})
	m.record(want{1, "plain", "p"}, want{1, "plain", "p"})
}

func main() {
	gob.Register("")
	if len(os.Args) < 3 {
		fail("usage: gobpeer decode|reencode FILE, or gobpeer metrics MODE EXPECT")
	}
	switch os.Args[1] {
	case "decode":
		printSamples(readSamples(os.Args[2]))
	case "reencode":
		// Type ids are given out once per process, in the order types are
		// first compiled; compile ours first, as a sender does that encodes
		// nothing else.
		if err := gob.NewEncoder(io.Discard).Encode(QuerySample{}); err != nil {
			fail("%v", err)
		}
		reencode(readSamples(os.Args[2]))
	case "metrics":
		if len(os.Args) != 4 {
			fail("usage: gobpeer metrics MODE EXPECT")
		}
		ef, err := os.Create(os.Args[3])
		if err != nil {
			fail("%v", err)
		}
		out := bufio.NewWriter(os.Stdout)
		m := &metricStream{enc: gob.NewEncoder(out), out: out, expect: bufio.NewWriter(ef)}
		switch os.Args[2] {
		case "normal":
			normal(m)
		case "othertype":
			otherType(m)
		case "extrafields":
			extraFields(m)
		case "variants":
			variants(m)
		default:
			fail("unknown mode %q", os.Args[2])
		}
		if err := out.Flush(); err != nil {
			fail("%v", err)
		}
		if err := m.expect.Flush(); err != nil {
			fail("%v", err)
		}
		if err := ef.Close(); err != nil {
			fail("%v", err)
		}
	default:
		fail("unknown command %q", os.Args[1])
	}
}
