#!/usr/bin/env python3
"""qz-api-sink: a stand-in for the monitoring service's HTTP API.

It records every request the agent makes as one JSON line and answers as the
service would, or misbehaves on purpose so the agent's error paths can be
tried:

  qz-api-sink [--listen HOST:PORT] [--tls-cert FILE --tls-key FILE]
              [--record FILE] [--config FILE]
              [--match REGEX] [--status N] [--redirect URL] [--body TEXT]
              [--no-length] [--hang] [--big N] [--raw FILE]

Once it accepts connections it prints one line to standard error,
"qz-api-sink: listening on http://127.0.0.1:PORT" (https:// with TLS); with
the default port 0 that line is the only way to learn the port.

Each request becomes one line of --record FILE (standard output without it),
written and flushed before the answer goes out, so whoever got an answer can
already read its record:

  {"method", "path" (no query), "query", "headers" (names lower-cased),
   "content_encoding", "bytes" (body length as sent), "body" (gunzipped and
   parsed as JSON; null when empty), "body_text" (when the body is not JSON),
   "error" (when it cannot be decoded), "peer", "ts"}

The Authorization header is recorded as "<scheme> <first 12 hex digits of
the SHA-256 of the credentials>": records end up in logs and test output,
and a token must never be kept in the clear.

Answers: GET .../v2/hosts/<id>/agents/<name>/config gets the JSON object of
--config FILE (read anew for each request, so it can be replaced while the
sink runs; {} without the option); everything else gets 200 with an empty
body. Requests whose path matches --match (default: all) are answered as the
misbehaving options say instead:

  --status N      status N and a short text body
  --redirect URL  302 (or --status N) with that Location
  --body TEXT     that body, in place of the usual one or the short text
  --big N         a body of N bytes (a JSON string), streamed
  --no-length     the body without Content-Length: it ends where the
                  connection does, as an HTTP/1.0 server would send it
  --hang          read the request, never answer (until the client leaves)
  --raw FILE      exactly the bytes of FILE, then close: for malformed answers

SIGTERM and SIGINT end it with status 0.
"""

import argparse
import gzip
import hashlib
import http.server
import json
import re
import select
import signal
import socket
import ssl
import sys
import threading
import time
import zlib

NAME = "qz-api-sink"
CONFIG_PATH = re.compile(r"/v2/hosts/[^/]+/agents/[^/]+/config$")
BIG_CHUNK = 64 * 1024


def token_tag(value):
    """What the record shows of an Authorization value: scheme and a short hash."""
    scheme, sep, credentials = value.partition(" ")
    if not sep:
        scheme, credentials = "", value
    digest = hashlib.sha256(credentials.strip().encode("utf-8", "surrogateescape")).hexdigest()[:12]
    return (scheme + " " + digest) if scheme else digest


def decode_body(raw, encoding):
    """The record fields for a request body: body, and body_text or error."""
    out = {"body": None}
    if not raw:
        return out
    data = raw
    enc = (encoding or "").strip().lower()
    try:
        if enc in ("gzip", "x-gzip"):
            data = gzip.decompress(raw)
        elif enc == "deflate":
            data = zlib.decompress(raw)
        elif enc not in ("", "identity"):
            out["error"] = "unknown content encoding %r" % encoding
            return out
    except (OSError, EOFError, zlib.error) as exc:
        out["error"] = "bad %s body: %s" % (enc, exc)
        return out
    text = data.decode("utf-8", "replace")
    try:
        out["body"] = json.loads(text)
    except ValueError:
        out["body_text"] = text
    return out


class Recorder:
    """One JSON line per request, flushed at once; lines are never interleaved."""

    def __init__(self, path):
        self.lock = threading.Lock()
        self.out = open(path, "a", encoding="utf-8") if path else sys.stdout

    def write(self, record):
        line = json.dumps(record, separators=(",", ":"), ensure_ascii=False) + "\n"
        with self.lock:
            self.out.write(line)
            self.out.flush()


class BigBody:
    """An N-byte JSON string, written in chunks: only its size is wrong."""

    def __init__(self, n):
        self.n = n

    def __len__(self):
        return self.n

    def write_to(self, out):
        quotes = b'"' if self.n >= 2 else b""
        left = self.n - 2 * len(quotes)
        chunk = b"x" * BIG_CHUNK
        out.write(quotes)
        while left > 0:
            piece = chunk if left >= BIG_CHUNK else chunk[:left]
            out.write(piece)
            left -= len(piece)
        out.write(quotes)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def version_string(self):
        return NAME

    def log_message(self, format, *args):
        # The record is the log; standard error stays for the readiness line
        # and real trouble.
        pass

    def read_body(self):
        """The request body as sent (chunk framing removed)."""
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            parts = []
            while True:
                size_line = self.rfile.readline(1024)
                if not size_line:
                    raise ConnectionError("request ended inside a chunk")
                size = int(size_line.split(b";", 1)[0].strip() or b"0", 16)
                if size == 0:
                    # Trailers, up to the blank line.
                    while self.rfile.readline(8192) not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(parts)
                parts.append(self.rfile.read(size))
                self.rfile.readline(8)
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def record(self, raw):
        path, _, query = self.path.partition("?")
        headers = {}
        for name, value in self.headers.items():
            name = name.lower()
            if name == "authorization":
                value = token_tag(value)
            headers[name] = value if name not in headers else headers[name] + ", " + value
        rec = {
            "method": self.command,
            "path": path,
            "query": query,
            "headers": headers,
            "content_encoding": self.headers.get("Content-Encoding", ""),
            "bytes": len(raw),
            # The client's address and port: requests on one kept-alive
            # connection share it.
            "peer": "%s:%d" % self.client_address[:2],
        }
        rec.update(decode_body(raw, self.headers.get("Content-Encoding")))
        rec["ts"] = time.time()
        self.server.recorder.write(rec)
        return path

    def handle_any(self):
        try:
            raw = self.read_body()
        except (ValueError, ConnectionError) as exc:
            self.close_connection = True
            self.send_error(400, "bad request body: %s" % exc)
            return
        path = self.record(raw)
        opts = self.server.opts
        told = self.server.misbehaving and opts.match.search(path) is not None
        if told and opts.hang:
            self.hang()
            return
        if told and opts.raw is not None:
            self.close_connection = True
            self.wfile.write(opts.raw)
            self.wfile.flush()
            return
        status, body, ctype = self.normal_answer(path)
        headers = []
        if told:
            if opts.redirect is not None:
                status = 302
                headers.append(("Location", opts.redirect))
            if opts.status is not None:
                status = opts.status
            if opts.body is not None:
                body, ctype = opts.body.encode("utf-8", "surrogateescape"), None
            elif opts.status is not None or opts.redirect is not None:
                body, ctype = ("%d %s\n" % (status, self.responses.get(status, ("",))[0])).encode(), "text/plain"
            if opts.big is not None:
                body, ctype = BigBody(opts.big), "application/json"
        self.send(status, headers, body, ctype, told and opts.no_length)

    def normal_answer(self, path):
        """(status, body, content type) as the service would answer."""
        if self.command in ("GET", "HEAD") and CONFIG_PATH.search(path):
            try:
                return 200, json.dumps(load_config(self.server.opts.config)).encode(), "application/json"
            except (OSError, ValueError) as exc:
                return 500, ("cannot read the configuration: %s\n" % exc).encode(), "text/plain"
        return 200, b"", None

    def send(self, status, headers, body, ctype, no_length):
        """The answer; without a length the body ends where the connection does."""
        if self.command == "HEAD" or status < 200 or status in (204, 304):
            body = b""
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if ctype:
            self.send_header("Content-Type", ctype)
        if no_length:
            self.send_header("Connection", "close")  # and so close_connection
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            if isinstance(body, BigBody):
                body.write_to(self.wfile)
            elif body:
                self.wfile.write(body)
            self.wfile.flush()
        except OSError:
            # A client that refuses a huge answer hangs up in the middle.
            self.close_connection = True

    def hang(self):
        """Holds the connection without answering until the peer closes it."""
        self.close_connection = True
        sock = self.connection
        while True:
            try:
                ready, _, _ = select.select([sock], [], [], 1.0)
                if ready and not sock.recv(4096):
                    return
            except (OSError, ValueError):
                return

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = handle_any


def load_config(path):
    if not path:
        return {}
    with open(path, encoding="utf-8") as f:
        config = json.load(f)
    if not isinstance(config, dict):
        raise ValueError("%s: not a JSON object" % path)
    return config


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    tls = None

    def handle_error(self, request, client_address):
        # A client hanging up mid-answer is what error-path tests do; only
        # the sink's own faults deserve a traceback.
        if not isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError, ssl.SSLError)):
            super().handle_error(request, client_address)

    def finish_request(self, request, client_address):
        # The TLS handshake runs on the connection's own thread: a client that
        # connects and never speaks must not stop the others being accepted.
        if self.tls is None:
            return super().finish_request(request, client_address)
        try:
            conn = self.tls.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as exc:
            sys.stderr.write("%s: TLS handshake with %s:%d failed: %s\n" % ((NAME,) + client_address[:2] + (exc,)))
            sys.stderr.flush()
            return
        try:
            super().finish_request(conn, client_address)
        finally:
            try:
                conn.close()
            except OSError:
                pass


def parse_listen(text):
    host, sep, port = text.rpartition(":")
    if not sep or not port.isdigit():
        raise argparse.ArgumentTypeError("want HOST:PORT, got %r" % text)
    return host.strip("[]") or "127.0.0.1", int(port)


def main():
    parser = argparse.ArgumentParser(
        prog=NAME, description="A stand-in for the monitoring service's HTTP API: records requests, "
        "answers them, or misbehaves on purpose.")
    parser.add_argument("--listen", type=parse_listen, default=("127.0.0.1", 0), metavar="HOST:PORT",
                        help="address to listen on (default 127.0.0.1:0, any free port)")
    parser.add_argument("--tls-cert", metavar="FILE", help="serve HTTPS with this certificate (PEM)")
    parser.add_argument("--tls-key", metavar="FILE", help="the certificate's private key (PEM)")
    parser.add_argument("--record", metavar="FILE", help="append one JSON line per request here (default: stdout)")
    parser.add_argument("--config", metavar="FILE", help="JSON object answered to the agent's config request")
    parser.add_argument("--match", metavar="REGEX", help="misbehave only for paths matching this (default: all)")
    parser.add_argument("--status", type=int, metavar="N", help="answer with status N and a short text body")
    parser.add_argument("--redirect", metavar="URL", help="answer 302 with this Location")
    parser.add_argument("--body", metavar="TEXT", help="answer with this body")
    parser.add_argument("--no-length", action="store_true",
                        help="send no Content-Length and close the connection after the body")
    parser.add_argument("--hang", action="store_true", help="read the request and never answer")
    parser.add_argument("--big", type=int, metavar="N", help="answer with an N-byte body, streamed")
    parser.add_argument("--raw", metavar="FILE", help="answer with exactly the bytes of FILE, then close")
    args = parser.parse_args()

    if bool(args.tls_cert) != bool(args.tls_key):
        parser.error("--tls-cert and --tls-key go together")
    if args.big is not None and args.big < 0:
        parser.error("--big needs a size of 0 or more")
    try:
        load_config(args.config)
        match = re.compile(args.match) if args.match is not None else None
        raw = None
        if args.raw is not None:
            with open(args.raw, "rb") as f:
                raw = f.read()
        tls = None
        if args.tls_cert:
            tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            tls.load_cert_chain(args.tls_cert, args.tls_key)
        recorder = Recorder(args.record)
    except (OSError, ValueError, re.error, ssl.SSLError) as exc:
        parser.error(str(exc))

    args.match = match if match is not None else re.compile("")
    args.raw = raw

    host, port = args.listen
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    Server.address_family = family
    try:
        server = Server((host, port), Handler)
    except OSError as exc:
        sys.stderr.write("%s: cannot listen on %s:%d: %s\n" % (NAME, host, port, exc))
        return 1
    server.opts = args
    server.misbehaving = (args.status is not None or args.redirect is not None or args.body is not None or
                          args.no_length or args.hang or args.big is not None or raw is not None)
    server.tls = tls
    server.recorder = recorder

    def stop(signum, frame):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    shown = "[%s]" % host if family == socket.AF_INET6 else host
    sys.stderr.write("%s: listening on %s://%s:%d\n" % (NAME, "https" if tls else "http", shown,
                                                         server.server_address[1]))
    sys.stderr.flush()
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
