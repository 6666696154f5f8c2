// The Node.js driver workload for tests/data/node-driver.pcap.
//
// Against tools/mongo-wire-server.py it runs, each client on its own TCP
// connection plus the driver's monitoring connection:
//   "storefront"     as app_user (SCRAM-SHA-256), no compression, with the
//                    stable API declared, so even the handshake is an OP_MSG
//                    hello; database "shop";
//   "checkout-svc"   no login, zlib; database "orders";
//   "search-indexer" as report_user (SCRAM-SHA-256), snappy; database
//                    "search";
// and then a login with a wrong password. The clients send find with cursor
// batches and getMore, a cursor closed early (killCursors), insert, update,
// delete, aggregate, count, distinct, findAndModify, createIndexes, ping and
// endSessions, with tagged comments, nested documents and messages larger
// than 64 KiB, plus planned errors. Data comes from a seeded generator.
//
//   node tools/node/workload.js [port]
//
// Needs the driver from tools/node/package.json (tools/install-capture-deps).
'use strict';

const { MongoClient, ServerApiVersion, MongoServerError, Long } = require('mongodb');

const port = Number(process.argv[2] || 27017);
const base = new Date(Date.UTC(2024, 4, 6, 9, 30));
const failures = [];

// mulberry32: small, seeded, the same on every run.
function rng(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  next.int = (lo, hi) => lo + Math.floor(next() * (hi - lo + 1));
  next.pick = (xs) => xs[Math.floor(next() * xs.length)];
  next.blob = (n) => {
    const bytes = Buffer.alloc(Math.floor(n * 3 / 4));
    for (let i = 0; i < bytes.length; i++) bytes[i] = Math.floor(next() * 256);
    return bytes.toString('base64');
  };
  return next;
}

function client(appName, opts = {}) {
  const auth = opts.user ? `${opts.user}:${opts.password}@` : '';
  const params = ['directConnection=true', 'maxPoolSize=1', `appName=${appName}`];
  if (opts.user) params.push('authSource=admin', 'authMechanism=SCRAM-SHA-256');
  if (opts.compressors) params.push(`compressors=${opts.compressors}`);
  const options = { serverSelectionTimeoutMS: 5000, connectTimeoutMS: 5000, socketTimeoutMS: 10000 };
  if (opts.serverApi) options.serverApi = { version: ServerApiVersion.v1 };
  return new MongoClient(`mongodb://${auth}127.0.0.1:${port}/?${params.join('&')}`, options);
}

async function expectError(who, what, code, fn) {
  try {
    await fn();
  } catch (err) {
    if (err instanceof MongoServerError && err.code === code) return;
    failures.push(`${who}: ${what}: expected code ${code}, got ${err.code} (${err.message})`);
    return;
  }
  failures.push(`${who}: ${what}: expected error ${code}, but it succeeded`);
}

async function storefront() {
  const who = 'storefront';
  const r = rng(21);
  const tag = 'app=storefront,team=web';
  const c = client(who, { user: 'app_user', password: 'app-secret', serverApi: true });
  try {
    await c.connect();
    const db = c.db('shop');
    await db.command({ ping: 1 });
    await db.collection('products').drop().catch(() => {});
    const products = db.collection('products');
    await products.createIndex({ sku: 1 }, { unique: true });
    await products.createIndex({ 'brand.name': 1, 'price.amount': -1 });
    const docs = [];
    for (let i = 1; i <= 50; i++) {
      docs.push({
        sku: `P-${String(i).padStart(4, '0')}`,
        brand: { name: r.pick(['Acme', 'Globex', 'Initech']), origin: { country: r.pick(['DE', 'JP', 'US']) } },
        price: { amount: Math.round(r() * 50000) / 100, currency: 'EUR' },
        ratings: [{ stars: r.int(1, 5), by: { user: `u${r.int(1, 99)}` } }],
        added: new Date(base.getTime() - r.int(0, 300) * 86400000),
      });
    }
    await products.insertMany(docs, { comment: tag });
    for (let i = 0; i < 10; i++) {
      await products.findOne({ sku: `P-${String(r.int(1, 50)).padStart(4, '0')}` },
        { projection: { sku: 1, price: 1 }, comment: tag });
    }
    await products.find({ 'brand.name': 'Acme', 'price.amount': { $gte: 50 } }, { comment: tag })
      .sort({ 'price.amount': -1 }).limit(5).toArray();
    await products.find({}, { batchSize: 12, comment: 'app=storefront,team=search' }).toArray();
    const early = products.find({}, { batchSize: 4, comment: tag });
    await early.next();
    await early.close(); // killCursors
    await products.updateOne({ sku: 'P-0002' }, { $set: { 'price.amount': 9.99 }, $push: { ratings: { stars: 5, by: { user: 'u1' } } } }, { comment: tag });
    await products.updateMany({ 'price.amount': { $gt: 400 } }, { $set: { premium: true } });
    await products.findOneAndUpdate({ sku: 'P-0003' }, { $inc: { 'price.amount': 1 } }, { returnDocument: 'after', comment: tag });
    await products.deleteOne({ sku: 'P-0050' }, { comment: tag });
    await products.aggregate([
      { $match: { 'price.amount': { $gt: 5 } } },
      { $group: { _id: '$brand.name', n: { $sum: 1 }, avg: { $avg: '$price.amount' } } },
      { $sort: { n: -1 } },
    ], { comment: 'app=storefront,team=finance' }).toArray();
    await products.countDocuments({ premium: true }, { comment: tag });
    await products.estimatedDocumentCount();
    await products.distinct('brand.origin.country', {}, { comment: tag });
    await expectError(who, 'duplicate sku', 11000, () => products.insertOne({ sku: 'P-0001' }));
  } finally {
    await c.close(); // endSessions
  }
}

async function checkoutSvc() {
  const who = 'checkout-svc';
  const r = rng(22);
  const tag = 'app=checkout,team=payments';
  const c = client(who, { compressors: 'zlib' });
  try {
    await c.connect();
    const db = c.db('orders');
    await db.command({ ping: 1 });
    await db.collection('carts').drop().catch(() => {});
    const carts = db.collection('carts');
    await carts.createIndex({ 'owner.id': 1, updated: -1 });
    for (let batch = 0; batch < 3; batch++) {
      const docs = [];
      for (let i = 0; i < 20; i++) {
        docs.push({
          owner: { id: r.int(1, 30), contact: { email: `o${r.int(1, 30)}@example.org` } },
          items: [{ sku: `P-${String(r.int(1, 50)).padStart(4, '0')}`, qty: r.int(1, 3) }],
          state: r.pick(['open', 'ordered', 'abandoned']),
          updated: new Date(base.getTime() + (batch * 20 + i) * 60000),
        });
      }
      await carts.insertMany(docs, { ordered: false });
    }
    for (let i = 0; i < 10; i++) {
      await carts.find({ 'owner.id': r.int(1, 30), state: 'open' }, { comment: tag }).sort({ updated: -1 }).limit(2).toArray();
    }
    await carts.find({ state: { $ne: 'abandoned' } }, { batchSize: 10, comment: tag }).toArray();
    await carts.updateMany({ state: 'abandoned' }, { $set: { reminder: { sent: base, channel: 'mail' } } }, { comment: tag });
    await carts.findOneAndDelete({ state: 'ordered' }, { sort: { updated: 1 }, comment: tag });
    await carts.deleteMany({ state: 'abandoned', 'owner.id': { $lt: 5 } });
    await carts.aggregate([{ $unwind: '$items' }, { $group: { _id: '$items.sku', qty: { $sum: '$items.qty' } } }],
      { comment: tag }).toArray();
    await db.command({ count: 'carts', query: { state: 'open' }, comment: tag });
    await carts.distinct('state');

    // A large receipt archive: one insert and one find reply over 64 KiB.
    await db.collection('receipts').drop().catch(() => {});
    const receipts = [];
    for (let i = 0; i < 30; i++) receipts.push({ n: i, pdf: { pages: 2, data: r.blob(3000) } });
    await db.collection('receipts').insertMany(receipts, { comment: 'app=checkout,team=archive' });
    await db.collection('receipts').find({}, { comment: 'app=checkout,team=archive' }).toArray();

    // An unacknowledged write: OP_MSG with moreToCome, no reply.
    await db.collection('events').insertOne({ kind: 'checkout-run', at: base }, { writeConcern: { w: 0 } });
  } finally {
    await c.close();
  }
}

async function searchIndexer() {
  const who = 'search-indexer';
  const c = client(who, { user: 'report_user', password: 'report-pass', compressors: 'snappy' });
  try {
    await c.connect();
    const db = c.db('search');
    await db.command({ ping: 1 });
    const terms = db.collection('terms');
    await terms.drop().catch(() => {});
    await terms.createIndex({ term: 1 });
    const docs = [];
    for (let i = 0; i < 40; i++) docs.push({ term: `t${i}`, postings: [{ doc: i, pos: [1, 4, 9] }], df: i % 7 });
    await terms.insertMany(docs);
    await terms.find({ df: { $gte: 3 } }, { batchSize: 8, comment: 'app=search,team=relevance' }).toArray();
    await terms.updateMany({ df: 0 }, { $set: { stop: true } });
    await terms.aggregate([{ $group: { _id: '$df', n: { $sum: 1 } } }], { comment: 'app=search,team=relevance' }).toArray();
    await expectError(who, 'unknown command', 59, () => db.command({ reindexEverything: 1 }));
    await expectError(who, 'bad operator', 2, () => terms.findOne({ df: { $almost: 3 } }));
    await expectError(who, 'dead cursor', 43, () => db.command({ getMore: Long.fromNumber(4242), collection: 'terms' }));
  } finally {
    await c.close();
  }
}

async function failedLogin() {
  const c = client('bad-login', { user: 'app_user', password: 'wrong-secret' });
  await expectError('bad-login', 'wrong password', 18, () => c.connect());
  await c.close();
}

(async () => {
  const results = await Promise.allSettled([storefront(), checkoutSvc(), searchIndexer()]);
  for (const res of results) {
    if (res.status === 'rejected') failures.push(`unexpected: ${res.reason && res.reason.stack}`);
  }
  await failedLogin();
  for (const f of failures) console.error(`node workload: ${f}`);
  process.exit(failures.length ? 1 : 0);
})();
