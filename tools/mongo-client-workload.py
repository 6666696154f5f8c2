#!/usr/bin/python3
"""A realistic MongoDB client workload for making test captures.

Two application clients run side by side against one server, each with its
own connection (plus the driver's monitoring connection):

  * "shop-web" works on the "shop" database: customers, products and orders
    with a unique index, inserts, filtered/sorted/projected finds, a cursor
    drained with getMore and one closed early (killCursors), updates and
    upserts, findAndModify, deletes, an aggregate, counts, distinct, an
    unacknowledged (w=0) insert, a duplicate key error, a bad query
    operator and an unknown command;
  * "analytics-worker" works on "analytics" and "reporting": batched event
    inserts, range and regex finds, $unwind/$group pipelines, an unknown
    pipeline stage, upserts, deletes and listings.

Some queries carry a `comment` of name=value tags. A third, short-lived
client tries to log in with a wrong password, so the capture also holds a
failed saslStart. Data comes from a seeded random generator, so every run
sends the same documents (only ObjectIds and timings differ).

Uses Debian's python3-pymongo:

    /usr/bin/python3 tools/mongo-client-workload.py --port 27017 [--verbose]

Exits non-zero when an operation fails in a way the workload did not plan,
so a broken server does not go unnoticed in a capture run.
"""

import argparse
import datetime
import random
import sys
import threading
import time

import pymongo
from pymongo import ASCENDING, DESCENDING, MongoClient, ReturnDocument
from pymongo.errors import DuplicateKeyError, OperationFailure
from pymongo.write_concern import WriteConcern

COUNTRIES = ["DE", "FR", "US", "JP", "BR", "IN"]
STATUSES = ["pending", "paid", "shipped", "delivered", "cancelled"]
PAGES = ["/", "/search", "/product/%d", "/cart", "/checkout", "/account"]
EVENT_TYPES = ["view", "click", "scroll", "purchase"]
BASE_TIME = datetime.datetime(2024, 3, 1, 8, 0, tzinfo=datetime.timezone.utc)


class Workload:
    """Shared settings, a log and the tally of failures across threads."""

    def __init__(self, host, port, verbose):
        self.host, self.port, self.verbose = host, port, verbose
        self.failures = []
        self.lock = threading.Lock()

    def client(self, appname, **extra):
        # One pooled connection per client keeps each client's traffic on a
        # single TCP connection, as a small application server would have.
        return MongoClient(self.host, self.port, directConnection=True, appname=appname,
                           maxPoolSize=1, serverSelectionTimeoutMS=5000, connectTimeoutMS=5000,
                           socketTimeoutMS=10000, **extra)

    def log(self, who, text):
        if self.verbose:
            with self.lock:
                print("%-16s %s" % (who, text), flush=True)

    def fail(self, who, text):
        with self.lock:
            self.failures.append("%s: %s" % (who, text))

    def expect_error(self, who, what, code, fn):
        """Runs fn, which must fail with the given server error code."""
        try:
            fn()
        except OperationFailure as exc:
            if exc.code != code:
                self.fail(who, "%s: expected code %d, got %s (%s)" % (what, code, exc.code, exc))
            else:
                self.log(who, "%s -> error %d as planned" % (what, code))
            return
        self.fail(who, "%s: expected error %d, but it succeeded" % (what, code))


def shop_web(w):
    who = "shop-web"
    rnd = random.Random(1)
    client = w.client(who)
    try:
        client.admin.command("ping")
        info = client.server_info()  # buildInfo
        w.log(who, "connected to server %s" % info.get("version"))
        shop = client.shop

        # Start from a clean database; the first run's drops fail with
        # NamespaceNotFound, which the driver hides.
        for name in ("customers", "products", "orders"):
            shop.drop_collection(name)
        shop.customers.create_index("email", unique=True)
        shop.orders.create_index([("customer_id", ASCENDING), ("created", DESCENDING)])

        customers = [{"_id": i, "name": "customer%02d" % i, "email": "c%02d@example.com" % i,
                      "country": rnd.choice(COUNTRIES), "since": BASE_TIME - datetime.timedelta(days=rnd.randint(1, 900))}
                     for i in range(1, 41)]
        shop.customers.insert_many(customers)
        products = [{"sku": "SKU-%04d" % i, "title": "product %d" % i, "price": round(rnd.uniform(2, 250), 2),
                     "stock": rnd.randint(0, 80), "tags": rnd.sample(["new", "sale", "eco", "gift", "bulk"], 2)}
                    for i in range(1, 31)]
        shop.products.insert_many(products)
        orders = []
        for i in range(120):
            lines = [{"sku": rnd.choice(products)["sku"], "qty": rnd.randint(1, 4)} for _ in range(rnd.randint(1, 3))]
            orders.append({"customer_id": rnd.randint(1, 40), "status": rnd.choice(STATUSES),
                           "country": rnd.choice(COUNTRIES), "total": round(rnd.uniform(5, 400), 2),
                           "lines": lines, "created": BASE_TIME + datetime.timedelta(minutes=7 * i)})
        shop.orders.insert_many(orders)
        w.log(who, "inserted %d customers, %d products, %d orders" % (len(customers), len(products), len(orders)))

        # Point reads and filtered, sorted, projected finds.
        shop.customers.find_one({"email": "c07@example.com"})
        list(shop.customers.find({"country": "DE"}, {"name": 1, "email": 1}).sort("name", ASCENDING).limit(5))
        recent = list(shop.orders.find({"total": {"$gte": 100}, "status": {"$in": ["shipped", "delivered"]}},
                                       {"lines": 0}, comment="app=web team=checkout")
                      .sort("created", DESCENDING).limit(10))
        list(shop.products.find({"stock": {"$lt": 10}, "tags": "sale"}).sort([("price", DESCENDING)]).skip(1).limit(3))
        w.log(who, "finds done (%d recent orders)" % len(recent))

        # Page views: the same few query shapes with changing values, as an
        # application's hot paths send them.
        for view in range(40):
            cid = rnd.randint(1, 40)
            shop.customers.find_one({"_id": cid}, {"name": 1, "country": 1})
            list(shop.orders.find({"customer_id": cid}, {"status": 1, "total": 1, "created": 1})
                 .sort("created", DESCENDING).limit(5))
            if view % 4 == 0:
                shop.products.find_one({"sku": "SKU-%04d" % rnd.randint(1, 30)})
            if view % 8 == 0:
                shop.orders.update_one({"customer_id": cid, "status": "pending"}, {"$set": {"status": "paid"}})
            time.sleep(0.005)
        w.log(who, "served 40 page views")

        # A cursor drained over several getMore round trips...
        drained = list(shop.orders.find({"status": {"$ne": "cancelled"}}, batch_size=20).sort("_id", ASCENDING))
        # ... and one abandoned after the first batch (killCursors).
        cursor = shop.orders.find({}, {"total": 1}, batch_size=10, comment="app=web team=search")
        for _ in range(3):
            next(cursor)
        cursor.close()
        w.log(who, "getMore cursor read %d orders; closed another early" % len(drained))

        # Writes: updates, an upsert, findAndModify, deletes.
        shop.orders.update_one({"_id": recent[0]["_id"]}, {"$set": {"status": "delivered"},
                                                           "$currentDate": {"updated": True}})
        shop.orders.update_many({"status": "pending"}, {"$inc": {"reminders": 1}})
        shop.customers.replace_one({"_id": 41}, {"name": "customer41", "email": "c41@example.com",
                                                 "country": "FR", "since": BASE_TIME}, upsert=True)
        shop.products.update_one({"sku": "SKU-0003"}, {"$addToSet": {"tags": "featured"}})
        shop.products.find_one_and_update({"sku": "SKU-0005", "stock": {"$gt": 0}}, {"$inc": {"stock": -1}},
                                          return_document=ReturnDocument.AFTER)
        shop.orders.delete_one({"_id": recent[-1]["_id"]})
        removed = shop.orders.delete_many({"status": "cancelled"}).deleted_count
        w.log(who, "writes done (%d cancelled orders removed)" % removed)

        # Reporting reads.
        list(shop.orders.aggregate([
            {"$match": {"status": {"$in": ["paid", "shipped", "delivered"]}}},
            {"$group": {"_id": "$country", "revenue": {"$sum": "$total"}, "orders": {"$sum": 1}}},
            {"$sort": {"revenue": -1}},
        ], comment="app=reports team=finance"))
        shop.command("count", "orders", query={"status": "shipped"})
        shop.orders.count_documents({"country": "FR"})  # an aggregate with $group
        shop.customers.estimated_document_count()       # a count command
        shop.orders.distinct("status")

        # An unacknowledged write: OP_MSG with moreToCome, no reply.
        shop.orders.with_options(write_concern=WriteConcern(w=0)).insert_one(
            {"customer_id": 3, "status": "pending", "country": "US", "total": 12.5, "created": BASE_TIME})

        # Planned errors.
        w.expect_error(who, "duplicate email", 11000,
                       lambda: shop.customers.insert_one({"name": "again", "email": "c07@example.com"}))
        w.expect_error(who, "bad query operator", 2,
                       lambda: shop.orders.find_one({"total": {"$between": [1, 2]}}))
        w.expect_error(who, "unknown command", 59, lambda: shop.command("frobnicate", "orders"))
        shop.list_collection_names()
    except (DuplicateKeyError, OperationFailure, pymongo.errors.PyMongoError) as exc:
        w.fail(who, "unexpected %s: %s" % (type(exc).__name__, exc))
    finally:
        client.close()  # sends endSessions


def analytics_worker(w):
    who = "analytics-worker"
    rnd = random.Random(2)
    client = w.client(who)
    try:
        client.admin.command("ping")
        analytics = client.analytics
        analytics.drop_collection("events")
        analytics.drop_collection("sessions")

        # Events arrive in batches, as from a queue consumer.
        for batch in range(3):
            events = []
            for i in range(50):
                page = rnd.choice(PAGES)
                events.append({"ts": BASE_TIME + datetime.timedelta(seconds=batch * 300 + i * 5),
                               "user": "u%03d" % rnd.randint(1, 60), "type": rnd.choice(EVENT_TYPES),
                               "page": page % rnd.randint(1, 30) if "%d" in page else page,
                               "ms": rnd.randint(20, 1200), "tags": rnd.sample(["mobile", "web", "beta", "eu"], 2)})
            analytics.events.insert_many(events, ordered=False)
        analytics.sessions.insert_many([{"user": "u%03d" % u, "started": BASE_TIME, "pages": rnd.randint(1, 12),
                                         "open": True} for u in range(1, 31)])
        w.log(who, "inserted 150 events and 30 sessions")

        # A trickle of single events with per-user lookups between them.
        for i in range(25):
            user = "u%03d" % rnd.randint(1, 60)
            analytics.events.insert_one({"ts": BASE_TIME + datetime.timedelta(seconds=900 + i), "user": user,
                                         "type": rnd.choice(EVENT_TYPES), "page": rnd.choice(PAGES[:2]),
                                         "ms": rnd.randint(20, 600), "tags": ["web"]})
            list(analytics.events.find({"user": user, "ts": {"$gte": BASE_TIME}}).sort("ts", DESCENDING).limit(3))
            time.sleep(0.005)

        list(analytics.events.find({"type": "click", "ms": {"$lt": 200}}, {"page": 1, "ms": 1, "_id": 0},
                                   comment="app=analytics team=growth").sort("ms", DESCENDING).limit(20))
        list(analytics.events.find({"$or": [{"type": "purchase"}, {"ms": {"$gt": 1000}}]}).limit(15))
        list(analytics.events.find({"page": {"$regex": "^/product/1"}}, {"user": 1, "page": 1}))
        slow = list(analytics.events.find({"ms": {"$gte": 300}}, batch_size=40))  # several getMores
        w.log(who, "finds done (%d slow events)" % len(slow))

        per_type = list(analytics.events.aggregate([
            {"$match": {"ts": {"$gte": BASE_TIME}}},
            {"$group": {"_id": "$type", "n": {"$sum": 1}, "avg_ms": {"$avg": "$ms"}, "max_ms": {"$max": "$ms"}}},
            {"$sort": {"n": -1}},
        ], comment="app=analytics team=growth"))
        per_tag = list(analytics.events.aggregate([
            {"$unwind": "$tags"},
            {"$group": {"_id": "$tags", "users": {"$addToSet": "$user"}}},
            {"$project": {"users": 0}},
        ]))
        w.expect_error(who, "unknown pipeline stage", 40324,
                       lambda: list(analytics.events.aggregate([{"$bucketAutoMagic": {"groupBy": "$ms"}}])))

        analytics.sessions.update_many({"pages": {"$lt": 3}}, {"$set": {"open": False}})
        analytics.sessions.update_one({"user": "u099"}, {"$setOnInsert": {"started": BASE_TIME},
                                                        "$inc": {"pages": 1}}, upsert=True)
        analytics.events.delete_many({"ms": {"$gt": 1100}})
        analytics.sessions.count_documents({"open": True})

        # Roll-ups go to a second database, which is then listed and cleaned.
        reporting = client.reporting
        reporting.rollups.insert_many([{"type": r["_id"], "n": r["n"], "avg_ms": r["avg_ms"]} for r in per_type])
        list(reporting.rollups.find({"n": {"$gt": 10}}).sort("n", DESCENDING))
        client.list_database_names()
        reporting.drop_collection("rollups")
        analytics.list_collection_names()
        w.log(who, "aggregates and writes done (%d type rows, %d tag rows)" % (len(per_type), len(per_tag)))
    except pymongo.errors.PyMongoError as exc:
        w.fail(who, "unexpected %s: %s" % (type(exc).__name__, exc))
    finally:
        client.close()


def failed_login(w):
    who = "reporting-login"
    client = w.client(who, username="reporter", password="not-the-password", authSource="admin",
                      authMechanism="SCRAM-SHA-256")
    try:
        w.expect_error(who, "login with a wrong password", 18, lambda: client.admin.command("ping"))
    finally:
        client.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--host", default="127.0.0.1", help="server address (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=27017, help="server port (default 27017)")
    parser.add_argument("--verbose", action="store_true", help="print each step")
    args = parser.parse_args()

    w = Workload(args.host, args.port, args.verbose)
    threads = [threading.Thread(target=fn, args=(w,), name=fn.__name__) for fn in (shop_web, analytics_worker)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    failed_login(w)

    for line in w.failures:
        print("workload: %s" % line, file=sys.stderr)
    return 1 if w.failures else 0


if __name__ == "__main__":
    sys.exit(main())
