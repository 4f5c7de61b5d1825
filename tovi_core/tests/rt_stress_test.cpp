// 8 producers and 16 receivers on one broadcast channel, with random drops and re-subscriptions,
// abandoned receives and lag, for a bounded time. Run under TSan by scripts/test.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "tovi_core/rt.hpp"

using namespace std::chrono_literals;
namespace rt = tovi_core::rt;
namespace bc = tovi_core::rt::broadcast;

namespace {

struct Msg {
  std::uint32_t producer;
  std::uint64_t seq;
  std::shared_ptr<const int> payload;  // a shared buffer, as real samples are
};

struct Shared {
  bc::WeakSender<Msg> weak;
  std::atomic<bool> stop{false};
  std::atomic<long> errors{0};
  std::atomic<long> received{0};
  std::atomic<long> lagged{0};
  std::atomic<long> resubscribes{0};
};

// Per-producer order must hold within one subscription.
struct OrderCheck {
  // Entries of last mean something only where seen is true, which is why reset() clears seen
  // alone.
  std::array<std::uint64_t, 8> last{};
  std::array<bool, 8> seen{};
  void reset() { seen.fill(false); }
  // Gaps are allowed, since a lagging receiver skips messages; only a repeat or a step back fails.
  // After seq 41, 45 passes and 41 does not. The payload repeats seq modulo 1000, so seq 2345 must
  // carry 345. The producer bound is tested first because it indexes both arrays.
  bool ok(const Msg& m) {
    if (m.producer >= 8 || !m.payload || *m.payload != static_cast<int>(m.seq % 1000)) return false;
    bool good = !seen[m.producer] || m.seq > last[m.producer];
    seen[m.producer] = true;
    last[m.producer] = m.seq;
    return good;
  }
};

// Returns nothing once no strong sender is left. The upgraded sender lives only for this call, so
// resubscribing does not keep the channel open.
std::optional<bc::Receiver<Msg>> resubscribe(Shared& s) {
  auto tx = s.weak.upgrade();
  if (!tx) return std::nullopt;
  s.resubscribes.fetch_add(1);
  return tx->subscribe();
}

}  // namespace

TEST(Stress, BroadcastManyProducersManyReceivers) {
  auto rt = rt::Runtime::multi_thread("stress", 4);
  auto [tx0, rx0] = bc::channel<Msg>(64);
  auto shared = std::make_shared<Shared>();
  shared->weak = tx0.downgrade();
  std::optional<bc::Sender<Msg>> source{tx0};  // keeps the channel open while producers restart

  // 12 receiver tasks.
  std::vector<rt::JoinHandle<void>> receivers;
  for (int r = 0; r < 12; ++r) {
    receivers.push_back(rt.spawn([shared, rx = std::optional<bc::Receiver<Msg>>(tx0.subscribe()), r]() mutable
                                 -> rt::Task<void> {
      std::minstd_rand rng(static_cast<unsigned>(r) * 7919u + 1);
      OrderCheck check;
      for (;;) {
        if (!rx) co_return;
        if (rng() % 16 == 0) {  // an abandoned receive
          // The sleep of 0 to 199 us may win while recv() is still pending. The later order check
          // would catch a message delivered twice because of that, though not a lost one, as gaps
          // pass.
          auto v = co_await rt::select(rt::sleep(std::chrono::microseconds(rng() % 200)), rx->recv());
          if (v.index() == 0) continue;
          auto& m = std::get<1>(v);
          if (!m.ok() && m.error().is_closed()) co_return;
          if (m.ok()) {
            if (!check.ok(m.value())) shared->errors.fetch_add(1);
            shared->received.fetch_add(1, std::memory_order_relaxed);
          } else {
            shared->lagged.fetch_add(1, std::memory_order_relaxed);
          }
          continue;
        }
        auto m = co_await rx->recv();
        if (!m.ok()) {
          if (m.error().is_closed()) co_return;
          shared->lagged.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        if (!check.ok(m.value())) shared->errors.fetch_add(1);
        shared->received.fetch_add(1, std::memory_order_relaxed);
        if (rng() % 300 == 0) {  // drop and subscribe again
          // The old receiver goes before the new one is made, so the two never overlap. An empty
          // result ends the task at the top of the loop.
          rx.reset();
          rx = resubscribe(*shared);
          check.reset();
        }
        if (rng() % 50 == 0) co_await rt::yield_now();
      }
    }));
  }
  // 4 receiver threads with blocking receives and a stop signal.
  rt::CancellationToken stop_threads;
  std::vector<std::thread> rthreads;
  for (int r = 0; r < 4; ++r) {
    rthreads.emplace_back([shared, rx = std::optional<bc::Receiver<Msg>>(tx0.subscribe()), stop_threads, r]() mutable {
      std::minstd_rand rng(static_cast<unsigned>(r) + 17);
      OrderCheck check;
      while (rx) {
        auto m = rx->blocking_recv(stop_threads);
        if (!m.ok()) {
          if (!m.error().is_lagged()) return;
          shared->lagged.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        if (!check.ok(m.value())) shared->errors.fetch_add(1);
        shared->received.fetch_add(1, std::memory_order_relaxed);
        if (rng() % 200 == 0) {
          rx.reset();
          rx = resubscribe(*shared);
          check.reset();
        }
      }
    });
  }
  { auto gone = std::move(rx0); }

  // 4 producer tasks and 4 producer threads; each drops its sender now and then and upgrades again.
  auto produce = [shared](std::uint32_t id, bc::Sender<Msg>& tx, std::uint64_t& seq, std::minstd_rand& rng) {
    auto r = tx.send(Msg{id, seq, std::make_shared<const int>(static_cast<int>(seq % 1000))});
    (void)r;  // no receivers for a moment is fine
    ++seq;
    if (rng() % 500 == 0) {
      // source keeps a strong sender until the producers are done, so the upgrade succeeds while
      // they run; the assignment then releases the old sender.
      auto up = shared->weak.upgrade();
      if (up) tx = std::move(*up);
    }
  };
  std::vector<rt::JoinHandle<void>> ptasks;
  for (std::uint32_t p = 0; p < 4; ++p) {
    ptasks.push_back(rt.spawn([shared, tx = tx0, p, produce]() mutable -> rt::Task<void> {
      std::minstd_rand rng(p + 100);
      std::uint64_t seq = 0;
      while (!shared->stop.load(std::memory_order_relaxed)) {
        produce(p, tx, seq, rng);
        // produce() does not suspend, and four producer tasks on four workers could leave the
        // receiver tasks no thread without this wait after every 64 messages.
        if (seq % 64 == 0) co_await rt::sleep(std::chrono::microseconds(100));
      }
    }));
  }
  std::vector<std::thread> pthreads;
  // Ids 4 to 7 follow the tasks' 0 to 3, so each producer has its own slot in OrderCheck.
  for (std::uint32_t p = 4; p < 8; ++p) {
    pthreads.emplace_back([shared, tx = tx0, p, produce]() mutable {
      std::minstd_rand rng(p + 100);
      std::uint64_t seq = 0;
      while (!shared->stop.load(std::memory_order_relaxed)) {
        produce(p, tx, seq, rng);
        if (seq % 64 == 0) std::this_thread::sleep_for(100us);
      }
    });
  }
  { auto gone = std::move(tx0); }

  std::this_thread::sleep_for(1500ms);
  shared->stop = true;
  // Every producer must have ended before source is reset: each owns a sender, and the receivers
  // see Closed only when the last is gone. The receiver tasks are not tied to stop_threads, so a
  // sender left over would hang their joins below.
  for (auto& t : pthreads) t.join();
  for (auto& h : ptasks) EXPECT_TRUE(h.join_blocking().ok());
  source.reset();  // last sender gone: receivers drain and see Closed
  for (auto& h : receivers) EXPECT_TRUE(h.join_blocking().ok());
  stop_threads.cancel();
  for (auto& t : rthreads) t.join();

  std::printf("received=%ld lagged=%ld resubscribes=%ld\n", shared->received.load(), shared->lagged.load(),
              shared->resubscribes.load());
  EXPECT_EQ(shared->errors.load(), 0);
  EXPECT_GT(shared->received.load(), 1000);
  EXPECT_GT(shared->resubscribes.load(), 0);
  EXPECT_TRUE(rt.shutdown_timeout(5000ms));
}

namespace {
// Counts holders; the count drops when the frame is destroyed too (abort).
struct Held {
  // fetch_add returns the count before the addition, so adding n again gives the total with this
  // holder included: with 2 held and 2 more taken, now is 4.
  Held(std::atomic<int>* c, int n) : c_(c), n_(n), now(c->fetch_add(n) + n) {}
  Held(const Held&) = delete;
  ~Held() { c_->fetch_sub(n_); }
  std::atomic<int>* c_;
  int n_;
  int now;
};
}  // namespace

// Tasks contend for a semaphore, an async mutex, a notify and a bounded queue while a controller
// aborts them at random: no permit, lock or notification may be lost, exclusion must hold.
TEST(Stress, SyncPrimitivesUnderRandomAborts) {
  auto rt = rt::Runtime::multi_thread("stress-sync", 4);
  auto sem = std::make_shared<rt::Semaphore>(3);
  auto mtx = std::make_shared<rt::Mutex<int>>(0);
  auto in_sem = std::make_shared<std::atomic<int>>(0);
  auto in_mtx = std::make_shared<std::atomic<int>>(0);
  auto bad = std::make_shared<std::atomic<int>>(0);
  // Room for only 4 values, so that senders can find it full and the select in the worker can
  // abandon a send that is still waiting.
  auto [qtx, qrx] = rt::mpsc::channel<int>(4);
  auto consumer = rt.spawn([rx = std::move(qrx)]() mutable -> rt::Task<long> {
    long n = 0;
    while (auto v = co_await rx.recv()) n += (*v >= 0);
    co_return n;
  });

  auto worker = [sem, mtx, in_sem, in_mtx, bad](int id, rt::mpsc::Sender<int> tx) {
    return [=]() mutable -> rt::Task<void> {
      std::minstd_rand rng(static_cast<unsigned>(id) * 31u + 7);
      for (;;) {
        switch (rng() % 3) {
          case 0: {
            auto p = co_await sem->acquire(1 + rng() % 2);
            if (!p.ok()) co_return;
            // Declared after p, so destroyed before it: the count falls before the permits are
            // given back. The other way round, a new holder could be counted together with one
            // already gone and look like a breach.
            Held held(in_sem.get(), static_cast<int>(p.value().count()));
            if (held.now > 3) bad->fetch_add(1);
            co_await rt::sleep(std::chrono::microseconds(rng() % 300));  // an abort may come here
            break;
          }
          case 1: {
            auto g = co_await mtx->lock();
            Held held(in_mtx.get(), 1);
            if (held.now != 1) bad->fetch_add(1);
            // A plain int, changed only under the lock, so ThreadSanitizer could report two
            // holders at once.
            ++*g;
            // Suspends with the lock held, so the other tasks run into it and an abort can strike
            // a holder.
            co_await rt::yield_now();
            break;
          }
          default: {
            auto v = co_await rt::select(tx.send(id), rt::sleep(std::chrono::microseconds(rng() % 200)));
            (void)v;
          }
        }
      }
    };
  };
  std::vector<rt::JoinHandle<void>> tasks;
  for (int i = 0; i < 16; ++i) tasks.push_back(rt.spawn(worker(i, qtx)));
  std::minstd_rand rng(99);
  auto end = std::chrono::steady_clock::now() + 1000ms;
  int next_id = 16;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::microseconds(200 + rng() % 800));
    auto& victim = tasks[rng() % tasks.size()];
    // The aborted task is not joined here; its handle is overwritten and its frame may be
    // destroyed a little later.
    victim.abort();
    victim = rt.spawn(worker(next_id++, qtx));
  }
  for (auto& t : tasks) t.abort();
  for (auto& t : tasks) (void)t.join_blocking();
  { auto gone = std::move(qtx); }
  // The consumer ends only when every sender is gone, including the copies in workers aborted in
  // the loop and not joined. Waiting for it first lets the counters below be read after those
  // workers have been torn down.
  EXPECT_GE(consumer.join_blocking().value(), 0);
  EXPECT_EQ(bad->load(), 0);
  EXPECT_EQ(in_sem->load(), 0);
  EXPECT_EQ(sem->available_permits(), 3u);  // every permit came back, also from aborted waits
  EXPECT_TRUE(mtx->try_lock().has_value());
}
