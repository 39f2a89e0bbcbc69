// Its own thread: a simulated network link for the transport's tests and
// benchmarks. A UDP relay on loopback stands between a listener and the
// endpoints that dial the relay's address; each direction carries a limited
// number of bytes per second behind a queue, drops, delays with jitter, reorders
// and duplicates datagrams, from a seed of its own, so a run can be repeated. Header-only, so that only the programs that include it carry it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "quic/udp.h"

namespace vl::quic {

// What one direction of the link does to each datagram.
struct Impairment {
  double loss = 0;          // chance a datagram is dropped
  Duration delay{};         // fixed one-way delay
  // Each datagram's delay varies evenly within ± this, but datagrams keep their
  // order, as they do in a router's queue (reordering is its own impairment).
  Duration jitter{};
  double reorder = 0;       // chance a datagram is held back by reorder_gap
  Duration reorder_gap = std::chrono::milliseconds(1);
  double duplicate = 0;     // chance a datagram arrives twice
  // Bytes per second the link carries; 0: no limit. Datagrams wait their turn in
  // a queue; one that would fill it beyond queue_bytes is dropped (0: no limit).
  int64_t rate = 0;
  size_t queue_bytes = 0;
  uint64_t seed = 1;
};

// The part of a link that carries a limited number of bytes per second: datagrams
// go onto the wire one after the other, each once the one before it has gone,
// and wait for that in a queue of limited size. Only arithmetic on the times it
// is given, so that tests can drive it on any clock.
class RateLimit {
 public:
  RateLimit(int64_t bytes_per_second, size_t queue_bytes)
      : rate_(bytes_per_second), queue_(queue_bytes) {}

  // When a datagram of n bytes that arrives at now has gone onto the wire, or none
  // when the queue has no room for it and it is dropped.
  std::optional<TimePoint> Admit(TimePoint now, size_t n) {
    const TimePoint start = std::max(now, free_);
    if (queue_ > 0) {
      // What is still to go out before it, the one on the wire included.
      const auto waiting = static_cast<size_t>((start - now).count() * rate_ / 1000000000);
      if (waiting + n > queue_) return std::nullopt;
    }
    free_ = start + Duration(static_cast<int64_t>(n) * 1000000000 / rate_);
    return free_;
  }

 private:
  int64_t rate_;
  size_t queue_;
  TimePoint free_{};  // when everything admitted so far has gone
};

class SimLink {
 public:
  // Forwards datagrams between target ("host:port", the listener) and whoever
  // sends to the link's own address. to_target and to_dialer act on each direction.
  static Result<std::unique_ptr<SimLink>> Open(std::string_view target, Impairment to_target,
                                               Impairment to_dialer) {
    auto dest = sys::Resolve(target, false);
    if (!dest.ok()) return dest.error();
    auto local = sys::Resolve(dest->IsV6() ? "[::1]:0" : "127.0.0.1:0", true);
    if (!local.ok()) return local.error();
    auto sock = sys::UdpSocket::Open(*local, sys::SocketOptions{});
    if (!sock.ok()) return sock.error();
    std::unique_ptr<SimLink> link(new SimLink(std::move(*sock), *dest, to_target, to_dialer));
    link->thread_ = std::thread([l = link.get()] { l->Run(); });
    return link;
  }

  ~SimLink() {
    stop_ = true;
    sock_->Wake();
    thread_.join();
  }

  // Dial this address to go through the link.
  std::string Addr() const { return sys::FormatAddr(sock_->LocalAddr()); }

  // From now on every datagram is dropped both ways, or none for false: the
  // other side as if it had vanished from the network.
  void Cut(bool cut) { cut_ = cut; }

  uint64_t Forwarded() const { return forwarded_; }
  uint64_t Dropped() const { return dropped_; }

 private:
  struct Dir {
    Impairment imp;
    std::mt19937_64 rng;
    Clock::time_point last{};  // when the latest datagram in order is due
    std::optional<RateLimit> limit;
    explicit Dir(const Impairment& i) : imp(i), rng(i.seed) {
      if (i.rate > 0) limit.emplace(i.rate, i.queue_bytes);
    }
    double Uniform() { return std::uniform_real_distribution<double>(0, 1)(rng); }
  };
  struct Datagram {
    Clock::time_point at;
    uint64_t seq;
    bool to_target;
    std::vector<uint8_t> data;
    bool operator>(const Datagram& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };

  SimLink(std::unique_ptr<sys::UdpSocket> sock, sys::Addr target, Impairment to_target,
          Impairment to_dialer)
      : sock_(std::move(sock)), target_(target), up_(to_target), down_(to_dialer) {}

  void Admit(const uint8_t* p, size_t n, bool to_target, Clock::time_point now) {
    Dir& d = to_target ? up_ : down_;
    if (cut_ || d.Uniform() < d.imp.loss) {
      dropped_++;
      return;
    }
    // The wire first: delay, jitter and the rest count from the moment it is left.
    if (d.limit) {
      std::optional<TimePoint> gone = d.limit->Admit(now, n);
      if (!gone) {
        dropped_++;
        return;
      }
      now = *gone;
    }
    int copies = d.Uniform() < d.imp.duplicate ? 2 : 1;
    for (int i = 0; i < copies; i++) {
      Duration delay = d.imp.delay;
      if (d.imp.jitter.count() > 0) {
        double f = d.Uniform() * 2 - 1;
        delay += std::chrono::duration_cast<Duration>(d.imp.jitter * f);
      }
      Clock::time_point at = std::max(now + std::max(delay, Duration{}), d.last);
      if (d.Uniform() < d.imp.reorder) {
        at += d.imp.reorder_gap;  // overtaken by those behind it
      } else {
        d.last = at;
      }
      queue_.push(Datagram{at, seq_++, to_target, std::vector<uint8_t>(p, p + n)});
    }
  }

  void Deliver(Clock::time_point now) {
    while (!queue_.empty() && queue_.top().at <= now) {
      const Datagram& g = queue_.top();
      if (g.to_target || have_dialer_) {
        const sys::Addr& to = g.to_target ? target_ : dialer_;
        // A full system buffer drops the datagram, as a congested router would.
        (void)sock_->Send(to, g.data.data(), g.data.size(), g.data.size());
        forwarded_++;
      }
      queue_.pop();
    }
  }

  void Run() {
    size_t slot = sock_->SlotSize();
    size_t nslots = std::min<size_t>(32, sock_->MaxSlots());
    std::vector<uint8_t> buf(slot * nslots);
    std::vector<sys::RecvSlot> slots(nslots);
    for (size_t i = 0; i < nslots; i++) {
      slots[i].buf = buf.data() + i * slot;
      slots[i].cap = slot;
    }
    while (!stop_) {
      Clock::time_point now = Clock::now();
      Deliver(now);
      int64_t timeout = -1;
      if (!queue_.empty()) {
        timeout = std::max<int64_t>(0, (queue_.top().at - now).count());
      }
      sys::WaitResult w = sock_->Wait(false, timeout);
      if (!w.readable && !w.failed) continue;
      auto r = sock_->Recv(slots.data(), nslots);
      if (!r.ok()) continue;
      now = Clock::now();
      for (size_t i = 0; i < *r; i++) {
        const sys::RecvSlot& s = slots[i];
        bool to_target = !(s.from == target_);
        if (to_target) {
          dialer_ = s.from;
          have_dialer_ = true;
        }
        size_t step = s.seg ? s.seg : s.len;
        for (size_t off = 0; off < s.len; off += step) {
          Admit(s.buf + off, std::min(step, s.len - off), to_target, now);
        }
      }
    }
  }

  std::unique_ptr<sys::UdpSocket> sock_;
  sys::Addr target_;
  sys::Addr dialer_;
  bool have_dialer_ = false;
  Dir up_, down_;
  std::priority_queue<Datagram, std::vector<Datagram>, std::greater<Datagram>> queue_;
  uint64_t seq_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> cut_{false};
  std::atomic<uint64_t> forwarded_{0}, dropped_{0};
  std::thread thread_;
};

}  // namespace vl::quic
