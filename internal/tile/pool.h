// The worker threads that every tile operation of the process shares, so encoding
// and decoding never keep more threads than there are cores.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace vl::tile {

// One call's work as the pool sees it. Threads claim pieces of it themselves (an
// atomic counter, typically) until none is left.
class poolJob {
 public:
  virtual ~poolJob() = default;
  // Runs under the pool's lock: whether one more thread may help now, and if so
  // the slot it works in (the caller has slot 0; helpers get 1, 2, ...).
  virtual bool join(int& slot) = 0;
  // Works until nothing is left to claim.
  virtual void work(int slot) = 0;

 private:
  friend class pool;
  int helpers_ = 0;  // guarded by the pool's lock
};

// The thread that calls run works on its own job too, so (cores - 1) workers keep
// every core busy, and several calls at once share the workers without waiting for
// each other's jobs.
class pool {
 public:
  static pool& get();
  int workers() const { return static_cast<int>(threads_.size()); }
  // Runs j on the calling thread (slot 0) and on whichever workers join, and
  // returns once every thread that joined has left it.
  void run(poolJob& j);
  ~pool();

 private:
  pool();
  void drop(poolJob* j);
  void loop();

  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::vector<poolJob*> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace vl::tile
