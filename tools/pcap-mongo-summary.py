#!/usr/bin/python3
"""Summarises the MongoDB traffic in a pcap file, independently of the agent.

Reads the capture with its own small pcap reader, reassembles each TCP
direction by sequence number, frames MongoDB messages (unwrapping
OP_COMPRESSED: snappy, zlib, zstd) and tallies them: opcodes by direction,
compressors, commands, replies that are errors (ok 0, writeErrors,
writeConcernError), logins (saslStart user names and how they ended),
comment tags, the connections' application names and messages over 64 KiB.
Use it to check a capture before bundling it, or to see what a capture holds:

    /usr/bin/python3 tools/pcap-mongo-summary.py data/sample.pcap [--port 27017] [--check]

With --check it exits 1 unless OP_MSG traffic flows in both directions, every
message parsed cleanly, no frame was cut by the snapshot length and every
request that expects a reply got exactly one. Documents are decoded with the
bson package of Debian's python3-pymongo; snappy and zstd need
python3-snappy and python3-zstandard (tools/install-capture-deps).
"""

import argparse
import collections
import struct
import sys
import zlib

import bson

try:
    import snappy
except ImportError:
    snappy = None
try:
    import zstandard
except ImportError:
    zstandard = None

# Link-layer types we can strip down to the IP packet.
DLT_NULL, DLT_EN10MB, DLT_RAW, DLT_LINUX_SLL, DLT_LINUX_SLL2 = 0, 1, 101, 113, 276

OPCODES = {1: "OP_REPLY", 2001: "OP_UPDATE", 2002: "OP_INSERT", 2004: "OP_QUERY", 2005: "OP_GET_MORE",
           2006: "OP_DELETE", 2007: "OP_KILL_CURSORS", 2010: "OP_COMMAND", 2011: "OP_COMMANDREPLY",
           2012: "OP_COMPRESSED", 2013: "OP_MSG"}
COMPRESSORS = {0: "noop", 1: "snappy", 2: "zlib", 3: "zstd"}
LARGE = 64 * 1024


def read_pcap(path):
    """Yields (link type, frame bytes, original length) for every record."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 24:
        raise ValueError("%s: too short for a pcap header" % path)
    magic = data[:4]
    if magic in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1"):
        endian = "<"
    elif magic in (b"\xa1\xb2\xc3\xd4", b"\xa1\xb2\x3c\x4d"):
        endian = ">"
    else:
        raise ValueError("%s: not a pcap file (pcapng is not supported)" % path)
    linktype = struct.unpack_from(endian + "I", data, 20)[0] & 0x0FFFFFFF
    pos = 24
    while pos + 16 <= len(data):
        _, _, caplen, origlen = struct.unpack_from(endian + "IIII", data, pos)
        pos += 16
        if pos + caplen > len(data):
            raise ValueError("%s: truncated record" % path)
        yield linktype, data[pos:pos + caplen], origlen
        pos += caplen


def ip_payload(linktype, frame):
    """Returns (IP version, IP packet) or None for frames that are not IP."""
    if linktype == DLT_EN10MB:
        ethertype, off = struct.unpack_from(">H", frame, 12)[0], 14
        while ethertype in (0x8100, 0x88A8):  # VLAN tags
            ethertype, off = struct.unpack_from(">H", frame, off + 2)[0], off + 4
    elif linktype == DLT_LINUX_SLL:
        ethertype, off = struct.unpack_from(">H", frame, 14)[0], 16
    elif linktype == DLT_LINUX_SLL2:
        ethertype, off = struct.unpack_from(">H", frame, 0)[0], 20
    elif linktype == DLT_NULL:
        family = struct.unpack_from("<I", frame, 0)[0]
        ethertype, off = (0x0800 if family == 2 else 0x86DD), 4
    elif linktype == DLT_RAW:
        ethertype, off = (0x0800 if frame[0] >> 4 == 4 else 0x86DD), 0
    else:
        raise ValueError("unsupported link type %d" % linktype)
    if ethertype == 0x0800:
        return 4, frame[off:]
    if ethertype == 0x86DD:
        return 6, frame[off:]
    return None


def tcp_segment(version, packet):
    """Returns (src, dst, seq, flags, payload) for a TCP packet, else None."""
    if version == 4:
        ihl = (packet[0] & 0x0F) * 4
        total = struct.unpack_from(">H", packet, 2)[0]
        if packet[9] != 6:
            return None
        src, dst, packet = packet[12:16], packet[16:20], packet[ihl:total]
    else:
        if packet[6] != 6:  # extension headers are not expected on loopback
            return None
        src, dst, packet = packet[8:24], packet[24:40], packet[40:]
    sport, dport, seq = struct.unpack_from(">HHI", packet, 0)
    doff = (packet[12] >> 4) * 4
    flags = packet[13]
    return (src, sport), (dst, dport), seq, flags, packet[doff:]


class Stream:
    """One direction of a connection, reassembled in sequence order."""

    def __init__(self):
        self.next_seq = None
        self.pending = {}  # seq -> payload that arrived early
        self.data = bytearray()

    def add(self, seq, flags, payload):
        if flags & 0x02:  # SYN takes one sequence number
            self.next_seq = (seq + 1) & 0xFFFFFFFF
            return
        if self.next_seq is None:  # capture started mid-connection
            self.next_seq = seq
        if payload:
            self.pending.setdefault(seq, payload)
        while self.next_seq in self.pending:
            chunk = self.pending.pop(self.next_seq)
            self.data += chunk
            self.next_seq = (self.next_seq + len(chunk)) & 0xFFFFFFFF


def decompress(body):
    """Unwraps an OP_COMPRESSED body; returns (original opcode, body, compressor name)."""
    original, size, cid = struct.unpack_from("<iiB", body, 0)
    data = bytes(body[9:])
    if cid == 0:
        out = data
    elif cid == 1:
        if snappy is None:
            raise ValueError("snappy message, but python3-snappy is missing")
        out = snappy.uncompress(data)
    elif cid == 2:
        # Bounded, so a bad size field cannot make it inflate without limit.
        out = zlib.decompressobj().decompress(data, max(size, 0) + 1)
    elif cid == 3:
        if zstandard is None:
            raise ValueError("zstd message, but python3-zstandard is missing")
        out = zstandard.ZstdDecompressor().decompress(data, max_output_size=max(size, 1))
    else:
        raise ValueError("unknown compressor id %d" % cid)
    if len(out) != size:
        raise ValueError("compressor %d gave %d bytes, header says %d" % (cid, len(out), size))
    return original, out, COMPRESSORS[cid]


def command_of(op, body):
    """(flags, the command document a message carries or None, sequences)."""
    if op == 2013:
        flags = struct.unpack_from("<I", body, 0)[0]
        end = len(body) - (4 if flags & 1 else 0)
        pos, doc, seqs = 4, None, {}
        while pos < end:
            kind = body[pos]
            if kind == 0:
                size = struct.unpack_from("<i", body, pos + 1)[0]
                doc = bson.decode(bytes(body[pos + 1:pos + 1 + size]))
                pos += 1 + size
            elif kind == 1:
                size = struct.unpack_from("<i", body, pos + 1)[0]
                ident_end = body.index(b"\x00", pos + 5)
                seqs[bytes(body[pos + 5:ident_end]).decode()] = bson.decode_all(bytes(body[ident_end + 1:pos + 1 + size]))
                pos += 1 + size
            else:
                raise ValueError("unknown section kind %d" % kind)
        return flags, doc, seqs
    if op == 2004:
        end = body.index(b"\x00", 4)
        size = struct.unpack_from("<i", body, end + 9)[0]
        return 0, bson.decode(bytes(body[end + 9:end + 9 + size])), {}
    if op == 1:
        if struct.unpack_from("<i", body, 16)[0] < 1:
            return 0, None, {}
        size = struct.unpack_from("<i", body, 20)[0]
        return 0, bson.decode(bytes(body[20:20 + size])), {}
    return 0, None, {}


def sasl_user(payload):
    """The user name in a SCRAM client-first message ("n,,n=user,r=...")."""
    text = bytes(payload).decode("utf-8", "replace")
    for part in text.split(","):
        if part.startswith("n=") and len(part) > 2:
            return part[2:].replace("=2C", ",").replace("=3D", "=")
    return None


class Summary:
    def __init__(self):
        self.frames = self.tcp_frames = self.cut_frames = 0
        self.clients = set()
        self.tally = collections.Counter()       # (direction, opcode)
        self.compressed = collections.Counter()  # (direction, compressor)
        self.commands = collections.Counter()
        self.errors = collections.Counter()
        self.logins = collections.Counter()      # (mechanism, user@db, outcome)
        self.tags = collections.Counter()
        self.apps = collections.Counter()
        self.large = collections.Counter()       # (direction, command) of messages > 64 KiB
        self.connections = []                     # one line of detail per client connection
        self.unanswered = 0
        self.unmatched = 0
        self.problems = []


def connection_messages(data, summary):
    """Frames one direction's bytes; yields (request id, response to, op, body, compressor)."""
    pos = 0
    while pos + 16 <= len(data):
        length, req, resp, op = struct.unpack_from("<iiii", data, pos)
        if length < 16 or pos + length > len(data):
            summary.problems.append("bad or cut message length %d" % length)
            return
        body = data[pos + 16:pos + length]
        pos += length
        compressor = None
        if op == 2012:
            try:
                op, body, compressor = decompress(body)
            except (ValueError, struct.error, zlib.error) as exc:
                summary.problems.append("OP_COMPRESSED: %s" % exc)
                continue
            except Exception as exc:  # the compressors' own error types
                summary.problems.append("OP_COMPRESSED: %s" % exc)
                continue
        yield req, resp, op, body, compressor, length
    if pos != len(data):
        summary.problems.append("%d bytes left over in a stream" % (len(data) - pos))


def summarise(path, port):
    s = Summary()
    streams = collections.OrderedDict()
    for linktype, frame, origlen in read_pcap(path):
        s.frames += 1
        if origlen > len(frame):
            s.cut_frames += 1
        ip = ip_payload(linktype, frame)
        seg = tcp_segment(*ip) if ip else None
        if seg is None:
            continue
        src, dst, seq, flags, payload = seg
        if port not in (src[1], dst[1]):
            continue
        s.tcp_frames += 1
        streams.setdefault((src, dst), Stream()).add(seq, flags, payload)

    for (src, dst), stream in streams.items():
        if dst[1] != port:
            continue
        client = src
        s.clients.add(client)
        replies = {}
        back = streams.get((dst, src))
        for _, resp, op, body, comp, length in connection_messages(back.data if back else b"", s):
            s.tally[("reply", OPCODES.get(op, "opcode %d" % op))] += 1
            if comp:
                s.compressed[("reply", comp)] += 1
            try:
                _, doc, _ = command_of(op, body)
            except (ValueError, IndexError, struct.error, bson.errors.BSONError) as exc:
                s.problems.append("reply %s: cannot decode: %s" % (OPCODES.get(op, op), exc))
                doc = None
            if resp in replies:
                s.problems.append("two replies to request %d" % resp)
            replies[resp] = (doc, length)
        sasl = {}  # conversation state of this connection: (mechanism, user@db)
        conn = {"client": "%s:%d" % (".".join(str(b) for b in client[0]) if len(client[0]) == 4 else client[0].hex(),
                                     client[1]),
                "app": "-", "compressors": set(), "logins": [], "databases": collections.Counter(), "requests": 0}
        s.connections.append(conn)
        for req, _, op, body, comp, length in connection_messages(stream.data, s):
            s.tally[("request", OPCODES.get(op, "opcode %d" % op))] += 1
            conn["requests"] += 1
            if comp:
                s.compressed[("request", comp)] += 1
                conn["compressors"].add(comp)
            try:
                flags, doc, seqs = command_of(op, body)
            except (ValueError, IndexError, struct.error, bson.errors.BSONError) as exc:
                s.problems.append("%s: cannot decode: %s" % (OPCODES.get(op, op), exc))
                continue
            reply, reply_len = replies.pop(req, (None, 0))
            expects_reply = op in (2004, 2013, 2010, 2005) and not flags & 2
            if expects_reply and reply_len == 0:
                s.unanswered += 1
            if doc is None:
                continue
            name = next(iter(doc), "?")
            if op == 2004 and name == "$query":
                name = next(iter(doc["$query"]), "?")
            s.commands[name + (" (moreToCome)" if flags & 2 else "")] += 1
            if name.lower() in ("ismaster", "hello") and isinstance(doc.get("client"), dict):
                app = (doc["client"].get("application") or {}).get("name")
                driver = (doc["client"].get("driver") or {}).get("name", "?")
                s.apps["%s (%s)" % (app or "-", driver)] += 1
                conn["app"] = "%s (%s, %s)" % (app or "-", driver, OPCODES.get(op))
            comment = doc.get("comment")
            if isinstance(comment, str) and "=" in comment:
                s.tags[comment] += 1
            if length > LARGE:
                s.large[("request", name)] += 1
            if reply_len > LARGE:
                s.large[("reply", name)] += 1
            db = doc.get("$db") or (bytes(body[4:body.index(b"\x00", 4)]).decode().split(".")[0] if op == 2004 else "?")
            conn["databases"][db] += 1
            if name == "saslStart":
                sasl = {"who": (doc.get("mechanism"), "%s@%s" % (sasl_user(doc.get("payload", b"")), db))}
            if reply is None:
                continue
            if name in ("saslStart", "saslContinue") and sasl:
                if reply.get("ok") == 0:
                    s.logins[sasl["who"] + ("failed in %s" % name,)] += 1
                    conn["logins"].append("%s %s failed" % sasl["who"])
                    sasl = {}
                elif reply.get("done"):
                    s.logins[sasl["who"] + ("succeeded",)] += 1
                    conn["logins"].append("%s %s" % sasl["who"])
                    sasl = {}
            if reply.get("ok") == 0:
                s.errors["%s %s (%s)" % (reply.get("code"), reply.get("codeName"), name)] += 1
            for we in reply.get("writeErrors", []) or []:
                s.errors["%s (write error, %s)" % (we.get("code"), name)] += 1
            wce = reply.get("writeConcernError")
            if isinstance(wce, dict):
                s.errors["%s (write concern error, %s)" % (wce.get("code"), name)] += 1
        s.unmatched += len(replies)
    return s


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("pcap")
    parser.add_argument("--port", type=int, default=27017, help="server port (default 27017)")
    parser.add_argument("--check", action="store_true",
                        help="fail unless OP_MSG flows both ways, every message parsed, no frame was cut "
                             "and every request that expects a reply got one")
    parser.add_argument("--connections", action="store_true", help="also print one line per client connection")
    args = parser.parse_args()

    s = summarise(args.pcap, args.port)
    print("%s: %d frames, %d TCP frames on port %d, %d client connections"
          % (args.pcap, s.frames, s.tcp_frames, args.port, len(s.clients)))
    for (direction, op), n in sorted(s.tally.items()):
        print("  %-8s %-16s %5d" % (direction, op, n))
    print("  compressed: " + (", ".join("%s %s %d" % (d, c, n) for (d, c), n in sorted(s.compressed.items())) or "none"))
    print("  applications: " + (", ".join("%s x%d" % kv for kv in sorted(s.apps.items())) or "none"))
    print("  commands: " + ", ".join("%s %d" % kv for kv in sorted(s.commands.items())))
    print("  logins: " + (", ".join("%s %s %s x%d" % (k + (n,)) for k, n in sorted(s.logins.items())) or "none"))
    print("  reply errors: " + (", ".join("%s x%d" % kv for kv in sorted(s.errors.items())) or "none"))
    print("  comment tags: " + (", ".join("%s x%d" % kv for kv in sorted(s.tags.items())) or "none"))
    print("  messages over 64 KiB: " + (", ".join("%s %s %d" % (d, c, n) for (d, c), n in sorted(s.large.items())) or "none"))
    print("  requests without a reply: %d; replies to no request: %d; frames cut by the snapshot length: %d"
          % (s.unanswered, s.unmatched, s.cut_frames))
    if args.connections:
        for c in s.connections:
            print("  connection %s: %s, %d requests, compression %s, login %s, databases %s"
                  % (c["client"], c["app"], c["requests"], ",".join(sorted(c["compressors"])) or "none",
                     "; ".join(c["logins"]) or "none", ", ".join("%s %d" % kv for kv in sorted(c["databases"].items()))))
    for p in s.problems:
        print("  problem: " + p)
    if args.check:
        failed = []
        if not s.tally[("request", "OP_MSG")] or not s.tally[("reply", "OP_MSG")]:
            failed.append("no OP_MSG in both directions")
        if s.problems:
            failed.append("some messages did not parse")
        if s.cut_frames:
            failed.append("frames were cut by the snapshot length")
        if s.unanswered or s.unmatched:
            failed.append("requests and replies do not pair up")
        for f in failed:
            print("check failed: " + f, file=sys.stderr)
        return 1 if failed else 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
