#!/usr/bin/python3
"""A minimal MongoDB wire-protocol server for making test captures.

It speaks just enough of the protocol for a real driver to connect, run a
varied workload and see realistic replies, so that captures of that traffic
can feed the agent's decoder tests and the demo:

  * OP_QUERY on "<db>.$cmd" (the legacy handshake a driver sends first),
    answered with OP_REPLY;
  * OP_MSG with a body section and document sequences, honouring the
    moreToCome flag (no reply for unacknowledged writes);
  * OP_COMPRESSED both ways: with --compressors (default "snappy,zlib,zstd")
    the handshake offers the compressors the client also names, a
    compressed request is decompressed and its reply compressed with the
    same compressor (ids 1 snappy, 2 zlib, 3 zstd), as a real server does;
  * commands: hello/isMaster, buildInfo, ping, endSessions, saslStart and
    saslContinue (SCRAM-SHA-256 and SCRAM-SHA-1 against the fixed users in
    USERS), insert, find, getMore, killCursors, update, delete,
    findAndModify, aggregate, count, distinct, create, createIndexes,
    listIndexes, drop, dropDatabase, listCollections, listDatabases.
    Anything else gets code 59 CommandNotFound.

Data lives in memory only. Filters, updates and pipelines implement the
common operators only; this is a traffic generator, not a database. Logging
in is checked for real (a wrong password fails with code 18) but commands do
not need it. Speculative authentication in the handshake is ignored, so a
driver always sends saslStart and saslContinue as commands of their own.

zlib is in the standard library; snappy and zstd need Debian's
python3-snappy and python3-zstandard and are not offered without them:

    /usr/bin/python3 tools/mongo-wire-server.py --port 27017 [--verbose]
"""

import argparse
import base64
import datetime
import functools
import hashlib
import hmac
import os
import re
import signal
import socketserver
import struct
import sys
import threading
import time
import zlib

try:
    import snappy
except ImportError:
    snappy = None
try:
    import zstandard
except ImportError:
    zstandard = None

# ---------------------------------------------------------------------------
# BSON
# ---------------------------------------------------------------------------


class BSONError(ValueError):
    """Malformed BSON or a value that cannot be encoded."""


class Int64(int):
    """An int that is always encoded as a BSON int64 (cursor ids, counters)."""


class ObjectId:
    _counter = int.from_bytes(os.urandom(3), "big")
    _process = os.urandom(5)
    _lock = threading.Lock()

    def __init__(self, raw=None):
        if raw is None:
            with ObjectId._lock:
                ObjectId._counter = (ObjectId._counter + 1) & 0xFFFFFF
                count = ObjectId._counter
            raw = struct.pack(">I", int(time.time())) + ObjectId._process + count.to_bytes(3, "big")
        if len(raw) != 12:
            raise BSONError("ObjectId needs 12 bytes")
        self.raw = bytes(raw)

    def __eq__(self, other):
        return isinstance(other, ObjectId) and self.raw == other.raw

    def __hash__(self):
        return hash(self.raw)

    def __repr__(self):
        return 'ObjectId("%s")' % self.raw.hex()


class Binary:
    def __init__(self, data, subtype=0):
        self.data = bytes(data)
        self.subtype = subtype

    def __eq__(self, other):
        return isinstance(other, Binary) and (self.data, self.subtype) == (other.data, other.subtype)

    def __hash__(self):
        return hash((self.data, self.subtype))

    def __repr__(self):
        return "Binary(%r, %d)" % (self.data, self.subtype)


class Timestamp:
    def __init__(self, time_, inc):
        self.time, self.inc = time_, inc

    def __eq__(self, other):
        return isinstance(other, Timestamp) and (self.time, self.inc) == (other.time, other.inc)

    def __hash__(self):
        return hash((self.time, self.inc))


class Regex:
    def __init__(self, pattern, flags=""):
        self.pattern, self.flags = pattern, flags

    def compile(self):
        opts = 0
        for flag, bit in (("i", re.I), ("m", re.M), ("s", re.S), ("x", re.X)):
            if flag in self.flags:
                opts |= bit
        return re.compile(self.pattern, opts)


class Opaque:
    """A value we carry but never interpret (decimal128, code, MinKey ...)."""

    def __init__(self, type_, raw):
        self.type, self.raw = type_, bytes(raw)

    def __eq__(self, other):
        return isinstance(other, Opaque) and (self.type, self.raw) == (other.type, other.raw)

    def __hash__(self):
        return hash((self.type, self.raw))


EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)


# The decoders take the buffer and the end of the enclosing document or
# section, so nested values are bounded without copying the buffer.

def _cstring(buf, pos, limit):
    end = buf.find(b"\x00", pos, limit)
    if end < 0:
        raise BSONError("unterminated cstring")
    return buf[pos:end].decode("utf-8", "surrogateescape"), end + 1


def _need(limit, pos, n):
    if n < 0 or pos + n > limit:
        raise BSONError("value runs past the end of the document")


def _decode_value(buf, pos, type_, limit):
    """Decodes one element value of the given type; returns (value, new pos)."""
    if type_ == 0x01:
        _need(limit, pos, 8)
        return struct.unpack_from("<d", buf, pos)[0], pos + 8
    if type_ in (0x02, 0x0D, 0x0E):  # string, JS code, symbol
        _need(limit, pos, 4)
        (n,) = struct.unpack_from("<i", buf, pos)
        if n < 1 or pos + 4 + n > limit or buf[pos + 3 + n] != 0:
            raise BSONError("bad string length")
        text = buf[pos + 4:pos + 3 + n].decode("utf-8", "surrogateescape")
        return (text if type_ == 0x02 else Opaque(type_, buf[pos:pos + 4 + n])), pos + 4 + n
    if type_ in (0x03, 0x04):
        doc, end = decode_document(buf, pos, limit)
        if type_ == 0x04:
            doc = list(doc.values())
        return doc, end
    if type_ == 0x05:
        _need(limit, pos, 5)
        (n,) = struct.unpack_from("<i", buf, pos)
        if n < 0:
            raise BSONError("bad binary length")
        _need(limit, pos + 5, n)
        return Binary(buf[pos + 5:pos + 5 + n], buf[pos + 4]), pos + 5 + n
    if type_ in (0x06, 0x0A, 0xFF, 0x7F):  # undefined, null, MinKey, MaxKey
        return (None if type_ in (0x06, 0x0A) else Opaque(type_, b"")), pos
    if type_ == 0x07:
        _need(limit, pos, 12)
        return ObjectId(buf[pos:pos + 12]), pos + 12
    if type_ == 0x08:
        _need(limit, pos, 1)
        return buf[pos] != 0, pos + 1
    if type_ == 0x09:
        _need(limit, pos, 8)
        (ms,) = struct.unpack_from("<q", buf, pos)
        try:
            return EPOCH + datetime.timedelta(milliseconds=ms), pos + 8
        except OverflowError:
            return Opaque(type_, buf[pos:pos + 8]), pos + 8
    if type_ == 0x0B:
        pattern, pos = _cstring(buf, pos, limit)
        flags, pos = _cstring(buf, pos, limit)
        return Regex(pattern, flags), pos
    if type_ == 0x10:
        _need(limit, pos, 4)
        return struct.unpack_from("<i", buf, pos)[0], pos + 4
    if type_ == 0x11:
        _need(limit, pos, 8)
        inc, secs = struct.unpack_from("<II", buf, pos)
        return Timestamp(secs, inc), pos + 8
    if type_ == 0x12:
        _need(limit, pos, 8)
        return Int64(struct.unpack_from("<q", buf, pos)[0]), pos + 8
    if type_ == 0x13:
        _need(limit, pos, 16)
        return Opaque(type_, buf[pos:pos + 16]), pos + 16
    if type_ in (0x0C, 0x0F):  # DBPointer, code with scope: carried as raw bytes
        if type_ == 0x0C:
            _, end = _decode_value(buf, pos, 0x02, limit)
            end += 12
        else:
            _need(limit, pos, 4)
            end = pos + struct.unpack_from("<i", buf, pos)[0]
        _need(limit, pos, end - pos)
        return Opaque(type_, buf[pos:end]), end
    raise BSONError("unknown BSON type 0x%02x" % type_)


def decode_document(buf, pos=0, limit=None):
    """Decodes the document at buf[pos:limit]; returns (dict, position after it)."""
    limit = len(buf) if limit is None else limit
    _need(limit, pos, 5)
    (size,) = struct.unpack_from("<i", buf, pos)
    end = pos + size
    if size < 5 or end > limit or buf[end - 1] != 0:
        raise BSONError("bad document length %d" % size)
    doc = {}
    pos += 4
    while pos < end - 1:
        type_ = buf[pos]
        name, pos = _cstring(buf, pos + 1, end - 1)
        value, pos = _decode_value(buf, pos, type_, end - 1)
        doc[name] = value
    if pos != end - 1:
        raise BSONError("document elements overrun its length")
    return doc, end


def _encode_element(name, value):
    key = name.encode("utf-8", "surrogateescape")
    if b"\x00" in key:
        raise BSONError("field name contains NUL")
    key += b"\x00"
    if isinstance(value, bool):
        return b"\x08" + key + (b"\x01" if value else b"\x00")
    if isinstance(value, Int64):
        return b"\x12" + key + struct.pack("<q", value)
    if isinstance(value, int):
        if -(1 << 31) <= value < (1 << 31):
            return b"\x10" + key + struct.pack("<i", value)
        return b"\x12" + key + struct.pack("<q", value)
    if isinstance(value, float):
        return b"\x01" + key + struct.pack("<d", value)
    if isinstance(value, str):
        data = value.encode("utf-8", "surrogateescape")
        return b"\x02" + key + struct.pack("<i", len(data) + 1) + data + b"\x00"
    if isinstance(value, dict):
        return b"\x03" + key + encode_document(value)
    if isinstance(value, (list, tuple)):
        return b"\x04" + key + encode_document({str(i): v for i, v in enumerate(value)})
    if isinstance(value, Binary):
        return b"\x05" + key + struct.pack("<iB", len(value.data), value.subtype) + value.data
    if isinstance(value, bytes):
        return b"\x05" + key + struct.pack("<iB", len(value), 0) + value
    if isinstance(value, ObjectId):
        return b"\x07" + key + value.raw
    if isinstance(value, datetime.datetime):
        if value.tzinfo is None:
            value = value.replace(tzinfo=datetime.timezone.utc)
        delta = value - EPOCH
        ms = (delta.days * 86400 + delta.seconds) * 1000 + delta.microseconds // 1000
        return b"\x09" + key + struct.pack("<q", ms)
    if value is None:
        return b"\x0A" + key
    if isinstance(value, Regex):
        return b"\x0B" + key + value.pattern.encode() + b"\x00" + value.flags.encode() + b"\x00"
    if isinstance(value, Timestamp):
        return b"\x11" + key + struct.pack("<II", value.inc, value.time)
    if isinstance(value, Opaque):
        return bytes([value.type]) + key + value.raw
    raise BSONError("cannot encode %s" % type(value).__name__)


def encode_document(doc):
    body = b"".join(_encode_element(k, v) for k, v in doc.items())
    return struct.pack("<i", len(body) + 5) + body + b"\x00"


# ---------------------------------------------------------------------------
# Values: ordering, paths, matching
# ---------------------------------------------------------------------------

# The server's canonical ordering of types, used for sort and range queries.
def _type_rank(v):
    if isinstance(v, Opaque) and v.type == 0xFF:
        return 1
    if v is None:
        return 2
    if isinstance(v, bool):
        return 9
    if isinstance(v, (int, float)) or (isinstance(v, Opaque) and v.type == 0x13):
        return 3
    if isinstance(v, str):
        return 4
    if isinstance(v, dict):
        return 5
    if isinstance(v, list):
        return 6
    if isinstance(v, (Binary, bytes)):
        return 7
    if isinstance(v, ObjectId):
        return 8
    if isinstance(v, datetime.datetime):
        return 10
    if isinstance(v, Timestamp):
        return 11
    if isinstance(v, Regex):
        return 12
    if isinstance(v, Opaque) and v.type == 0x7F:
        return 14
    return 13


def compare(a, b):
    ra, rb = _type_rank(a), _type_rank(b)
    if ra != rb:
        return -1 if ra < rb else 1
    if isinstance(a, dict):
        for (ka, va), (kb, vb) in zip(a.items(), b.items()):
            c = compare(ka, kb) or compare(va, vb)
            if c:
                return c
        return compare(len(a), len(b))
    if isinstance(a, list):
        for va, vb in zip(a, b):
            c = compare(va, vb)
            if c:
                return c
        return compare(len(a), len(b))
    key = {
        ObjectId: lambda v: v.raw,
        Binary: lambda v: (len(v.data), v.subtype, v.data),
        Timestamp: lambda v: (v.time, v.inc),
        Regex: lambda v: (v.pattern, v.flags),
        Opaque: lambda v: v.raw,
    }.get(type(a), lambda v: v)
    try:
        ka, kb = key(a), key(b)
        return (ka > kb) - (ka < kb)
    except TypeError:
        return 0


def get_path(doc, path):
    """All values a dotted path reaches; arrays on the way fan out."""
    values = [doc]
    for part in path.split("."):
        reached = []
        for v in values:
            if isinstance(v, dict) and part in v:
                reached.append(v[part])
            elif isinstance(v, list):
                if part.isdigit() and int(part) < len(v):
                    reached.append(v[int(part)])
                else:
                    reached.extend(e[part] for e in v if isinstance(e, dict) and part in e)
        values = reached
    return values


def _candidates(values):
    """A field matches if the value or, for arrays, any element matches."""
    out = []
    for v in values:
        out.append(v)
        if isinstance(v, list):
            out.extend(v)
    return out


class QueryError(Exception):
    """A bad filter, update or pipeline; becomes an {ok: 0} reply."""

    def __init__(self, code, codename, errmsg):
        super().__init__(errmsg)
        self.code, self.codename, self.errmsg = code, codename, errmsg


def _op_matches(values, op, arg):
    cands = _candidates(values)
    if op == "$eq":
        return _equal_matches(values, arg)
    if op == "$ne":
        return not _equal_matches(values, arg)
    if op in ("$gt", "$gte", "$lt", "$lte"):
        want = {"$gt": (1,), "$gte": (0, 1), "$lt": (-1,), "$lte": (-1, 0)}[op]
        return any(_type_rank(c) == _type_rank(arg) and compare(c, arg) in want for c in cands)
    if op == "$in":
        return any(_equal_matches(values, a) for a in arg)
    if op == "$nin":
        return not any(_equal_matches(values, a) for a in arg)
    if op == "$exists":
        return bool(values) == bool(arg)
    if op == "$size":
        return any(isinstance(v, list) and len(v) == arg for v in values)
    if op == "$elemMatch":
        return any(isinstance(v, list) and any(isinstance(e, dict) and matches(e, arg) for e in v) for v in values)
    if op == "$not":
        return not _field_matches(values, arg)
    raise QueryError(2, "BadValue", "unknown operator: %s" % op)


def _equal_matches(values, want):
    if want is None and not values:
        return True
    if isinstance(want, Regex):
        rx = want.compile()
        return any(isinstance(c, str) and rx.search(c) for c in _candidates(values))
    return any(_type_rank(c) == _type_rank(want) and compare(c, want) == 0 for c in _candidates(values))


def _is_operator_doc(v):
    return isinstance(v, dict) and v and all(k.startswith("$") for k in v)


def _field_matches(values, cond):
    if not _is_operator_doc(cond):
        return _equal_matches(values, cond)
    cond = dict(cond)
    if "$regex" in cond:
        # {$regex: "text", $options: "i"} or {$regex: /text/i}
        rx = cond.pop("$regex")
        options = cond.pop("$options", "")
        if not isinstance(rx, Regex):
            rx = Regex(rx, options)
        if not _equal_matches(values, rx):
            return False
    return all(_op_matches(values, op, arg) for op, arg in cond.items())


def matches(doc, filt):
    for key, cond in (filt or {}).items():
        if key == "$and":
            ok = all(matches(doc, f) for f in cond)
        elif key == "$or":
            ok = any(matches(doc, f) for f in cond)
        elif key == "$nor":
            ok = not any(matches(doc, f) for f in cond)
        elif key in ("$comment", "$where", "$expr", "$text"):
            ok = True  # accepted and ignored
        elif key.startswith("$"):
            raise QueryError(2, "BadValue", "unknown top level operator: %s" % key)
        else:
            ok = _field_matches(get_path(doc, key), cond)
        if not ok:
            return False
    return True


def sort_docs(docs, spec):
    if not spec:
        return list(docs)

    def first(doc, path):
        vals = get_path(doc, path)
        return vals[0] if vals else None

    def cmp(a, b):
        for path, direction in spec.items():
            c = compare(first(a, path), first(b, path))
            if c:
                return c if direction >= 0 else -c
        return 0

    return sorted(docs, key=functools.cmp_to_key(cmp))


def _set_path(doc, path, value):
    parts = path.split(".")
    for part in parts[:-1]:
        nxt = doc.get(part)
        if not isinstance(nxt, dict):
            nxt = doc[part] = {}
        doc = nxt
    doc[parts[-1]] = value


def _unset_path(doc, path):
    parts = path.split(".")
    for part in parts[:-1]:
        doc = doc.get(part)
        if not isinstance(doc, dict):
            return
    doc.pop(parts[-1], None)


def project(doc, spec):
    if not spec:
        return doc
    fields = {k: v for k, v in spec.items() if k != "_id"}
    include = any(v not in (0, False) for v in fields.values())
    if include:
        out = {}
        if spec.get("_id", 1) not in (0, False) and "_id" in doc:
            out["_id"] = doc["_id"]
        for path in fields:
            vals = get_path(doc, path)
            if vals:
                _set_path(out, path, vals[0])
        return out
    out = dict(doc)
    for path, v in spec.items():
        if v in (0, False):
            _unset_path(out, path)
    return out


# ---------------------------------------------------------------------------
# Updates and aggregation
# ---------------------------------------------------------------------------

def apply_update(doc, update, inserting=False):
    """Applies an update document in place; returns True when doc changed."""
    if not _is_operator_doc(update):
        before = dict(doc)
        keep_id = doc.get("_id")
        doc.clear()
        doc["_id"] = keep_id
        doc.update({k: v for k, v in update.items() if k != "_id"})
        return doc != before
    changed = False
    for op, fields in update.items():
        for path, arg in fields.items():
            old = get_path(doc, path)
            if op == "$set" or (op == "$setOnInsert" and inserting):
                _set_path(doc, path, arg)
            elif op == "$setOnInsert":
                continue
            elif op == "$unset":
                _unset_path(doc, path)
            elif op == "$inc":
                base = old[0] if old else 0
                if not isinstance(base, (int, float)) or isinstance(base, bool):
                    raise QueryError(14, "TypeMismatch", "Cannot apply $inc to a value of non-numeric type")
                _set_path(doc, path, base + arg)
            elif op in ("$push", "$addToSet"):
                current = list(old[0]) if old and isinstance(old[0], list) else []
                items = arg["$each"] if isinstance(arg, dict) and "$each" in arg else [arg]
                for item in items:
                    if op == "$push" or not any(compare(item, c) == 0 for c in current):
                        current.append(item)
                _set_path(doc, path, current)
            elif op == "$currentDate":
                _set_path(doc, path, datetime.datetime.now(datetime.timezone.utc))
            else:
                raise QueryError(9, "FailedToParse", "Unknown modifier: %s. Expected a valid update modifier" % op)
            changed = changed or get_path(doc, path) != old
    return changed


def evaluate(expr, doc):
    """Aggregation expressions: "$path", constants and a few operators."""
    if isinstance(expr, str) and expr.startswith("$"):
        vals = get_path(doc, expr[1:])
        return vals[0] if vals else None
    if isinstance(expr, dict):
        if len(expr) == 1 and next(iter(expr)).startswith("$"):
            op, args = next(iter(expr.items()))
            args = [evaluate(a, doc) for a in (args if isinstance(args, list) else [args])]
            nums = [a for a in args if isinstance(a, (int, float))]
            if op == "$add":
                return sum(nums)
            if op == "$multiply":
                return functools.reduce(lambda x, y: x * y, nums, 1)
            if op == "$subtract" and len(nums) == 2:
                return nums[0] - nums[1]
            if op == "$toUpper" and isinstance(args[0], str):
                return args[0].upper()
            raise QueryError(168, "InvalidPipelineOperator", "Unrecognized expression '%s'" % op)
        return {k: evaluate(v, doc) for k, v in expr.items()}
    return expr


_ACCUMULATORS = ("$sum", "$avg", "$min", "$max", "$first", "$last", "$push", "$addToSet")


def _group(docs, spec):
    groups = {}
    for doc in docs:
        key = evaluate(spec.get("_id"), doc)
        slot = groups.setdefault(repr(key), {"_id": key, "_docs": []})
        slot["_docs"].append(doc)
    out = []
    for slot in groups.values():
        row = {"_id": slot["_id"]}
        for name, acc in spec.items():
            if name == "_id":
                continue
            (op, arg), = acc.items()
            if op not in _ACCUMULATORS:
                raise QueryError(15952, "Location15952", "unknown group operator '%s'" % op)
            vals = [evaluate(arg, d) for d in slot["_docs"]]
            nums = [v for v in vals if isinstance(v, (int, float)) and not isinstance(v, bool)]
            present = [v for v in vals if v is not None]
            if op == "$sum":
                row[name] = sum(nums)
            elif op == "$avg":
                row[name] = sum(nums) / len(nums) if nums else None
            elif op in ("$min", "$max"):
                ordered = sorted(present, key=functools.cmp_to_key(compare))
                row[name] = (ordered[0] if op == "$min" else ordered[-1]) if ordered else None
            elif op == "$first":
                row[name] = vals[0]
            elif op == "$last":
                row[name] = vals[-1]
            elif op == "$push":
                row[name] = vals
            else:
                row[name] = [v for i, v in enumerate(vals) if not any(compare(v, w) == 0 for w in vals[:i])]
        out.append(row)
    return out


def run_pipeline(docs, pipeline):
    for stage in pipeline:
        if not isinstance(stage, dict) or len(stage) != 1:
            raise QueryError(40323, "Location40323",
                             "A pipeline stage specification object must contain exactly one field.")
        (name, arg), = stage.items()
        if name == "$match":
            docs = [d for d in docs if matches(d, arg)]
        elif name == "$sort":
            docs = sort_docs(docs, arg)
        elif name == "$limit":
            docs = docs[:arg]
        elif name == "$skip":
            docs = docs[arg:]
        elif name == "$project":
            computed = {k: v for k, v in arg.items() if not isinstance(v, (int, bool, float))}
            plain = {k: v for k, v in arg.items() if k not in computed}
            docs = [dict(project(d, plain), **{k: evaluate(v, d) for k, v in computed.items()}) for d in docs]
        elif name in ("$addFields", "$set"):
            docs = [dict(d, **{k: evaluate(v, d) for k, v in arg.items()}) for d in docs]
        elif name == "$group":
            docs = _group(docs, arg)
        elif name == "$count":
            docs = [{arg: len(docs)}] if docs else []
        elif name == "$unwind":
            path = (arg["path"] if isinstance(arg, dict) else arg)[1:]
            out = []
            for d in docs:
                vals = get_path(d, path)
                for v in (vals[0] if vals and isinstance(vals[0], list) else vals):
                    copy = dict(d)
                    _set_path(copy, path, v)
                    out.append(copy)
            docs = out
        else:
            raise QueryError(40324, "Location40324", "Unrecognized pipeline stage name: '%s'" % name)
    return docs


# ---------------------------------------------------------------------------
# The in-memory store and the commands
# ---------------------------------------------------------------------------


class Collection:
    def __init__(self):
        self.docs = []
        self.indexes = [{"v": 2, "key": {"_id": 1}, "name": "_id_"}]
        self.uuid = Binary(os.urandom(16), 4)

    def unique_keys(self):
        for ix in self.indexes:
            if ix["name"] == "_id_" or ix.get("unique"):
                yield ix

    def duplicate_of(self, doc, ignore=None):
        """The unique index the document would violate, or None."""
        for ix in self.unique_keys():
            key = {f: (get_path(doc, f) or [None])[0] for f in ix["key"]}
            for other in self.docs:
                if other is ignore:
                    continue
                if all(compare((get_path(other, f) or [None])[0], v) == 0 for f, v in key.items()):
                    return ix, key
        return None


def _dup_key_error(ns, ix, key):
    shown = ", ".join("%s: %s" % (f, _shell_repr(v)) for f, v in key.items())
    return {
        "code": 11000,
        "keyPattern": dict(ix["key"]),
        "keyValue": key,
        "errmsg": "E11000 duplicate key error collection: %s index: %s dup key: { %s }" % (ns, ix["name"], shown),
    }


def _shell_repr(v):
    if isinstance(v, str):
        return '"%s"' % v
    if isinstance(v, ObjectId):
        return "ObjectId('%s')" % v.raw.hex()
    return repr(v)


def ok(**fields):
    fields["ok"] = 1.0
    return fields


def error(code, codename, errmsg):
    return {"ok": 0.0, "errmsg": errmsg, "code": code, "codeName": codename}


# ---------------------------------------------------------------------------
# Authentication: SCRAM-SHA-256 and SCRAM-SHA-1 (RFC 5802, RFC 7677)
# ---------------------------------------------------------------------------

# The fixed test users: (authentication database, user name) -> password.
USERS = {
    ("admin", "app_user"): "app-secret",
    ("admin", "report_user"): "report-pass",
    ("shop", "shop_owner"): "owner-pass",
}

SCRAM_ITERATIONS = {"SCRAM-SHA-256": 15000, "SCRAM-SHA-1": 10000}


def _scram_hash(mechanism):
    return hashlib.sha256 if mechanism == "SCRAM-SHA-256" else hashlib.sha1


def _scram_password(mechanism, user, password):
    # SCRAM-SHA-1 on this protocol hashes the MONGODB-CR digest, not the
    # password itself. Test passwords are ASCII, so SASLprep changes nothing.
    if mechanism == "SCRAM-SHA-1":
        return hashlib.md5(("%s:mongo:%s" % (user, password)).encode()).hexdigest().encode()
    return password.encode()


def _scram_salt(db, user, mechanism):
    # A stable salt per user keeps captures alike from run to run.
    return hashlib.sha256(("%s.%s/%s" % (db, user, mechanism)).encode()).digest()[:16 if "256" in mechanism else 12]


def _scram_fields(text):
    out = {}
    for part in text.split(","):
        if len(part) >= 2 and part[1] == "=":
            out[part[0]] = part[2:]
    return out


class ScramConversation:
    """The server side of one SCRAM exchange on one connection."""

    def __init__(self, db, mechanism, client_first):
        self.db, self.mechanism = db, mechanism
        if not client_first.startswith(("n,", "y,")):
            raise QueryError(17, "ProtocolError", "SCRAM: channel binding is not supported")
        self.client_first_bare = client_first.split(",", 2)[2]
        fields = _scram_fields(self.client_first_bare)
        self.user = fields.get("n", "").replace("=2C", ",").replace("=3D", "=")
        self.client_nonce = fields.get("r", "")
        if not self.user or not self.client_nonce:
            raise QueryError(17, "ProtocolError", "SCRAM: malformed client-first message")
        self.nonce = self.client_nonce + base64.b64encode(os.urandom(24)).decode()
        self.salt = _scram_salt(db, self.user, mechanism)
        self.iterations = SCRAM_ITERATIONS[mechanism]
        self.server_first = "r=%s,s=%s,i=%d" % (self.nonce, base64.b64encode(self.salt).decode(), self.iterations)
        self.done = False

    def finish(self, client_final):
        """Checks the client proof; returns the server-final message or None."""
        without_proof, _, proof = client_final.rpartition(",p=")
        if _scram_fields(without_proof).get("r") != self.nonce:
            return None
        password = USERS.get((self.db, self.user))
        if password is None:
            return None
        h = _scram_hash(self.mechanism)
        salted = hashlib.pbkdf2_hmac(h().name, _scram_password(self.mechanism, self.user, password),
                                     self.salt, self.iterations)
        client_key = hmac.new(salted, b"Client Key", h).digest()
        stored_key = h(client_key).digest()
        auth_message = ",".join((self.client_first_bare, self.server_first, without_proof)).encode()
        signature = hmac.new(stored_key, auth_message, h).digest()
        try:
            sent = base64.b64decode(proof, validate=True)
        except ValueError:
            return None
        if len(sent) != len(signature):
            return None
        recovered = bytes(a ^ b for a, b in zip(sent, signature))
        if not hmac.compare_digest(h(recovered).digest(), stored_key):
            return None
        server_key = hmac.new(salted, b"Server Key", h).digest()
        self.done = True
        return "v=" + base64.b64encode(hmac.new(server_key, auth_message, h).digest()).decode()


# ---------------------------------------------------------------------------
# Compression
# ---------------------------------------------------------------------------

COMPRESSOR_IDS = {"noop": 0, "snappy": 1, "zlib": 2, "zstd": 3}


def available_compressors():
    names = ["zlib"]
    if snappy is not None:
        names.insert(0, "snappy")
    if zstandard is not None:
        names.append("zstd")
    return names


def compress(compressor_id, data):
    if compressor_id == 1:
        return snappy.compress(data)
    if compressor_id == 2:
        return zlib.compress(data, 6)
    if compressor_id == 3:
        return zstandard.ZstdCompressor().compress(data)
    return bytes(data)


def decompress(compressor_id, data, size):
    if compressor_id == 0:
        out = bytes(data)
    elif compressor_id == 1 and snappy is not None:
        out = snappy.uncompress(data)
    elif compressor_id == 2:
        # Bounded, so a bad size field cannot make it inflate without limit.
        out = zlib.decompressobj().decompress(data, max(size, 0) + 1)
    elif compressor_id == 3 and zstandard is not None:
        out = zstandard.ZstdDecompressor().decompress(data, max_output_size=size)
    else:
        raise ProtocolError("unsupported compressor id %d" % compressor_id)
    if len(out) != size:
        raise ProtocolError("compressed message inflates to %d bytes, not %d" % (len(out), size))
    return out


class Server:
    """Databases, cursors and the command table, shared by all connections."""

    MAX_WIRE_VERSION = 13
    DEFAULT_BATCH = 101

    def __init__(self, compressors=None):
        self.compressors = available_compressors() if compressors is None else compressors
        self.lock = threading.Lock()
        self.dbs = {}          # name -> {collection name -> Collection}
        self.cursors = {}      # id -> (namespace, remaining documents)
        self.next_conn_id = 0
        self.started = time.time()

    # --- helpers ---

    def collection(self, db, name, create=False):
        colls = self.dbs.get(db)
        if colls is None:
            if not create:
                return None
            colls = self.dbs[db] = {}
        coll = colls.get(name)
        if coll is None and create:
            coll = colls[name] = Collection()
        return coll

    def cursor_reply(self, ns, docs, batch, key="firstBatch", single=False):
        batch = self.DEFAULT_BATCH if batch is None or batch <= 0 else batch
        first, rest = docs[:batch], docs[batch:]
        cursor_id = 0
        if rest and not single:
            cursor_id = int.from_bytes(os.urandom(7), "big") + 1
            self.cursors[cursor_id] = (ns, rest)
        return ok(cursor={key: first, "id": Int64(cursor_id), "ns": ns})

    # --- handshake and admin ---

    def cmd_hello(self, db, cmd, conn):
        reply = {}
        if cmd.get("helloOk"):
            reply["helloOk"] = True
        if "hello" in cmd:
            reply["isWritablePrimary"] = True
        else:
            reply["ismaster"] = True
        # No topologyVersion: it would invite streaming (exhaust) monitoring,
        # which this server does not do; the driver polls instead.
        reply.update(
            maxBsonObjectSize=16 * 1024 * 1024,
            maxMessageSizeBytes=48000000,
            maxWriteBatchSize=100000,
            localTime=datetime.datetime.now(datetime.timezone.utc),
            logicalSessionTimeoutMinutes=30,
            connectionId=conn.conn_id,
            minWireVersion=0,
            maxWireVersion=self.MAX_WIRE_VERSION,
            readOnly=False,
        )
        if "saslSupportedMechs" in cmd:
            # "db.user": a known user gets both mechanisms, an unknown one none.
            udb, _, user = str(cmd["saslSupportedMechs"]).partition(".")
            if (udb, user) in USERS:
                reply["saslSupportedMechs"] = ["SCRAM-SHA-1", "SCRAM-SHA-256"]
        offered = [c for c in cmd.get("compression") or [] if c in self.compressors]
        if offered:
            reply["compression"] = offered
        return ok(**reply)

    def cmd_buildinfo(self, db, cmd, conn):
        return ok(version="5.0.9", gitVersion="6f7dae919422dcd7f4892c10ff20cdc721ad00e6", modules=[],
                  allocator="tcmalloc", javascriptEngine="mozjs", sysInfo="deprecated",
                  versionArray=[5, 0, 9, 0], bits=64, debug=False, maxBsonObjectSize=16 * 1024 * 1024,
                  storageEngines=["devnull", "ephemeralForTest", "wiredTiger"])

    def cmd_ping(self, db, cmd, conn):
        return ok()

    def cmd_endsessions(self, db, cmd, conn):
        return ok()

    def cmd_saslstart(self, db, cmd, conn):
        mechanism = cmd.get("mechanism")
        if mechanism not in SCRAM_ITERATIONS:
            return error(2, "BadValue", "Unsupported mechanism '%s' on authentication database '%s'" % (mechanism, db))
        payload = cmd.get("payload")
        text = (payload.data if isinstance(payload, Binary) else str(payload or "").encode()).decode("utf-8", "replace")
        conv = ScramConversation(db, mechanism, text)
        conn.scram = None
        if (db, conv.user) not in USERS:
            return error(18, "AuthenticationFailed", "Authentication failed.")
        conn.scram = conv
        conn.scram_skip_empty = bool((cmd.get("options") or {}).get("skipEmptyExchange"))
        return ok(conversationId=1, done=False, payload=Binary(conv.server_first.encode()))

    def cmd_saslcontinue(self, db, cmd, conn):
        conv = getattr(conn, "scram", None)
        if conv is None or cmd.get("conversationId") != 1:
            return error(17, "ProtocolError", "No SASL session state found")
        payload = cmd.get("payload")
        text = (payload.data if isinstance(payload, Binary) else b"").decode("utf-8", "replace")
        if conv.done:
            # The empty last step of a client that did not skip it.
            conn.scram = None
            conn.user = "%s@%s" % (conv.user, conv.db)
            return ok(conversationId=1, done=True, payload=Binary(b""))
        final = conv.finish(text)
        if final is None:
            conn.scram = None
            return error(18, "AuthenticationFailed", "Authentication failed.")
        if conn.scram_skip_empty:
            conn.scram = None
            conn.user = "%s@%s" % (conv.user, conv.db)
            return ok(conversationId=1, done=True, payload=Binary(final.encode()))
        return ok(conversationId=1, done=False, payload=Binary(final.encode()))

    def cmd_listdatabases(self, db, cmd, conn):
        dbs = [{"name": n, "sizeOnDisk": 8192 * (1 + len(c)), "empty": not c} for n, c in sorted(self.dbs.items())]
        if cmd.get("nameOnly"):
            dbs = [{"name": d["name"]} for d in dbs]
        return ok(databases=dbs, totalSize=sum(d.get("sizeOnDisk", 0) for d in dbs), totalSizeMb=0)

    # --- reads ---

    def cmd_find(self, db, cmd, conn):
        name = cmd["find"]
        coll = self.collection(db, name)
        docs = [d for d in (coll.docs if coll else []) if matches(d, cmd.get("filter"))]
        docs = sort_docs(docs, cmd.get("sort"))
        skip, limit = cmd.get("skip", 0), cmd.get("limit", 0)
        docs = docs[skip:]
        if limit:
            docs = docs[:abs(limit)]
        docs = [project(d, cmd.get("projection")) for d in docs]
        single = cmd.get("singleBatch", False) or (limit or 0) < 0
        return self.cursor_reply("%s.%s" % (db, name), docs, cmd.get("batchSize"), single=single)

    def cmd_getmore(self, db, cmd, conn):
        cursor_id = int(cmd["getMore"])
        entry = self.cursors.pop(cursor_id, None)
        if entry is None:
            return error(43, "CursorNotFound", "cursor id %d not found" % cursor_id)
        ns, docs = entry
        batch = cmd.get("batchSize") or len(docs)
        first, rest = docs[:batch], docs[batch:]
        if rest:
            self.cursors[cursor_id] = (ns, rest)
        return ok(cursor={"nextBatch": first, "id": Int64(cursor_id if rest else 0), "ns": ns})

    def cmd_killcursors(self, db, cmd, conn):
        killed, missing = [], []
        for cid in cmd.get("cursors", []):
            (killed if self.cursors.pop(int(cid), None) else missing).append(Int64(cid))
        return ok(cursorsKilled=killed, cursorsNotFound=missing, cursorsAlive=[], cursorsUnknown=[])

    def cmd_count(self, db, cmd, conn):
        coll = self.collection(db, cmd["count"])
        n = sum(1 for d in (coll.docs if coll else []) if matches(d, cmd.get("query")))
        n = max(0, n - cmd.get("skip", 0))
        if cmd.get("limit"):
            n = min(n, abs(cmd["limit"]))
        return ok(n=n)

    def cmd_distinct(self, db, cmd, conn):
        coll = self.collection(db, cmd["distinct"])
        values = []
        for d in (coll.docs if coll else []):
            if matches(d, cmd.get("query")):
                for v in _candidates(get_path(d, cmd["key"])):
                    if not isinstance(v, list) and not any(compare(v, w) == 0 for w in values):
                        values.append(v)
        return ok(values=values)

    def cmd_aggregate(self, db, cmd, conn):
        name = cmd["aggregate"]
        if "cursor" not in cmd and not cmd.get("explain"):
            return error(9, "FailedToParse", "The 'cursor' option is required, except for aggregate with the explain argument")
        coll = self.collection(db, name) if isinstance(name, str) else None
        docs = run_pipeline(list(coll.docs if coll else []), cmd.get("pipeline", []))
        return self.cursor_reply("%s.%s" % (db, name), docs, (cmd.get("cursor") or {}).get("batchSize"))

    # --- writes ---

    def cmd_insert(self, db, cmd, conn):
        name = cmd["insert"]
        coll = self.collection(db, name, create=True)
        ns = "%s.%s" % (db, name)
        n, errors = 0, []
        for i, doc in enumerate(cmd.get("documents", [])):
            if "_id" not in doc:
                doc = {"_id": ObjectId(), **doc}
            dup = coll.duplicate_of(doc)
            if dup:
                errors.append(dict(index=i, **_dup_key_error(ns, *dup)))
                if cmd.get("ordered", True):
                    break
                continue
            coll.docs.append(doc)
            n += 1
        reply = ok(n=n)
        if errors:
            reply["writeErrors"] = errors
        return reply

    def cmd_update(self, db, cmd, conn):
        name = cmd["update"]
        coll = self.collection(db, name, create=True)
        ns = "%s.%s" % (db, name)
        n = modified = 0
        upserted, errors = [], []
        for i, spec in enumerate(cmd.get("updates", [])):
            try:
                hits = [d for d in coll.docs if matches(d, spec.get("q"))]
                if not spec.get("multi"):
                    hits = hits[:1]
                for doc in hits:
                    candidate = _deep_copy(doc)
                    changed = apply_update(candidate, spec["u"])
                    dup = coll.duplicate_of(candidate, ignore=doc)
                    if dup:
                        raise _WriteError(_dup_key_error(ns, *dup))
                    doc.clear()
                    doc.update(candidate)
                    n += 1
                    modified += changed
                if not hits and spec.get("upsert"):
                    doc = {k: v for k, v in spec.get("q", {}).items()
                           if not k.startswith("$") and not _is_operator_doc(v)}
                    apply_update(doc, spec["u"], inserting=True)
                    doc.setdefault("_id", ObjectId())
                    doc = {"_id": doc.pop("_id"), **doc}
                    dup = coll.duplicate_of(doc)
                    if dup:
                        raise _WriteError(_dup_key_error(ns, *dup))
                    coll.docs.append(doc)
                    n += 1
                    upserted.append({"index": i, "_id": doc["_id"]})
            except (QueryError, _WriteError) as exc:
                errors.append(dict(index=i, **_write_error_fields(exc)))
                if cmd.get("ordered", True):
                    break
        reply = ok(n=n, nModified=modified)
        if upserted:
            reply["upserted"] = upserted
        if errors:
            reply["writeErrors"] = errors
        return reply

    def cmd_delete(self, db, cmd, conn):
        coll = self.collection(db, cmd["delete"])
        n = 0
        for spec in cmd.get("deletes", []):
            if coll is None:
                break
            hits = [d for d in coll.docs if matches(d, spec.get("q"))]
            if spec.get("limit", 0) == 1:
                hits = hits[:1]
            ids = {id(d) for d in hits}
            coll.docs = [d for d in coll.docs if id(d) not in ids]
            n += len(hits)
        return ok(n=n)

    def cmd_findandmodify(self, db, cmd, conn):
        name = cmd.get("findAndModify", cmd.get("findandmodify"))
        coll = self.collection(db, name, create=True)
        hits = sort_docs([d for d in coll.docs if matches(d, cmd.get("query"))], cmd.get("sort"))
        fields = cmd.get("fields")
        if cmd.get("remove"):
            if hits:
                coll.docs = [d for d in coll.docs if d is not hits[0]]
            return ok(lastErrorObject={"n": len(hits[:1])}, value=project(hits[0], fields) if hits else None)
        if hits:
            doc = hits[0]
            before = _deep_copy(doc)
            apply_update(doc, cmd.get("update", {}))
            value = doc if cmd.get("new") else before
            return ok(lastErrorObject={"n": 1, "updatedExisting": True}, value=project(value, fields))
        if cmd.get("upsert"):
            doc = {k: v for k, v in (cmd.get("query") or {}).items() if not _is_operator_doc(v)}
            apply_update(doc, cmd.get("update", {}), inserting=True)
            doc = {"_id": doc.pop("_id", ObjectId()), **doc}
            coll.docs.append(doc)
            return ok(lastErrorObject={"n": 1, "updatedExisting": False, "upserted": doc["_id"]},
                      value=project(doc, fields) if cmd.get("new") else None)
        return ok(lastErrorObject={"n": 0, "updatedExisting": False}, value=None)

    # --- collections and indexes ---

    def cmd_create(self, db, cmd, conn):
        if self.collection(db, cmd["create"]):
            return error(48, "NamespaceExists", "Collection %s.%s already exists." % (db, cmd["create"]))
        self.collection(db, cmd["create"], create=True)
        return ok()

    def cmd_createindexes(self, db, cmd, conn):
        name = cmd["createIndexes"]
        created = self.collection(db, name) is None
        coll = self.collection(db, name, create=True)
        before = len(coll.indexes)
        for spec in cmd.get("indexes", []):
            if any(ix["name"] == spec["name"] for ix in coll.indexes):
                continue
            coll.indexes.append(dict(v=2, **spec))
        reply = ok(createdCollectionAutomatically=created, numIndexesBefore=before, numIndexesAfter=len(coll.indexes))
        if len(coll.indexes) == before:
            reply = dict(numIndexesBefore=before, numIndexesAfter=before, note="all indexes already exist", ok=1.0)
        return reply

    def cmd_listindexes(self, db, cmd, conn):
        coll = self.collection(db, cmd["listIndexes"])
        if coll is None:
            return error(26, "NamespaceNotFound", "ns does not exist: %s.%s" % (db, cmd["listIndexes"]))
        return self.cursor_reply("%s.%s" % (db, cmd["listIndexes"]), list(coll.indexes), None)

    def cmd_listcollections(self, db, cmd, conn):
        rows = []
        for name, coll in sorted(self.dbs.get(db, {}).items()):
            row = {"name": name, "type": "collection", "options": {},
                   "info": {"readOnly": False, "uuid": coll.uuid}, "idIndex": coll.indexes[0]}
            if matches(row, cmd.get("filter")):
                rows.append({"name": name, "type": "collection"} if cmd.get("nameOnly") else row)
        return self.cursor_reply("%s.$cmd.listCollections" % db, rows, (cmd.get("cursor") or {}).get("batchSize"))

    def cmd_drop(self, db, cmd, conn):
        colls = self.dbs.get(db, {})
        coll = colls.pop(cmd["drop"], None)
        if coll is None:
            return error(26, "NamespaceNotFound", "ns not found")
        return ok(nIndexesWas=len(coll.indexes), ns="%s.%s" % (db, cmd["drop"]))

    def cmd_dropdatabase(self, db, cmd, conn):
        self.dbs.pop(db, None)
        return ok(dropped=db)

    COMMANDS = {
        "hello": cmd_hello, "isMaster": cmd_hello, "ismaster": cmd_hello,
        "buildInfo": cmd_buildinfo, "buildinfo": cmd_buildinfo,
        "ping": cmd_ping, "endSessions": cmd_endsessions,
        "saslStart": cmd_saslstart, "saslContinue": cmd_saslcontinue,
        "listDatabases": cmd_listdatabases,
        "find": cmd_find, "getMore": cmd_getmore, "killCursors": cmd_killcursors,
        "count": cmd_count, "distinct": cmd_distinct, "aggregate": cmd_aggregate,
        "insert": cmd_insert, "update": cmd_update, "delete": cmd_delete,
        "findAndModify": cmd_findandmodify, "findandmodify": cmd_findandmodify,
        "create": cmd_create, "createIndexes": cmd_createindexes, "listIndexes": cmd_listindexes,
        "listCollections": cmd_listcollections, "drop": cmd_drop, "dropDatabase": cmd_dropdatabase,
    }

    def run_command(self, db, cmd, conn):
        """Runs one command document and returns its reply document."""
        if not cmd:
            return error(59, "CommandNotFound", "no such command: ''")
        name = next(iter(cmd))
        handler = self.COMMANDS.get(name)
        if handler is None:
            return error(59, "CommandNotFound", "no such command: '%s'" % name)
        try:
            with self.lock:
                return handler(self, db, cmd, conn)
        except QueryError as exc:
            return error(exc.code, exc.codename, exc.errmsg)
        except (KeyError, TypeError, ValueError, AttributeError, IndexError) as exc:
            # Arguments of the wrong shape: answer like a server that rejects
            # the command, and keep serving.
            return error(14, "TypeMismatch", "bad %s command: %s" % (name, exc))
        except RecursionError:
            return error(15, "Overflow", "%s: document nested too deeply" % name)


class _WriteError(Exception):
    def __init__(self, fields):
        super().__init__(fields["errmsg"])
        self.fields = fields


def _write_error_fields(exc):
    if isinstance(exc, _WriteError):
        return exc.fields
    return {"code": exc.code, "errmsg": exc.errmsg}


def _deep_copy(v):
    if isinstance(v, dict):
        return {k: _deep_copy(x) for k, x in v.items()}
    if isinstance(v, list):
        return [_deep_copy(x) for x in v]
    return v


# ---------------------------------------------------------------------------
# Wire protocol
# ---------------------------------------------------------------------------

OP_REPLY = 1
OP_QUERY = 2004
OP_MSG = 2013
OP_COMPRESSED = 2012

MSG_CHECKSUM_PRESENT = 1 << 0
MSG_MORE_TO_COME = 1 << 1

HEADER = struct.Struct("<iiii")  # messageLength, requestID, responseTo, opCode
MAX_MESSAGE = 48000000


class ProtocolError(Exception):
    """The peer sent something we cannot frame; the connection is closed."""


def parse_op_msg(body):
    """Returns (flags, command document) with document sequences merged in."""
    if len(body) < 5:
        raise ProtocolError("OP_MSG too short")
    (flags,) = struct.unpack_from("<I", body, 0)
    end = len(body) - (4 if flags & MSG_CHECKSUM_PRESENT else 0)
    pos, command, sequences = 4, None, {}
    while pos < end:
        kind = body[pos]
        pos += 1
        if kind == 0:
            command, pos = decode_document(body, pos, end)
        elif kind == 1:
            (size,) = struct.unpack_from("<i", body, pos)
            stop = pos + size
            if size < 5 or stop > end:
                raise ProtocolError("bad document sequence size")
            ident, p = _cstring(body, pos + 4, stop)
            docs = []
            while p < stop:
                doc, p = decode_document(body, p, stop)
                docs.append(doc)
            sequences.setdefault(ident, []).extend(docs)
            pos = stop
        else:
            raise ProtocolError("unknown OP_MSG section kind %d" % kind)
    if command is None:
        raise ProtocolError("OP_MSG without a body section")
    command.update(sequences)
    return flags, command


def parse_op_query(body):
    """Returns (full collection name, skip, number to return, query, fields)."""
    if len(body) < 4:
        raise ProtocolError("OP_QUERY too short")
    ns, pos = _cstring(body, 4, len(body))
    skip, n_return = struct.unpack_from("<ii", body, pos)
    query, pos = decode_document(body, pos + 8)
    fields = decode_document(body, pos)[0] if pos < len(body) else None
    return ns, skip, n_return, query, fields


class Connection(socketserver.BaseRequestHandler):
    """One client connection: reads messages and writes replies in order."""

    def setup(self):
        srv = self.server.mongo
        with srv.lock:
            srv.next_conn_id += 1
            self.conn_id = srv.next_conn_id
        self.next_request_id = 1
        self.scram = None
        self.scram_skip_empty = False
        self.user = None
        self.log("accepted connection from %s:%d" % self.client_address[:2])

    def log(self, text):
        if self.server.verbose:
            sys.stderr.write("conn%d %s\n" % (self.conn_id, text))

    def read_exact(self, n):
        chunks, left = [], n
        while left:
            chunk = self.request.recv(left)
            if not chunk:
                return None
            chunks.append(chunk)
            left -= len(chunk)
        return b"".join(chunks)

    def send(self, response_to, op_code, payload, compressor_id=None):
        """Sends one message; wrapped in OP_COMPRESSED when compressor_id is set."""
        if compressor_id is not None:
            packed = compress(compressor_id, payload)
            payload = struct.pack("<iiB", op_code, len(payload), compressor_id) + packed
            op_code = OP_COMPRESSED
        header = HEADER.pack(HEADER.size + len(payload), self.next_request_id, response_to, op_code)
        self.next_request_id += 1
        self.request.sendall(header + payload)

    def handle(self):
        try:
            while True:
                header = self.read_exact(HEADER.size)
                if header is None:
                    break
                length, request_id, _, op_code = HEADER.unpack(header)
                if length < HEADER.size or length > MAX_MESSAGE:
                    raise ProtocolError("bad message length %d" % length)
                body = self.read_exact(length - HEADER.size)
                if body is None:
                    break
                self.dispatch(request_id, op_code, body)
        except (ProtocolError, BSONError, struct.error, RecursionError) as exc:
            self.log("closing: %s" % exc)
        except OSError as exc:
            self.log("connection error: %s" % exc)
        self.log("closed")

    def dispatch(self, request_id, op_code, body, compressor_id=None):
        srv = self.server.mongo
        if op_code == OP_COMPRESSED and compressor_id is None:
            if len(body) < 9:
                raise ProtocolError("OP_COMPRESSED too short")
            original, size, cid = struct.unpack_from("<iiB", body, 0)
            if size < 0 or size > MAX_MESSAGE:
                raise ProtocolError("bad uncompressed size %d" % size)
            inner = decompress(cid, body[9:], size)
            # A real server answers in kind: the reply uses the request's compressor.
            self.log("OP_COMPRESSED compressor %d, %d -> %d bytes" % (cid, len(body) - 9, size))
            self.dispatch(request_id, original, inner, compressor_id=cid)
            return
        if op_code == OP_MSG:
            flags, cmd = parse_op_msg(body)
            db = cmd.pop("$db", "test")
            reply = srv.run_command(db, cmd, self)
            if flags & MSG_MORE_TO_COME:
                # Unacknowledged: the client expects no reply.
                self.log("OP_MSG %s.%s (moreToCome) -> no reply" % (db, next(iter(cmd), "?")))
                return
            self.log("OP_MSG %s.%s -> %s" % (db, next(iter(cmd), "?"), _outcome(reply)))
            self.send(request_id, OP_MSG, struct.pack("<IB", 0, 0) + encode_document(reply), compressor_id)
        elif op_code == OP_QUERY:
            ns, skip, n_return, query, fields = parse_op_query(body)
            db, _, coll = ns.partition(".")
            if coll == "$cmd":
                if "$query" in query:
                    query = query["$query"]
                docs = [srv.run_command(db, query, self)]
                self.log("OP_QUERY %s.%s -> %s" % (db, next(iter(query), "?"), _outcome(docs[0])))
            else:
                # A legacy query: one batch, no cursor.
                find = {"find": coll, "filter": query.get("$query", query), "skip": skip,
                        "projection": fields, "sort": query.get("$orderby")}
                if n_return:
                    find["limit"] = abs(n_return)
                docs = srv.run_command(db, find, self).get("cursor", {}).get("firstBatch", [])
                self.log("OP_QUERY %s -> %d docs" % (ns, len(docs)))
            payload = struct.pack("<iqii", 0, 0, 0, len(docs)) + b"".join(encode_document(d) for d in docs)
            self.send(request_id, OP_REPLY, payload, compressor_id)
        else:
            # Legacy write opcodes are never sent by a driver that saw
            # maxWireVersion 13.
            raise ProtocolError("unsupported opcode %d" % op_code)


def _outcome(reply):
    if reply.get("ok"):
        return "ok"
    return "error %s %s" % (reply.get("code"), reply.get("codeName"))


class WireServer(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=27017, help="port to listen on (default 27017)")
    parser.add_argument("--verbose", action="store_true", help="log every message to standard error")
    parser.add_argument("--compressors", default=",".join(available_compressors()),
                        help="compressors to agree to, in order (default: %(default)s; empty for none)")
    parser.add_argument("--max-seconds", type=float, default=0,
                        help="exit by itself after this many seconds (default: run until signalled)")
    args = parser.parse_args()

    server = WireServer((args.host, args.port), Connection)
    compressors = [c for c in args.compressors.split(",") if c]
    unknown = [c for c in compressors if c not in available_compressors()]
    if unknown:
        parser.error("compressors not available here: %s" % ", ".join(unknown))
    server.mongo = Server(compressors)
    server.verbose = args.verbose

    def stop(signum, frame):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    if args.max_seconds > 0:
        signal.signal(signal.SIGALRM, stop)
        signal.setitimer(signal.ITIMER_REAL, args.max_seconds)
    sys.stderr.write("mongo-wire-server: listening on %s:%d\n" % (args.host, args.port))
    sys.stderr.flush()
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
