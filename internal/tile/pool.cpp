#include "tile/pool.h"

#include "base/sys.h"

#include <algorithm>
#include <system_error>

namespace vl::tile {

pool& pool::get() {
  static pool p;
  return p;
}

pool::pool() {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  queue_.reserve(64);
  for (unsigned i = 1; i < cores; i++) {
    try {
      threads_.emplace_back([this] { loop(); });
    } catch (const std::system_error&) {
      break;  // fewer workers; the callers still do all the work themselves
    }
  }
}

pool::~pool() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  work_.notify_all();
  for (auto& t : threads_) t.join();
}

void pool::run(poolJob& j) {
  {
    std::lock_guard lk(mu_);
    queue_.push_back(&j);
  }
  work_.notify_all();
  j.work(0);
  std::unique_lock lk(mu_);
  drop(&j);
  done_.wait(lk, [&] { return j.helpers_ == 0; });
}

void pool::drop(poolJob* j) {
  auto it = std::find(queue_.begin(), queue_.end(), j);
  if (it != queue_.end()) queue_.erase(it);
}

void pool::loop() {
  // Tiles wait; input, receipts, acks and the transport do not. The thread that
  // calls run keeps its own priority for its share. A thread left at normal
  // priority only codes with less regard for the others.
  (void)sys::LowerThreadPriority();
  std::unique_lock lk(mu_);
  for (;;) {
    poolJob* j = nullptr;
    int slot = 0;
    for (poolJob* q : queue_) {
      if (q->join(slot)) {
        j = q;
        break;
      }
    }
    if (!j) {
      if (stop_) return;
      work_.wait(lk);
      continue;
    }
    j->helpers_++;
    lk.unlock();
    j->work(slot);
    lk.lock();
    // Nothing of j is left to claim now; once the count drops the caller may return
    // and j is gone.
    drop(j);
    if (--j->helpers_ == 0) done_.notify_all();
  }
}

}  // namespace vl::tile
