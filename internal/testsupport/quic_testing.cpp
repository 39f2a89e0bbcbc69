/*
 * Runs a QUIC endpoint by hand, with a socket that records what is sent in place of a network. A
 * datagram given to the harness enters the core, one turn runs on the caller's thread, and
 * whatever reached the socket by then is handed back. Moving the clock runs the same turn without
 * a datagram and discards the output. A harness exists only once the core listens.
 */
#include "testsupport/quic_testing.h"

#include <cstdlib>
#include <mutex>

#include "quic/internal.h"

namespace vl::quic {

namespace detail {

// A socket that receives nothing and keeps what is sent.
class CaptureSocket : public sys::UdpSocket {
 public:
  CaptureSocket() {
    auto a = sys::Resolve("127.0.0.1:4433", true);
    if (a.ok()) local_ = *a;
  }
  Error Connect(const sys::Addr&) override { return Error(); }
  sys::Addr LocalAddr() const override { return local_; }
  size_t SlotSize() const override { return detail::SlotSize; }
  size_t MaxSlots() const override { return 1; }
  Result<size_t> Recv(sys::RecvSlot*, size_t) override { return size_t{0}; }
  Result<size_t> Send(const sys::Addr&, const uint8_t* buf, size_t total, size_t seg) override {
    std::lock_guard lk(mu_);
    size_t n = 0;
    // Splits a batch into datagrams of seg bytes, the last one perhaps shorter: total 2500 with
    // seg 1200 stores 1200, 1200 and 100 bytes and returns 3. seg must be above zero, or off would
    // never advance.
    for (size_t off = 0; off < total; off += seg, n++) {
      sent_.emplace_back(buf + off, buf + std::min(total, off + seg));
    }
    return n;
  }
  sys::WaitResult Wait(bool, int64_t) override { return {}; }
  void Wake() override {}
  std::vector<std::vector<uint8_t>> Take() {
    std::lock_guard lk(mu_);
    // Moving out leaves sent_ empty, so each datagram is handed over once.
    return std::move(sent_);
  }

 private:
  sys::Addr local_;
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> sent_;
};

struct TestAccess {
  static void Mute(Conn& c) { c.core_->Mute(); }
  static void Turn(Core& core, const uint8_t* data, size_t len, const sys::Addr& from) {
    // A unique_lock, because Flush takes the lock object itself and RunCallbacks is called with
    // mu_ released.
    std::unique_lock lk(core.mu_);
    if (data) core.Feed(data, len, from);
    core.Service(core.Now());
    bool more = false;
    core.Flush(lk, &more);
    core.Reap();
    lk.unlock();
    core.RunCallbacks();
  }
  static void Skew(Core& core, uint64_t ns) {
    std::lock_guard lk(core.mu_);
    // Skews add up: advances of 1 s and 2 s leave 3 s.
    core.skew_ += ns;
  }
  static size_t Conns(Core& core) {
    std::lock_guard lk(core.mu_);
    return core.conns_.size();
  }
  static void DropAll(Core& core) {
    {
      std::lock_guard lk(core.mu_);
      for (auto& c : core.conns_) {
        // All connections are ended and marked before the one Reap, under a single hold of mu_.
        core.EndLocked(*c, LocalClose("dropped"), PeerClose::Skip);
        c->phase = Phase::Dead;
      }
      core.Reap();
    }
    core.RunCallbacks();
  }
  // The cast is unchecked; it holds for cores built by ServerHarness::Open, which installs a
  // CaptureSocket.
  static CaptureSocket& Sock(Core& core) { return static_cast<CaptureSocket&>(*core.sock_); }
};

}  // namespace detail

using detail::TestAccess;

void VanishForTesting(Conn& c) { TestAccess::Mute(c); }

ServerHarness::ServerHarness(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
ServerHarness::~ServerHarness() = default;

Result<std::unique_ptr<ServerHarness>> ServerHarness::Open(const TlsConfig& tls,
                                                           const Options& opts) {
  auto core = std::make_shared<detail::Core>(opts, std::make_unique<detail::CaptureSocket>());
  if (Error e = core->Listen(tls)) return e;
  return std::unique_ptr<ServerHarness>(new ServerHarness(std::move(core)));
}

std::vector<std::vector<uint8_t>> ServerHarness::Feed(std::span<const uint8_t> datagram,
                                                      std::string_view from) {
  auto addr = sys::Resolve(from, false);
  if (!addr.ok()) std::abort();  // a test's own typo
  TestAccess::Turn(*core_, datagram.data(), datagram.size(), *addr);
  return TestAccess::Sock(*core_).Take();
}

void ServerHarness::Advance(Duration d) {
  TestAccess::Skew(*core_, detail::ToNs(d));
  // The address is only a filler: with null data, Turn never reads it.
  TestAccess::Turn(*core_, nullptr, 0, sys::Addr{});
  (void)TestAccess::Sock(*core_).Take();
}

size_t ServerHarness::Connections() { return TestAccess::Conns(*core_); }
void ServerHarness::DropAll() { TestAccess::DropAll(*core_); }

}  // namespace vl::quic
