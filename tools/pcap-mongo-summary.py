#!/usr/bin/python3
"""Summarises the MongoDB traffic in a pcap file, independently of the agent.

Reads the capture with its own small pcap reader, reassembles each TCP
direction by sequence number, frames MongoDB messages and tallies them by
direction and opcode, command name and reply error code. Use it to check a
capture before bundling it, or to see what a capture holds:

    /usr/bin/python3 tools/pcap-mongo-summary.py data/sample.pcap [--port 27017] [--check]

With --check it exits 1 unless OP_MSG traffic flows in both directions and
every message parsed cleanly. Documents are decoded with the bson package of
Debian's python3-pymongo.
"""

import argparse
import collections
import struct
import sys

import bson

# Link-layer types we can strip down to the IP packet.
DLT_NULL, DLT_EN10MB, DLT_RAW, DLT_LINUX_SLL, DLT_LINUX_SLL2 = 0, 1, 101, 113, 276

OPCODES = {1: "OP_REPLY", 2004: "OP_QUERY", 2012: "OP_COMPRESSED", 2013: "OP_MSG"}


def read_pcap(path):
    """Yields (link type, frame bytes) for every record of a pcap file."""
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
        _, _, caplen, _ = struct.unpack_from(endian + "IIII", data, pos)
        pos += 16
        if pos + caplen > len(data):
            raise ValueError("%s: truncated record" % path)
        yield linktype, data[pos:pos + caplen]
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


def command_of(op, body):
    """The command document a request or reply carries, or None."""
    if op == 2013:
        flags = struct.unpack_from("<I", body, 0)[0]
        if body[4] != 0:
            return flags, None
        size = struct.unpack_from("<i", body, 5)[0]
        return flags, bson.decode(bytes(body[5:5 + size]))
    if op == 2004:
        end = body.index(b"\x00", 4)
        size = struct.unpack_from("<i", body, end + 9)[0]
        return 0, bson.decode(bytes(body[end + 9:end + 9 + size]))
    if op == 1:
        if struct.unpack_from("<i", body, 16)[0] < 1:
            return 0, None
        size = struct.unpack_from("<i", body, 20)[0]
        return 0, bson.decode(bytes(body[20:20 + size]))
    return 0, None


def summarise(path, port):
    frames = tcp_frames = 0
    streams = collections.OrderedDict()
    for linktype, frame in read_pcap(path):
        frames += 1
        ip = ip_payload(linktype, frame)
        seg = tcp_segment(*ip) if ip else None
        if seg is None:
            continue
        src, dst, seq, flags, payload = seg
        if port not in (src[1], dst[1]):
            continue
        tcp_frames += 1
        streams.setdefault((src, dst), Stream()).add(seq, flags, payload)

    tally = collections.Counter()
    commands = collections.Counter()
    errors = collections.Counter()
    problems = []
    clients = set()
    for (src, dst), stream in streams.items():
        to_server = dst[1] == port
        clients.add(src if to_server else dst)
        data, pos = stream.data, 0
        while pos + 16 <= len(data):
            length, _, _, op = struct.unpack_from("<iiii", data, pos)
            if length < 16 or pos + length > len(data):
                problems.append("bad or cut message length %d" % length)
                break
            body = data[pos + 16:pos + length]
            pos += length
            tally[("request" if to_server else "reply", OPCODES.get(op, "opcode %d" % op))] += 1
            try:
                flags, doc = command_of(op, body)
            except (ValueError, IndexError, struct.error, bson.errors.BSONError) as exc:
                problems.append("%s: cannot decode: %s" % (OPCODES.get(op, op), exc))
                continue
            if doc is None:
                continue
            if to_server:
                name = next(iter(doc), "?")
                if flags & 2:
                    name += " (moreToCome)"
                commands[name] += 1
            elif doc.get("ok") == 0:
                errors["%s %s" % (doc.get("code"), doc.get("codeName"))] += 1
            else:
                for we in doc.get("writeErrors", []):
                    errors["%s (write error)" % we.get("code")] += 1
        if pos != len(data):
            problems.append("%d bytes left over in a stream" % (len(data) - pos))
    return frames, tcp_frames, len(clients), tally, commands, errors, problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("pcap")
    parser.add_argument("--port", type=int, default=27017, help="server port (default 27017)")
    parser.add_argument("--check", action="store_true",
                        help="fail unless OP_MSG flows both ways and every message parsed")
    args = parser.parse_args()

    frames, tcp_frames, clients, tally, commands, errors, problems = summarise(args.pcap, args.port)
    print("%s: %d frames, %d TCP frames on port %d, %d client connections"
          % (args.pcap, frames, tcp_frames, args.port, clients))
    for (direction, op), n in sorted(tally.items()):
        print("  %-8s %-14s %5d" % (direction, op, n))
    print("  commands: " + ", ".join("%s %d" % kv for kv in sorted(commands.items())))
    print("  reply errors: " + (", ".join("%s x%d" % kv for kv in sorted(errors.items())) or "none"))
    for p in problems:
        print("  problem: " + p)
    if args.check:
        if not tally[("request", "OP_MSG")] or not tally[("reply", "OP_MSG")]:
            print("check failed: no OP_MSG in both directions", file=sys.stderr)
            return 1
        if problems:
            print("check failed: some messages did not parse", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
