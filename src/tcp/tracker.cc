// The tracker: connections by client endpoint, their opening and closing,
// the asynchronous strands, and the end of a run.
#include "tcp/sniffer.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>

#include "core/duration.h"
#include "core/sync.h"
#include "core/task.h"
#include "log/log.h"
#include "tcp/connection.h"
#include "tcp/conntable.h"
#include "tcp/devices.h"
#include "tcp/u64list.h"

namespace qz::tcp {

using core::Error;
using core::Result;

namespace {

// The odd latency is logged once per process: it means a clock or capture
// fault, and one line says so.
std::atomic<bool> g_invalidLatencyLogged{false};

constexpr std::size_t kPktChanCapacity = 100;
// Packets one strand run handles before it lets other connections go first.
constexpr int kStrandBudget = 64;
constexpr auto kAsyncExitWait = std::chrono::seconds(5);
// Most connections the table is sized for before the first packet.
constexpr std::size_t kTableReserveMax = 65536;

std::int64_t unixNanos(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

void addStreamCounters(Stat& out, const StreamCounters& c) {
  out.StreamGaps = c.gaps.load(std::memory_order_relaxed);
  out.StreamGapBytes = c.gapBytes.load(std::memory_order_relaxed);
  out.StreamLimitCuts = c.limitCuts.load(std::memory_order_relaxed);
  out.StreamLimitDrops = c.limitDrops.load(std::memory_order_relaxed);
}

}  // namespace

class DecodeShards;

// What connections share with their tracker. Connection strands keep it
// alive, so a strand still running after the tracker's run ended (or after
// the tracker object is gone) never touches freed memory.
class TrackerState : public std::enable_shared_from_this<TrackerState> {
 public:
  // Slots hold plain pointers to stay small; each connection in the table
  // owns itself through its tableRef.
  using ConnMap = U64Table<tcpConnection*>;

  TrackerState(std::string dev, const TrackerConfig& c)
      : device(std::move(dev)),
        events(c.connectionEvents),
        synResponseChan(c.synResponseChan),
        policy{c.reportIncompletePayload, std::max(c.streamLengthLimit, 0)},
        syncMode(c.syncMode),
        asyncBaseWait(std::max(c.asyncBaseWait, std::chrono::milliseconds(1))) {}

  // The tracker's lock: its connection table and usage list. Never held
  // while a decoder runs.
  core::Mutex mu;
  std::unique_ptr<ConnMap> connections QZ_GUARDED_BY(mu) = std::make_unique<ConnMap>();  // null after the run
  std::unique_ptr<List> idleConnByUsage QZ_GUARDED_BY(mu);                                // null outside the run
  TcpConnectionHandlerFactory handlerFactory QZ_GUARDED_BY(mu);                           // set while the run lasts
  bool running QZ_GUARDED_BY(mu) = false;  // the source is open and read

  // Strands still running; the end of a run waits for none to be left.
  core::Mutex asyncMu;
  std::condition_variable asyncDone;
  std::int32_t activeAsyncConns QZ_GUARDED_BY(asyncMu) = 0;

  // Fixed once the tracker exists (bindingKeys: before the run starts).
  const std::string device;
  std::vector<std::uint64_t> bindingKeys;
  const std::shared_ptr<core::Channel<ConnectionState>> events;
  const std::shared_ptr<LatencyChannel> synResponseChan;
  const StreamPolicy policy;
  const CapSyncMode syncMode;
  const std::chrono::milliseconds asyncBaseWait;

  StreamCounters counters;
  // The decoding threads while a run with parallel decoding lasts; only the
  // capture thread reads it.
  DecodeShards* shards = nullptr;

  int activeAsync() {
    core::MutexLock lk(asyncMu);
    return activeAsyncConns;
  }
  void asyncStarted() {
    core::MutexLock lk(asyncMu);
    ++activeAsyncConns;
  }
  void asyncEnded() {
    core::MutexLock lk(asyncMu);
    if (--activeAsyncConns == 0) asyncDone.notify_all();
  }
  // True when every strand ended before `deadline`.
  bool waitAsyncDone(std::chrono::steady_clock::time_point deadline) {
    core::MutexLock lk(asyncMu);
    return asyncMu.WaitUntil(asyncDone, deadline, [this]() QZ_REQUIRES(asyncMu) { return activeAsyncConns <= 0; });
  }

  bool isBinding(std::uint64_t key) const {
    return std::find(bindingKeys.begin(), bindingKeys.end(), key) != bindingKeys.end();
  }

  void sendEvent(ConnectionState s) {
    if (events) events->Send(s);
  }

  void markEncrypted(tcpConnection& c) {
    std::uint32_t from = kStatusSync;
    bool changed = c.syncStatus.compare_exchange_strong(from, kStatusSyncIgnored);
    if (!changed) {
      from = kStatusAsync;
      changed = c.syncStatus.compare_exchange_strong(from, kStatusAsyncIgnored);
    }
    if (changed) c.dropStreams();
    sendEvent(ConnectionState::kEncrypted);
  }

  void setAsyncMode(const std::shared_ptr<tcpConnection>& c);
  void close(tcpConnection& c);
  // As close, on the thread that decodes the connection: with parallel
  // decoding the close joins the connection's packets, which keeps it alive
  // until then.
  void closeOwned(std::shared_ptr<tcpConnection> c);
  // Removes a connection that the caller already took off the usage list,
  // closing it with the tracker lock released.
  void disposeConnection(std::uint64_t key, bool eviction) QZ_REQUIRES(mu);
  // Takes a finished strand's connection out of the table, unless something
  // else removed it already (the key may by now be another connection's).
  bool forget(tcpConnection& c);
  // Empties and frees the table, dropping its references.
  void dropTable() QZ_REQUIRES(mu);
  // Starts loading the table slot of `key` without the lock: only the
  // capture thread inserts, so the slot array cannot move under it, and a
  // prefetch reads nothing it relies on.
  void prefetchSlot(std::uint64_t key) QZ_NO_THREAD_SAFETY_ANALYSIS { connections->Prefetch(key); }
};

struct asyncState {
  explicit asyncState(std::shared_ptr<TrackerState> t) : tracker(std::move(t)) {}

  std::shared_ptr<TrackerState> tracker;
  // A nullopt item is the end sentinel.
  core::Channel<std::optional<TcpPacket>> pktChan{kPktChanCapacity};

  // Strand-only state of the processing task.
  std::chrono::milliseconds wait{0};  // 0: no partial delivery pending
  bool pendingIsRequest = false;      // direction of the pending data
  bool sameDirection = false;         // a packet of that direction arrived during the wait
  bool ignored = false;               // encrypted: packets are only drained
  bool finished = false;
  Strand::Clock::time_point deadline{};
  bool timerArmed = false;
  Strand::Clock::time_point armedFor{};
};

void TrackerState::setAsyncMode(const std::shared_ptr<tcpConnection>& c) {
  c->async = std::make_unique<asyncState>(shared_from_this());
  c->syncStatus.store(kStatusAsync, std::memory_order_release);
  asyncStarted();
}

void TrackerState::close(tcpConnection& c) {
  std::uint32_t st = c.syncStatus.load(std::memory_order_acquire);
  while (st == kStatusAsync || st == kStatusAsyncIgnored) {
    if (c.syncStatus.compare_exchange_weak(st, kStatusClosing)) {
      // The strand finishes the work; a strand that already ended closed
      // the queue and the sentinel is simply refused.
      c.async->pktChan.Send(std::nullopt);
      c.Schedule();
      return;
    }
  }
  if (st != kStatusSync && st != kStatusSyncIgnored) return;
  try {
    if (st == kStatusSync) c.pushFIN(policy, Stamp::kNone, FlushScope::kBoth);
    if (c.handler) c.handler->OnClear();
    c.processingResponse = false;
  } catch (const std::exception& e) {
    log::Debugln("connection close: decoder panic dropped:", e.what());
  } catch (...) {
    log::Debugln("connection close: decoder panic dropped");
  }
  c.handler.reset();
  c.dropStreams();
  c.syncStatus.store(kStatusClosed, std::memory_order_release);
}

void TrackerState::disposeConnection(std::uint64_t key, bool eviction) {
  tcpConnection* taken = connections->Take(key);
  std::shared_ptr<tcpConnection> c = taken ? std::move(taken->tableRef) : nullptr;
  if (!c) {
    log::Println("disposeConnection failed for key", key);
    return;
  }
  const ConnectionState why =
      eviction ? ConnectionState::kCloseLru
               : (c->hintedTs != 0 ? ConnectionState::kCloseHint : ConnectionState::kCloseDecoder);
  mu.Unlock();
  closeOwned(std::move(c));
  sendEvent(why);
  mu.Lock();
}

bool TrackerState::forget(tcpConnection& c) {
  // Released after the lock; the strand's own reference keeps c alive anyway.
  std::shared_ptr<tcpConnection> ref;
  core::MutexLock lk(mu);
  if (!connections) return false;
  tcpConnection* const* found = connections->Find(c.key);
  if (!found || *found != &c) return false;
  connections->Take(c.key);
  ref = std::move(c.tableRef);
  if (idleConnByUsage && c.usageListNode != List::kNone) idleConnByUsage->Remove(c.usageListNode);
  return true;
}

void TrackerState::dropTable() {
  if (!connections) return;
  // reset() swaps before releasing, so a connection freed here is not
  // touched afterwards.
  connections->ForEach([](std::uint64_t, tcpConnection* c) { c->tableRef.reset(); });
  connections.reset();
}

// ---- tcpConnection: the asynchronous processing task ----

tcpConnection::tcpConnection(std::uint64_t k, std::unique_ptr<TcpConnectionHandler> h)
    : handler(std::move(h)), key(k) {}

tcpConnection::~tcpConnection() = default;

namespace {

// One step of the processing task for an arriving packet.
void asyncPacket(tcpConnection& c, asyncState& a, const TcpPacket& p) {
  TrackerState& t = *a.tracker;
  const auto base = t.asyncBaseWait;
  if (a.ignored) return;
  const tcpConnection::PushResult r = c.pushPacket(p, t.policy);
  if (r.encrypted) {
    t.markEncrypted(c);
    a.ignored = true;
    a.wait = std::chrono::milliseconds(0);
  } else if (!r.pending || !t.policy.reportIncompletePayload) {
    // Without incomplete-payload reporting nothing is ever delivered early.
    a.wait = std::chrono::milliseconds(0);
    a.sameDirection = false;
  } else if (a.wait.count() > 0 && p.IsRequest == a.pendingIsRequest) {
    a.sameDirection = true;
  } else {
    a.wait = base;
    a.pendingIsRequest = p.IsRequest;
    a.sameDirection = false;
  }
  // Every packet starts the wait afresh.
  if (a.wait.count() > 0) a.deadline = Strand::Clock::now() + a.wait;
}

// The wait passed without a packet.
void asyncWaitPassed(tcpConnection& c, asyncState& a, Strand::Clock::time_point now) {
  const auto base = a.tracker->asyncBaseWait;
  const auto forceAfter = base * 25;
  if (!a.sameDirection && a.wait <= forceAfter) {
    a.wait *= 2;
  } else {
    switch (c.sendPartialPayload(a.pendingIsRequest ? Direction::kRequest : Direction::kResponse,
                                 a.wait > forceAfter ? Urgency::kForce : Urgency::kMayWait, Stamp::kLastPacket)) {
      case Partial::kWaiting: a.wait *= 2; break;
      case Partial::kDelivered: a.wait = base; break;
      case Partial::kEmpty: a.wait = std::chrono::milliseconds(0); break;
    }
    a.sameDirection = false;
  }
  if (a.wait.count() > 0) a.deadline = now + a.wait;
}

void finishAsync(tcpConnection& c, asyncState& a, const std::string* panicText) {
  a.finished = true;
  TrackerState& t = *a.tracker;
  if (panicText) log::Warnln("Recovered from panic:", t.device, *panicText);
  // A panic takes the connection out of the table here, not through a
  // close: its close is reported here too, or the tracked count would keep it.
  const bool closedHere = t.forget(c) && panicText;
  try {
    if (!a.ignored) c.pushFIN(t.policy, Stamp::kLastPacket, FlushScope::kBoth);
    if (c.handler) c.handler->OnClear();
  } catch (const std::exception& e) {
    log::Warnln("Recovered from panic:", t.device, e.what());
  } catch (...) {
    log::Warnln("Recovered from panic:", t.device, "unknown exception");
  }
  c.processingResponse = false;
  a.pktChan.Close();
  c.handler.reset();
  c.dropStreams();
  c.syncStatus.store(kStatusClosed, std::memory_order_release);
  if (closedHere) t.sendEvent(ConnectionState::kCloseDecoder);
  // Last: the end of the run may free the tracker once none are left.
  t.asyncEnded();
}

}  // namespace

void tcpConnection::Run() {
  asyncState& a = *async;
  if (a.finished) return;
  try {
    for (int budget = kStrandBudget;; --budget) {
      if (budget == 0) {
        // More may be waiting: let the other connections have a turn.
        Schedule();
        return;
      }
      std::optional<TcpPacket> item;
      if (a.pktChan.TryRecv(item) != core::RecvStatus::kOk) break;
      if (!item) {
        finishAsync(*this, a, nullptr);
        return;
      }
      asyncPacket(*this, a, *item);
    }
    auto now = Clock::now();
    if (a.wait.count() > 0 && now >= a.deadline) asyncWaitPassed(*this, a, now);
    // At most one timer in flight, unless the deadline moved earlier.
    if (a.timerArmed && now >= a.armedFor) a.timerArmed = false;
    if (a.wait.count() > 0 && (!a.timerArmed || a.deadline < a.armedFor)) {
      a.timerArmed = true;
      a.armedFor = a.deadline;
      ScheduleAt(a.deadline);
    }
  } catch (const std::exception& e) {
    const std::string what = e.what();
    finishAsync(*this, a, &what);
  } catch (...) {
    const std::string what = "unknown exception";
    finishAsync(*this, a, &what);
  }
}


// ---- parallel decoding ----
//
// With decodeWorkers above 1 the capture thread keeps everything about
// connections but their streams and decoders: the table, the usage list,
// opening, closing and the events. Each connection's packets go, in capture
// order, to the decoding thread its key falls to, and so does its close,
// which keeps it alive until then. A thread runs exactly what the capture
// thread would have run for those packets, so the decoders see the same.
//
// Packets travel in batches, their headers and a copy of their payloads in
// one block; a few batches per thread go round between the capture thread
// and the decoding thread, so nothing is allocated per frame and the
// capture thread waits when a decoding thread is that far behind. A batch is
// handed on when full; one that is not is taken by its decoding thread at
// most about a millisecond after its first packet, so a quiet link does not
// hold packets back.

namespace {

constexpr std::size_t kShardItems = 512;
constexpr std::size_t kShardBytes = 512 * 1024;
constexpr std::size_t kShardBatches = 4;
constexpr auto kShardLinger = std::chrono::milliseconds(1);

void setupTiming(TrackerState& s, tcpConnection& c, const TcpPacket& p, bool lastOp);
void pureAck(tcpConnection& c, const TcpPacket& p);

struct ShardItem {
  enum Kind : std::uint8_t { kPacket, kAck, kClose };
  Kind kind = kPacket;
  bool existing = false;  // the connection was tracked before this packet
  bool lastOp = false;    // its lastOpWasARequest before this packet
  tcpConnection* conn = nullptr;
  std::size_t payloadOfs = 0;
  TcpPacket packet;  // its payload is in the batch's block
};

struct ShardBatch {
  ShardBatch() : block(std::make_unique_for_overwrite<std::uint8_t[]>(kShardBytes)), room(kShardBytes) {
    items.reserve(kShardItems);
  }
  // An empty batch takes any packet: one bigger than the block (a snap
  // length above it) gets a block of its size.
  bool Fits(std::size_t payload) const {
    return items.empty() || (items.size() < kShardItems && used + payload <= room);
  }
  // Room for `payload` more bytes; only an empty batch can lack it.
  void Reserve(std::size_t payload) {
    if (used + payload <= room) return;
    block = std::make_unique_for_overwrite<std::uint8_t[]>(payload);
    room = payload;
  }
  void Clear() {
    items.clear();
    closes.clear();
    used = 0;
  }
  std::unique_ptr<std::uint8_t[]> block;
  std::size_t room;
  std::size_t used = 0;
  std::vector<ShardItem> items;
  // The connections closed in this batch, released once it ran.
  std::vector<std::shared_ptr<tcpConnection>> closes;
};

using BatchPtr = std::unique_ptr<ShardBatch>;

}  // namespace

class DecodeShards {
 public:
  // `onPanic` runs on a decoding thread whose decoder threw; that thread
  // then drops what it is given.
  DecodeShards(TrackerState& s, int workers, std::function<void()> onPanic) : s_(s), onPanic_(std::move(onPanic)) {
    for (int i = 0; i < workers; ++i) shards_.push_back(std::make_unique<Shard>());
    try {
      for (std::size_t i = 0; i < shards_.size(); ++i) {
        Shard& sh = *shards_[i];
        for (std::size_t k = 0; k < kShardBatches; ++k) sh.spare.Send(std::make_unique<ShardBatch>());
        sh.worker = core::Task("decode." + std::to_string(i), [this, &sh] { run(sh); });
      }
    } catch (...) {
      // The threads that did start must not outlive what they use.
      Finish();
      throw;
    }
  }
  ~DecodeShards() { Finish(); }
  DecodeShards(const DecodeShards&) = delete;
  DecodeShards& operator=(const DecodeShards&) = delete;

  // Capture thread: hands a packet on (a pure acknowledgement carries no
  // payload and only matters to the set-up timing). `lastOp` is the
  // connection's last direction before this packet, for the timing's log.
  void Packet(tcpConnection& c, const TcpPacket& p, bool existing, bool ack, bool lastOp) {
    const std::size_t n = ack ? 0 : p.Payload.size();
    add(shardOf(c), n, [&](ShardBatch& b) {
      b.Reserve(n);
      ShardItem& it = b.items.emplace_back();
      it.kind = ack ? ShardItem::kAck : ShardItem::kPacket;
      it.existing = existing;
      it.lastOp = lastOp;
      it.conn = &c;
      it.packet = p;
      // Its payload is the batch's copy, which does not outlive the batch.
      it.packet.Saved = false;
      it.payloadOfs = b.used;
      if (n > 0) std::memcpy(b.block.get() + b.used, p.Payload.data(), n);
      b.used += n;
    });
  }

  // Capture thread: the connection is closed after the packets handed on.
  void Close(std::shared_ptr<tcpConnection> c) {
    add(shardOf(*c), 0, [&](ShardBatch& b) {
      ShardItem& it = b.items.emplace_back();
      it.kind = ShardItem::kClose;
      it.conn = c.get();
      b.closes.push_back(std::move(c));
    });
  }

  // Capture thread: hands on what is left, lets every decoding thread run
  // it and waits for them to end. Idempotent.
  void Finish() {
    for (auto& shp : shards_) {
      Shard& sh = *shp;
      if (!sh.worker.Joinable()) continue;
      BatchPtr last;
      {
        core::MutexLock lk(sh.mu);
        last = std::move(sh.open);
      }
      if (last && !last->items.empty()) sh.full.Send(std::move(last));
      sh.full.Close();
      sh.begun.Close();
      sh.worker.Join();
    }
  }

  bool Panicked() const { return panicked_.load(); }
  std::string PanicText() {
    core::MutexLock lk(panicMu_);
    return panicText_;
  }

 private:
  // The capture thread's half and the decoding thread's channels on cache
  // lines of their own: the lock is taken for every packet.
  struct Shard {
    alignas(64) core::Mutex mu;
    BatchPtr open QZ_GUARDED_BY(mu);  // being filled by the capture thread
    alignas(64) core::Channel<BatchPtr> full{kShardBatches};
    core::Channel<BatchPtr> spare{kShardBatches};
    // Told when the open batch gets its first item.
    core::Channel<int> begun{1};
    core::Task worker;
  };

  Shard& shardOf(const tcpConnection& c) {
    // Keys differ mostly in the port and the address's low bits: mixed so
    // that neighbouring clients spread.
    std::uint64_t h = c.key * 0x9E3779B97F4A7C15ull;
    return *shards_[(h >> 32) % shards_.size()];
  }

  // Runs `fill` on the open batch once it has room for `n` payload bytes
  // and one item; a full batch is handed on first and a spare one waited
  // for, without the lock.
  template <class Fill>
  void add(Shard& sh, std::size_t n, Fill&& fill) {
    for (;;) {
      BatchPtr done;
      {
        core::MutexLock lk(sh.mu);
        if (sh.open && sh.open->Fits(n)) {
          fill(*sh.open);
          if (sh.open->items.size() == 1) (void)sh.begun.TrySend(1);
          return;
        }
        done = std::move(sh.open);
      }
      if (done) sh.full.Send(std::move(done));
      auto next = sh.spare.Recv();
      if (!next) throw core::Panic("decoding batches lost");
      core::MutexLock lk(sh.mu);
      // Only this thread installs a batch: the slot is still empty.
      sh.open = std::move(*next);
    }
  }

  // After a batch ran: a batch begun meanwhile may have had its token
  // swallowed by the one that just ran, so it is told again.
  void retell(Shard& sh) {
    bool pending = false;
    {
      core::MutexLock lk(sh.mu);
      pending = sh.open && !sh.open->items.empty();
    }
    if (pending) (void)sh.begun.TrySend(1);
  }

  void run(Shard& sh) {
    for (;;) {
      std::optional<BatchPtr> b;
      std::optional<int> tok;
      const int which = core::Select(core::OnRecv(sh.full, b), core::OnRecv(sh.begun, tok));
      if (which == 0) {
        if (!b) return;
        work(sh, std::move(*b));
        retell(sh);
        continue;
      }
      if (!tok) {
        // The capture thread is done: what it handed on is all there is.
        while (auto rest = sh.full.Recv()) work(sh, std::move(*rest));
        return;
      }
      // A batch was begun: give it a moment to fill, then take it as it is.
      BatchPtr got;
      const auto st = sh.full.RecvUntil(got, std::chrono::steady_clock::now() + kShardLinger);
      if (st == core::RecvStatus::kOk) {
        work(sh, std::move(got));
        retell(sh);
        continue;
      }
      if (st == core::RecvStatus::kClosed) continue;
      BatchPtr taken;
      {
        core::MutexLock lk(sh.mu);
        // Only when nothing older waits, so that packets keep their order.
        if (sh.open && !sh.open->items.empty() && sh.full.Size() == 0) taken = std::move(sh.open);
      }
      if (taken) work(sh, std::move(taken));
    }
  }

  void work(Shard& sh, BatchPtr b) {
    for (ShardItem& it : b->items) {
      if (panicked_.load(std::memory_order_relaxed)) break;
      try {
        one(*b, it);
      } catch (const std::exception& e) {
        panic(e.what());
      } catch (...) {
        panic("unknown exception");
      }
    }
    b->Clear();
    (void)sh.spare.TrySend(std::move(b));
  }

  void one(ShardBatch& b, ShardItem& it) {
    tcpConnection& c = *it.conn;
    switch (it.kind) {
      case ShardItem::kClose:
        s_.close(c);
        return;
      case ShardItem::kAck:
        pureAck(c, it.packet);
        return;
      case ShardItem::kPacket:
        break;
    }
    TcpPacket& p = it.packet;
    p.Payload = std::span<const std::uint8_t>(b.block.get() + it.payloadOfs, p.Payload.size());
    if (it.existing && !c.seenAck.load(std::memory_order_relaxed)) setupTiming(s_, c, p, it.lastOp);
    if (c.syncStatus.load(std::memory_order_acquire) != kStatusSync) return;
    const tcpConnection::PushResult r = c.pushPacket(p, s_.policy);
    if (r.encrypted) s_.markEncrypted(c);
  }

  void panic(const std::string& what) {
    {
      core::MutexLock lk(panicMu_);
      if (!panicText_.empty()) return;
      panicText_ = what;
    }
    panicked_.store(true);
    if (onPanic_) onPanic_();
  }

  TrackerState& s_;
  std::function<void()> onPanic_;
  std::vector<std::unique_ptr<Shard>> shards_;
  std::atomic<bool> panicked_{false};
  core::Mutex panicMu_;
  std::string panicText_ QZ_GUARDED_BY(panicMu_);
};

void TrackerState::closeOwned(std::shared_ptr<tcpConnection> c) {
  if (shards && c->syncStatus.load(std::memory_order_acquire) != kStatusAsync &&
      c->syncStatus.load(std::memory_order_acquire) != kStatusAsyncIgnored) {
    shards->Close(std::move(c));
    return;
  }
  close(*c);
}

// ---- keys ----

std::uint64_t ipv6hash48(const std::uint8_t b[16]) {
  const std::uint64_t v40 = b[0] ^ b[6] ^ b[10];
  const std::uint64_t v32 = b[1] ^ b[7] ^ b[11];
  const std::uint64_t v24 = b[2] ^ b[8] ^ b[12];
  const std::uint64_t v16 = b[3] ^ b[9] ^ b[13];
  const std::uint64_t v8 = static_cast<std::uint8_t>(b[6] + b[7]) ^ b[4] ^ b[14];
  const std::uint64_t v0 = static_cast<std::uint8_t>(b[8] + b[9]) ^ b[5] ^ b[15];
  return v40 << 40 | v32 << 32 | v24 << 24 | v16 << 16 | v8 << 8 | v0;
}

std::uint64_t tcpConnectionKey(const net::IP& ip, std::uint16_t port) {
  const auto& b = ip.As16();
  std::uint64_t v;
  if (ip.Is4()) {
    v = static_cast<std::uint64_t>(b[12]) | static_cast<std::uint64_t>(b[13]) << 8 |
        static_cast<std::uint64_t>(b[14]) << 16 | static_cast<std::uint64_t>(b[15]) << 24;
  } else {
    v = ipv6hash48(b.data());
  }
  return v << 16 | port;
}

namespace {
std::uint64_t packetKey(bool v4, std::uint32_t a0, std::uint32_t a1, std::uint32_t a2, std::uint32_t a3,
                        std::uint16_t port) {
  if (v4) return static_cast<std::uint64_t>(a0) << 16 | port;
  std::uint8_t b[16];
  const std::uint32_t w[4] = {a0, a1, a2, a3};
  for (int i = 0; i < 16; ++i) b[i] = static_cast<std::uint8_t>(w[i / 4] >> (8 * (i % 4)));
  return ipv6hash48(b) << 16 | port;
}
}  // namespace

std::uint64_t srcConnectionKey(const TcpPacket& p) {
  return packetKey(p.IsIPv4, p.SrcAddr0, p.SrcAddr1, p.SrcAddr2, p.SrcAddr3, p.Source);
}
std::uint64_t dstConnectionKey(const TcpPacket& p) {
  return packetKey(p.IsIPv4, p.DstAddr0, p.DstAddr1, p.DstAddr2, p.DstAddr3, p.Dest);
}

// ---- the tracker ----

TcpConnectionSniffer::TcpConnectionSniffer(std::string device, std::vector<net::TCPAddr> binds, TrackerConfig config,
                                           std::unique_ptr<TcpPacketGenerator> source)
    : device_(std::move(device)),
      binds_(std::move(binds)),
      config_(std::move(config)),
      source_(std::move(source)),
      registry_(config_.registry ? config_.registry : std::make_shared<TrackerRegistry>()),
      st_(std::make_shared<TrackerState>(device_, config_)) {
  for (const auto& b : binds_) st_->bindingKeys.push_back(tcpConnectionKey(b.ip, b.port));
}

TcpConnectionSniffer::~TcpConnectionSniffer() {
  registry_->remove(device_, this);
  // Strands that still hold the state must not keep connections alive
  // through it.
  core::MutexLock lk(st_->mu);
  st_->dropTable();
  st_->idleConnByUsage.reset();
}

void TcpConnectionSniffer::Run(int maxConn) {
  TrackerState& s = *st_;
  bool registered = false;
  std::unique_ptr<DecodeShards> shards;
  try {
    if (maxConn <= 0) throw core::Panic("invalid list capacity");
    // Registered before it counts as running, so that a tracker whose
    // statistics answer is one StopAll reaches.
    registry_->add(device_, this);
    registered = true;
    {
      core::MutexLock lk(s.mu);
      if (!s.connections) s.connections = std::make_unique<TrackerState::ConnMap>();
      s.idleConnByUsage = std::make_unique<List>(static_cast<std::uint32_t>(maxConn));
      // Sized for the connection limit up front so that no rehash stalls the
      // capture; a very large limit grows the table as connections come.
      s.connections->Reserve(std::min<std::size_t>(static_cast<std::size_t>(maxConn), kTableReserveMax));
      s.handlerFactory = config_.factory;
      s.running = true;
    }

    if (config_.decodeWorkers > 1 && config_.syncMode == CapSyncMode::kSync) {
      // A decoder that throws ends the run, as it does on this thread.
      shards = std::make_unique<DecodeShards>(s, config_.decodeWorkers, [this] { Stop(); });
      s.shards = shards.get();
    }

    std::exception_ptr loopPanic;
    if (!stopped_.load()) {
      source_->LoopWithCallbackAllocless(0, [this, &loopPanic](TcpPacket& p) {
        // Nothing may unwind through libpcap: stop the loop and rethrow after.
        try {
          return onPacket(p);
        } catch (...) {
          loopPanic = std::current_exception();
          return true;
        }
      });
    }
    if (loopPanic) std::rethrow_exception(loopPanic);
    if (shards && shards->Panicked()) throw core::Panic(shards->PanicText());

    finishConnections();
    // A decoder may have failed on what the loop had handed on.
    if (shards && shards->Panicked()) throw core::Panic(shards->PanicText());
  } catch (const std::exception& e) {
    log::Warnln("TCP sniffer exiting with panic:", device_, e.what());
  } catch (...) {
    log::Warnln("TCP sniffer exiting with panic:", device_, "unknown exception");
  }

  // The decoding threads end before the connections they decode are freed.
  if (shards) {
    shards->Finish();
    s.shards = nullptr;
    shards.reset();
  }
  // Out of the registry first: once StopAll cannot reach this tracker, the
  // source may be closed.
  if (registered) registry_->remove(device_, this);
  {
    core::MutexLock lk(s.mu);
    s.handlerFactory = nullptr;
    s.dropTable();
    s.idleConnByUsage.reset();
    s.running = false;
    source_->Close();
  }
  if (ExitSignal) ExitSignal->Close();
  // When one tracker's capture ends, every tracker stops: the agent exits and
  // its supervisor starts it again.
  registry_->StopAll();
}

void TcpConnectionSniffer::finishConnections() {
  TrackerState& s = *st_;
  std::vector<std::shared_ptr<tcpConnection>> open;
  {
    core::MutexLock lk(s.mu);
    s.handlerFactory = nullptr;
    open.reserve(s.connections->size());
    s.connections->ForEach([&open](std::uint64_t, tcpConnection* c) { open.push_back(c->tableRef); });
  }
  for (const auto& c : open) s.closeOwned(c);
  open.clear();
  // Every close is handed on: the decoding threads run what is left.
  if (s.shards) s.shards->Finish();
  if (!s.waitAsyncDone(std::chrono::steady_clock::now() + kAsyncExitWait)) {
    log::Warnf("[%s] TCP sniffer: exiting with %d async conns still active", device_, s.activeAsync());
  } else {
    log::Debugf("[%s] TCP sniffer: exiting", device_);
  }
}

namespace {

// The set-up latency (client SYN to the server's first data) and the end of
// set-up, for a packet of a tracked connection that has not seen it end;
// run by whichever task decodes the connection, before its packet goes in.
void setupTiming(TrackerState& s, tcpConnection& c, const TcpPacket& p, bool lastOp) {
  const bool hasPayload = !p.Payload.empty();
  const bool syn = (p.Flags & capture::kTcpSyn) != 0;
  const std::int64_t ts = unixNanos(p.Timestamp);
  if (!p.IsRequest) {
    if (c.synTs == 0) {
      c.seenAck = true;
    } else if (hasPayload) {
      if (s.synResponseChan && c.synTs < ts && c.syncStatus.load() == kStatusSync && p.AckSeq == c.nextSequenceNumber) {
        const std::int64_t latency = ts - c.synTs;
        if (latency < std::int64_t{10} * 1000000000) {
          s.synResponseChan->Send(std::chrono::nanoseconds(latency));
        } else if (latency > std::int64_t{600} * 1000000000 && !g_invalidLatencyLogged.exchange(true)) {
          log::Printf(
              "invalid latency %v == packet.ts=%v - conn.synTs=%v ; conn.ackTs=%v now-ackTs=%v packet.IsIPv4=%v "
              "conn.lastOpWasARequest=%v  packet.AckSeq=%v  len(packet.Payload)=%v packet.Flags=%v",
              core::FormatDuration(std::chrono::nanoseconds(latency)), ts, c.synTs, c.ackTs,
              core::FormatDuration(std::chrono::nanoseconds(ts - c.ackTs)), p.IsIPv4, lastOp, p.AckSeq,
              p.Payload.size(), p.Flags);
        }
      }
      c.seenAck = true;
    }
  } else if (c.synTs == 0 || !syn || (p.Flags & capture::kTcpAck) || hasPayload) {
    c.seenAck = true;
  }
}

// A packet with neither payload nor SYN: the client's first pure ACK before
// data is remembered for the set-up timing's log line.
void pureAck(tcpConnection& c, const TcpPacket& p) {
  if (!c.seenAck && p.IsRequest && (p.Flags & capture::kTcpAck) && c.ackTs == 0) c.ackTs = unixNanos(p.Timestamp);
}

}  // namespace

bool TcpConnectionSniffer::onPacket(TcpPacket& p) {
  if (Consumer && Consumer(p)) return true;
  TrackerState& s = *st_;

  const std::uint64_t dst = dstConnectionKey(p);
  p.IsRequest = s.isBinding(dst);
  const std::uint64_t key = p.IsRequest ? srcConnectionKey(p) : dst;
  // With thousands of connections the table slot is usually a cache miss:
  // start loading it so that it overlaps taking the lock. Only this thread
  // inserts, so the slot array cannot move meanwhile.
  s.prefetchSlot(key);
  const bool hasPayload = !p.Payload.empty();
  const bool syn = (p.Flags & capture::kTcpSyn) != 0;

  (p.IsRequest ? registry_->requestBytes_ : registry_->responseBytes_)
      .fetch_add(p.Payload.size() + p.HeaderLen, std::memory_order_relaxed);
  core::MutexLock lk(s.mu);
  auto& conns = *s.connections;
  List& usage = *s.idleConnByUsage;
  tcpConnection* const* found = conns.Find(key);
  tcpConnection* c = found ? *found : nullptr;
  if (c) c->PrefetchHot();
  // A reference of our own only when a strand could drop the connection
  // once the lock is released; in SYNC mode only this thread removes
  // connections, and the table's reference is enough.
  std::shared_ptr<tcpConnection> hold;
  if (c && s.syncMode != CapSyncMode::kSync) hold = c->tableRef;

  // A client SYN on a key still tracked, other than a repeat of the SYN
  // that opened it: the old connection's end was never seen (a dropped FIN,
  // a crashed client, a reused port), and this is a new one.
  if (c && syn && p.IsRequest && !(p.Flags & capture::kTcpAck) && !hasPayload && c->synSeq != p.Seq) {
    usage.Remove(c->usageListNode);
    s.disposeConnection(key, false);
    c = nullptr;
    hold.reset();
  }

  if (p.Flags & (capture::kTcpFin | capture::kTcpRst)) {
    if (c) {
      conns.Take(key);
      hold = std::move(c->tableRef);
      usage.Remove(c->usageListNode);
      lk.Unlock();
      s.closeOwned(std::move(hold));
      s.sendEvent((p.Flags & capture::kTcpFin) ? ConnectionState::kCloseFin : ConnectionState::kCloseRst);
    }
    return false;
  }

  if (c && !hasPayload && !syn) {
    // A client waiting for its answer keeps its connection young.
    if (c->lastOpWasARequest) usage.MoveToBack(c->usageListNode);
    if (!s.shards) {
      pureAck(*c, p);
      return false;
    }
    // The set-up state belongs to the decoding thread: it is told only
    // while the connection is still setting up, and never under the lock
    // (handing on may wait for that thread).
    const bool tell =
        !c->seenAck.load(std::memory_order_relaxed) && c->syncStatus.load(std::memory_order_relaxed) == kStatusSync;
    const bool lastOp = c->lastOpWasARequest;
    lk.Unlock();
    if (tell) s.shards->Packet(*c, p, true, true, lastOp);
    return false;
  }

  const bool existing = c != nullptr;
  const bool lastOp = c && c->lastOpWasARequest;
  if (c) {
    // Only while this thread owns the streams and the decoder; an
    // asynchronous connection's belong to its strand.
    if (!s.shards && c->syncStatus.load(std::memory_order_relaxed) == kStatusSync) c->PrefetchDecoder(p.IsRequest);
    usage.MoveToBack(c->usageListNode);
    if (c->hintedTs != 0) c->hintedTs = 0;
    lk.Unlock();
    if (!s.shards && !c->seenAck) setupTiming(s, *c, p, lastOp);
  } else {
    if (!syn && !(p.IsRequest && hasPayload)) return false;
    if (!s.handlerFactory) return false;
    if (usage.IsFull()) {
      const List::Index front = usage.Front();
      const std::uint64_t oldest = usage.Get(front);
      usage.Remove(front);
      s.disposeConnection(oldest, true);
    }
    hold = std::make_shared<tcpConnection>(key, s.handlerFactory());
    c = hold.get();
    c->tableRef = hold;
    c->counters = &s.counters;
    conns.Insert(key, c);
    c->usageListNode = usage.PushBack(key);
    lk.Unlock();
    if (s.syncMode == CapSyncMode::kAsync) s.setAsyncMode(hold);
    if (syn && !(p.Flags & capture::kTcpAck) && p.IsRequest && !hasPayload) {
      s.sendEvent(ConnectionState::kOpenSyn);
      c->synTs = unixNanos(p.Timestamp);
      c->synSeq = p.Seq;
    } else {
      c->seenAck = true;
      s.sendEvent(ConnectionState::kOpenNoSyn);
    }
  }

  if (hasPayload) {
    // Written only when it changes: its cache line is the decoder's too,
    // which with parallel decoding is on another thread.
    if (c->lastOpWasARequest != p.IsRequest) c->lastOpWasARequest = p.IsRequest;
    (p.IsRequest ? registry_->requestSeen_ : registry_->responseSeen_).store(true, std::memory_order_relaxed);
  }

  switch (c->syncStatus.load(std::memory_order_acquire)) {
    case kStatusSync: {
      if (s.shards) {
        s.shards->Packet(*c, p, existing, false, lastOp);
        break;
      }
      const tcpConnection::PushResult r = c->pushPacket(p, s.policy);
      if (r.encrypted) {
        s.markEncrypted(*c);
      } else if (r.pending && s.syncMode == CapSyncMode::kAuto) {
        s.setAsyncMode(hold);
      }
      break;
    }
    case kStatusAsync:
      // Waits while the queue is full; refused once the strand has ended.
      if (c->async->pktChan.Send(p.Save())) c->Schedule();
      break;
    default:
      break;
  }
  if (c->pktTraceCount > 0) --c->pktTraceCount;
  return false;
}

void TcpConnectionSniffer::Stop() {
  stopped_.store(true);
  source_->BreakLoop();
  // A loop reading the helper's pipe sees the break only when another record
  // arrives, which on a quiet network may be never; ending the helper ends
  // the stream instead (its exit shuts the agent down, as the run's end would).
  if (Helper) Helper->Kill();
}

Result<Stat> TcpConnectionSniffer::GetPacketStats() {
  core::MutexLock lk(st_->mu);
  if (!st_->running) return Error(core::Code::kFailedPrecondition, "EOF");
  auto stats = source_->GetStats();
  if (!stats) return stats;
  stats->ConnTracked = st_->connections ? static_cast<std::uint32_t>(st_->connections->size()) : 0;
  addStreamCounters(*stats, st_->counters);
  return stats;
}

Stat TcpConnectionSniffer::Counters() {
  Stat out = source_->Counters();
  addStreamCounters(out, st_->counters);
  return out;
}

std::size_t TcpConnectionSniffer::ConnectionCount() {
  core::MutexLock lk(st_->mu);
  return st_->connections ? st_->connections->size() : 0;
}

int TcpConnectionSniffer::ActiveAsyncConns() const { return st_->activeAsync(); }

}  // namespace qz::tcp
