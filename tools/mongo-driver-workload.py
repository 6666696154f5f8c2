#!/usr/bin/python3
"""pymongo workloads for the driver captures in tests/data.

Each profile runs a few clients at once, each on its own TCP connection (plus
the driver's monitoring connection), against tools/mongo-wire-server.py:

  plain            no compression, no authentication: "inventory-api" and
                   "billing-worker", then "ops-cli" with planned errors;
  compressed-auth  "inventory-api" with zlib as app_user (SCRAM-SHA-256),
                   "billing-worker" with zstd as report_user (SCRAM-SHA-256),
                   "ops-cli" with snappy as shop_owner (SCRAM-SHA-1 on "shop"),
                   then two failed logins (wrong password; unknown user).

Every client sends the same command mix: find with cursor batches and
getMore, a cursor closed early (killCursors), insert, update, delete,
aggregate, count, distinct, findAndModify, createIndexes, ping and
endSessions; comments carry tags ("app=inventory,team=catalog"); documents
are nested; one insert and one find reply are larger than 64 KiB (random
base64 text, so they stay large when compressed). Data comes from seeded
random generators, so every run sends the same documents.

    /usr/bin/python3 tools/mongo-driver-workload.py --profile plain --port 27017

Exits non-zero when an operation fails in a way the workload did not plan.
"""

import argparse
import base64
import datetime
import random
import sys
import threading

import pymongo
from pymongo import ASCENDING, DESCENDING, MongoClient, ReturnDocument
from pymongo.errors import OperationFailure
from pymongo.write_concern import WriteConcern
from bson.int64 import Int64

BASE_TIME = datetime.datetime(2024, 5, 6, 9, 30, tzinfo=datetime.timezone.utc)
CITIES = [("Lyon", "FR", 45.76, 4.83), ("Osaka", "JP", 34.69, 135.50), ("Austin", "US", 30.27, -97.74),
          ("Porto", "PT", 41.15, -8.61), ("Pune", "IN", 18.52, 73.86)]
STATUSES = ["open", "paid", "shipped", "void"]


class Workload:
    def __init__(self, host, port, verbose):
        self.host, self.port, self.verbose = host, port, verbose
        self.failures = []
        self.lock = threading.Lock()

    def client(self, appname, **extra):
        return MongoClient(self.host, self.port, directConnection=True, appname=appname, maxPoolSize=1,
                           serverSelectionTimeoutMS=5000, connectTimeoutMS=5000, socketTimeoutMS=10000,
                           **extra)

    def log(self, who, text):
        if self.verbose:
            with self.lock:
                print("%-15s %s" % (who, text), flush=True)

    def fail(self, who, text):
        with self.lock:
            self.failures.append("%s: %s" % (who, text))

    def expect_error(self, who, what, code, fn):
        try:
            fn()
        except OperationFailure as exc:
            if exc.code != code:
                self.fail(who, "%s: expected code %d, got %s (%s)" % (what, code, exc.code, exc))
            else:
                self.log(who, "%s -> error %d as planned" % (what, code))
            return
        self.fail(who, "%s: expected error %d, but it succeeded" % (what, code))


def blob(rnd, size):
    """Incompressible text, so a large message stays large when compressed."""
    return base64.b64encode(bytes(rnd.getrandbits(8) for _ in range(size * 3 // 4))).decode()


def item(rnd, i):
    city, country, lat, lon = rnd.choice(CITIES)
    return {
        "sku": "IT-%05d" % i,
        "name": "item %d" % i,
        "price": {"amount": round(rnd.uniform(1, 500), 2), "currency": "EUR"},
        "stock": {"warehouse": {"city": city, "country": country, "geo": {"lat": lat, "lon": lon}},
                  "count": rnd.randint(0, 90)},
        "tags": rnd.sample(["new", "sale", "eco", "gift", "bulk", "fragile"], 2),
        "variants": [{"size": s, "extra": {"weight_g": rnd.randint(50, 900)}} for s in ("S", "M", "L")[:rnd.randint(1, 3)]],
        "added": BASE_TIME - datetime.timedelta(days=rnd.randint(0, 400)),
    }


def inventory_api(w, who, app, **opts):
    """Catalogue reads and writes on database "shop"."""
    rnd = random.Random(11)
    tag = "app=%s,team=catalog" % app
    client = w.client(who, **opts)
    try:
        client.admin.command("ping")
        shop = client.shop
        shop.drop_collection("items")
        shop.items.create_index("sku", unique=True)
        shop.items.create_index([("stock.warehouse.country", ASCENDING), ("price.amount", DESCENDING)])
        shop.items.insert_many([item(rnd, i) for i in range(1, 61)])

        # Hot paths: point reads with changing values.
        for _ in range(12):
            shop.items.find_one({"sku": "IT-%05d" % rnd.randint(1, 60)}, {"name": 1, "price": 1},
                                comment=tag)
        list(shop.items.find({"stock.warehouse.country": "JP", "price.amount": {"$lt": 300}},
                             comment=tag).sort("price.amount", DESCENDING).limit(5))
        # A cursor drained in batches of 15 (getMore) and one closed early.
        drained = list(shop.items.find({"stock.count": {"$gte": 0}}, batch_size=15, comment=tag).sort("sku", ASCENDING))
        cursor = shop.items.find({}, {"sku": 1}, batch_size=5, comment="app=%s,team=search" % app)
        next(cursor)
        cursor.close()
        w.log(who, "read %d items over getMore" % len(drained))

        # Writes, with their comments sent as command fields.
        shop.command("update", "items", updates=[{"q": {"sku": "IT-00003"},
                                                  "u": {"$set": {"stock.count": 7}, "$addToSet": {"tags": "featured"}}}],
                     comment=tag)
        shop.items.update_many({"price.amount": {"$gt": 450}}, {"$inc": {"stock.count": 1}})
        shop.items.replace_one({"sku": "IT-09999"}, item(rnd, 9999), upsert=True)
        shop.items.find_one_and_update({"sku": "IT-00005"}, {"$inc": {"stock.count": -1}},
                                       return_document=ReturnDocument.AFTER, comment=tag)
        shop.items.delete_one({"sku": "IT-00060"})
        shop.items.delete_many({"tags": "fragile", "stock.count": 0})

        list(shop.items.aggregate([
            {"$match": {"price.amount": {"$gt": 10}}},
            {"$group": {"_id": "$stock.warehouse.country", "items": {"$sum": 1}, "value": {"$sum": "$price.amount"}}},
            {"$sort": {"value": -1}},
        ], comment="app=%s,team=finance" % app))
        shop.command("count", "items", query={"tags": "sale"}, comment=tag)
        shop.items.distinct("stock.warehouse.city")

        # Large messages: one insert and one find reply of more than 64 KiB.
        shop.drop_collection("images")
        shop.images.insert_many([{"sku": "IT-%05d" % i, "thumb": {"format": "png", "data": blob(rnd, 2400)}}
                                 for i in range(1, 41)])
        big = list(shop.images.find({}, comment="app=%s,team=media" % app))
        w.log(who, "large insert and find: %d images" % len(big))

        # A duplicate key: ok 1 with writeErrors code 11000.
        w.expect_error(who, "duplicate sku", 11000, lambda: shop.items.insert_one(item(rnd, 7)))
    except pymongo.errors.PyMongoError as exc:
        w.fail(who, "unexpected %s: %s" % (type(exc).__name__, exc))
    finally:
        client.close()  # endSessions


def billing_worker(w, who, app, **opts):
    """Invoices on database "billing", a second database "audit"."""
    rnd = random.Random(12)
    tag = "app=%s,team=billing" % app
    client = w.client(who, **opts)
    try:
        client.admin.command("ping")
        billing = client.billing
        billing.drop_collection("invoices")
        billing.invoices.create_index([("customer.id", ASCENDING), ("issued", DESCENDING)])
        invoices = []
        for i in range(80):
            city, country, _, _ = rnd.choice(CITIES)
            invoices.append({
                "number": 1000 + i,
                "customer": {"id": rnd.randint(1, 25), "address": {"city": city, "country": country}},
                "status": rnd.choice(STATUSES),
                "lines": [{"sku": "IT-%05d" % rnd.randint(1, 60), "qty": rnd.randint(1, 5),
                           "price": {"amount": round(rnd.uniform(1, 90), 2), "currency": "EUR"}}
                          for _ in range(rnd.randint(1, 4))],
                "issued": BASE_TIME + datetime.timedelta(hours=3 * i),
            })
        for start in range(0, 80, 20):
            billing.invoices.insert_many(invoices[start:start + 20], ordered=False)

        for _ in range(10):
            cid = rnd.randint(1, 25)
            list(billing.invoices.find({"customer.id": cid, "status": {"$in": ["open", "paid"]}},
                                       {"lines": 0}, comment=tag).sort("issued", DESCENDING).limit(3))
        list(billing.invoices.find({"status": {"$ne": "void"}}, batch_size=25, comment=tag))
        billing.invoices.update_many({"status": "open", "issued": {"$lt": BASE_TIME + datetime.timedelta(days=2)}},
                                     {"$set": {"status": "overdue", "dunning": {"level": 1, "sent": BASE_TIME}}})
        billing.invoices.find_one_and_update({"number": 1010}, {"$set": {"status": "paid"}}, comment=tag)
        billing.invoices.find_one_and_delete({"status": "void"}, sort=[("number", ASCENDING)])
        billing.invoices.delete_many({"status": "void"})
        list(billing.invoices.aggregate([
            {"$unwind": "$lines"},
            {"$group": {"_id": "$customer.address.country", "qty": {"$sum": "$lines.qty"}}},
            {"$sort": {"qty": -1}},
        ], comment=tag))
        billing.invoices.count_documents({"status": "paid"})
        billing.invoices.estimated_document_count()
        billing.invoices.distinct("customer.address.country", {"status": "paid"})

        # An unacknowledged write: OP_MSG with moreToCome and no reply.
        client.audit.log.with_options(write_concern=WriteConcern(w=0)).insert_one(
            {"event": "billing-run", "at": BASE_TIME, "detail": {"invoices": 80}})
        client.audit.log.insert_one({"event": "billing-done", "at": BASE_TIME})
        list(client.audit.log.find({"event": {"$regex": "^billing"}}))
    except pymongo.errors.PyMongoError as exc:
        w.fail(who, "unexpected %s: %s" % (type(exc).__name__, exc))
    finally:
        client.close()


def ops_cli(w, who, **opts):
    """An operator's session: listings and a few mistakes (error replies)."""
    client = w.client(who, **opts)
    try:
        shop = client.shop
        client.admin.command("ping")
        client.list_database_names()
        shop.list_collection_names()
        w.expect_error(who, "unknown command", 59, lambda: shop.command("frobnicate", "items"))
        w.expect_error(who, "bad query operator", 2,
                       lambda: shop.items.find_one({"price.amount": {"$between": [1, 2]}}, comment="app=ops,team=sre"))
        w.expect_error(who, "unknown pipeline stage", 40324,
                       lambda: list(shop.items.aggregate([{"$teleport": {"to": "$stock"}}])))
        w.expect_error(who, "getMore of a dead cursor", 43,
                       lambda: shop.command("getMore", Int64(12345), collection="items"))
        w.expect_error(who, "bad update modifier", 9,
                       lambda: shop.items.update_one({"sku": "IT-00001"}, {"$frob": {"x": 1}}))
        shop.items.create_index("name")
        shop.command("killCursors", "items", cursors=[Int64(777)])
    except pymongo.errors.PyMongoError as exc:
        w.fail(who, "unexpected %s: %s" % (type(exc).__name__, exc))
    finally:
        client.close()


def failed_login(w, who, user, password, source="admin"):
    client = w.client(who, username=user, password=password, authSource=source, authMechanism="SCRAM-SHA-256")
    try:
        w.expect_error(who, "login as %s with a wrong password" % user, 18, lambda: client.admin.command("ping"))
    finally:
        client.close()


def run_profile(w, profile):
    if profile == "plain":
        parallel = [(inventory_api, ("inventory-api", "inventory"), {}),
                    (billing_worker, ("billing-worker", "billing"), {})]
        after = [lambda: ops_cli(w, "ops-cli")]
    else:
        scram256 = dict(authSource="admin", authMechanism="SCRAM-SHA-256")
        parallel = [(inventory_api, ("inventory-api", "inventory"),
                     dict(compressors="zlib", zlibCompressionLevel=6, username="app_user", password="app-secret", **scram256)),
                    (billing_worker, ("billing-worker", "billing"),
                     dict(compressors="zstd", username="report_user", password="report-pass", **scram256))]
        after = [lambda: ops_cli(w, "ops-cli", compressors="snappy", username="shop_owner", password="owner-pass",
                                 authSource="shop", authMechanism="SCRAM-SHA-1"),
                 lambda: failed_login(w, "bad-password", "app_user", "not-the-secret"),
                 lambda: failed_login(w, "unknown-user", "intruder", "guess")]
    threads = [threading.Thread(target=fn, args=(w,) + args, kwargs=kw) for fn, args, kw in parallel]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for fn in after:
        fn()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--profile", choices=("plain", "compressed-auth"), required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=27017)
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    w = Workload(args.host, args.port, args.verbose)
    run_profile(w, args.profile)
    for line in w.failures:
        print("workload: %s" % line, file=sys.stderr)
    return 1 if w.failures else 0


if __name__ == "__main__":
    sys.exit(main())
