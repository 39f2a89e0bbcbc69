// The UDP platform layer on its own, over loopback: the same cases on every
// system, so that the Windows socket is held to what the Linux one does.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "quic/udp.h"

namespace vl::quic::sys {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<UdpSocket> OpenAt(const char* where, bool plain = false) {
  auto a = Resolve(where, true);
  EXPECT_TRUE(a.ok()) << a.error().message();
  SocketOptions o;
  o.plain = plain;
  auto s = UdpSocket::Open(*a, o);
  EXPECT_TRUE(s.ok()) << s.error().message();
  return std::move(*s);
}

// The address to reach s at over IPv4 loopback.
Addr LoopbackOf(const UdpSocket& s) {
  std::string local = FormatAddr(s.LocalAddr());
  auto a = Resolve("127.0.0.1" + local.substr(local.rfind(':')), false);
  EXPECT_TRUE(a.ok());
  return *a;
}

struct Datagram {
  std::vector<uint8_t> data;
  Addr from;
};

// Reads datagrams (split where the system coalesced them) until want have come or
// two seconds pass.
std::vector<Datagram> Receive(UdpSocket& s, size_t want) {
  std::vector<std::vector<uint8_t>> bufs(s.MaxSlots(), std::vector<uint8_t>(s.SlotSize()));
  std::vector<RecvSlot> slots(s.MaxSlots());
  std::vector<Datagram> got;
  auto until = std::chrono::steady_clock::now() + 2s;
  while (got.size() < want && std::chrono::steady_clock::now() < until) {
    s.Wait(false, 50'000'000);
    for (size_t i = 0; i < slots.size(); i++) slots[i] = {bufs[i].data(), bufs[i].size()};
    auto n = s.Recv(slots.data(), slots.size());
    EXPECT_TRUE(n.ok()) << n.error().message();
    if (!n.ok()) break;
    for (size_t i = 0; i < *n; i++) {
      size_t step = slots[i].seg ? slots[i].seg : slots[i].len;
      for (size_t off = 0; off < slots[i].len; off += step) {
        size_t len = std::min(step, slots[i].len - off);
        got.push_back({{slots[i].buf + off, slots[i].buf + off + len}, slots[i].from});
      }
    }
  }
  return got;
}

TEST(UdpSocket, DualStackSocketAnswersAnIPv4Peer) {
  auto host = OpenAt("[::]:0");
  auto peer = OpenAt("127.0.0.1:0");
  const uint8_t hello[] = {'h', 'i'};
  ASSERT_EQ(*peer->Send(LoopbackOf(*host), hello, sizeof hello, sizeof hello), 1u);
  auto in = Receive(*host, 1);
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].data, std::vector<uint8_t>(hello, hello + 2));
  EXPECT_EQ(FormatAddr(in[0].from), FormatAddr(peer->LocalAddr()));

  // The reply goes back to the address as the dual-stack socket reported it.
  const uint8_t back[] = {'y', 'o', '!'};
  ASSERT_EQ(*host->Send(in[0].from, back, sizeof back, sizeof back), 1u);
  auto out = Receive(*peer, 1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data, std::vector<uint8_t>(back, back + 3));
  EXPECT_EQ(FormatAddr(out[0].from), FormatAddr(LoopbackOf(*host)));
}

// Both the batched path (segmentation and coalescing where the system has them) and
// the plain one carry a burst intact: every datagram, in order, the last one short.
class UdpBurst : public ::testing::TestWithParam<bool> {};

TEST_P(UdpBurst, EveryDatagramArrivesWhole) {
  auto rx = OpenAt("127.0.0.1:0", GetParam());
  auto tx = OpenAt("127.0.0.1:0", GetParam());
  constexpr size_t seg = 1200, count = 40;
  std::vector<uint8_t> burst(seg * (count - 1) + 700);
  for (size_t i = 0; i < burst.size(); i++) burst[i] = static_cast<uint8_t>(i / seg * 7 + i);
  auto sent = tx->Send(LoopbackOf(*rx), burst.data(), burst.size(), seg);
  ASSERT_TRUE(sent.ok());
  ASSERT_EQ(*sent, count);
  auto in = Receive(*rx, count);
  ASSERT_EQ(in.size(), count);
  for (size_t i = 0; i < count; i++) {
    size_t len = i + 1 < count ? seg : 700;
    ASSERT_EQ(in[i].data.size(), len) << "datagram " << i;
    EXPECT_EQ(std::memcmp(in[i].data.data(), burst.data() + i * seg, len), 0) << "datagram " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Io, UdpBurst, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Plain" : "Batched"; });

TEST(UdpSocket, ClosedPortIsRefusedOnlyOnAConnectedSocket) {
  Addr gone;
  {
    auto s = OpenAt("127.0.0.1:0");
    gone = LoopbackOf(*s);
  }
  const uint8_t ping[] = {1, 2, 3};

  // A listener hears nothing of one peer's closed port: its reads carry on.
  auto open = OpenAt("127.0.0.1:0");
  ASSERT_TRUE(open->Send(gone, ping, sizeof ping, sizeof ping).ok());
  open->Wait(false, 100'000'000);
  RecvSlot slot;
  uint8_t buf[2048];
  slot.buf = buf;
  slot.cap = sizeof buf;
  auto n = open->Recv(&slot, 1);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 0u);

  // A dialling socket learns at once that nobody is there.
  auto dial = OpenAt("127.0.0.1:0");
  ASSERT_FALSE(dial->Connect(gone));
  Error refused;
  auto until = std::chrono::steady_clock::now() + 2s;
  while (!refused && std::chrono::steady_clock::now() < until) {
    auto s = dial->Send(gone, ping, sizeof ping, sizeof ping);
    if (!s.ok()) {
      refused = s.error();
      break;
    }
    dial->Wait(false, 50'000'000);
    auto r = dial->Recv(&slot, 1);
    if (!r.ok()) refused = r.error();
  }
  EXPECT_TRUE(Is(refused, ErrRefused)) << refused.message();
}

TEST(UdpSocket, WakeEndsAWaitAndATimeoutEndsItToo) {
  auto s = OpenAt("127.0.0.1:0");
  std::thread waker([&] {
    std::this_thread::sleep_for(20ms);
    s->Wake();
  });
  WaitResult w = s->Wait(false, -1);  // would never return without the wake-up
  waker.join();
  EXPECT_FALSE(w.readable);

  // The wake-up was used up: the next wait runs to its timeout.
  auto start = std::chrono::steady_clock::now();
  w = s->Wait(false, 30'000'000);
  EXPECT_FALSE(w.readable);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 25ms);

  // A wake-up before the wait ends that wait at once.
  s->Wake();
  start = std::chrono::steady_clock::now();
  s->Wait(false, 5'000'000'000);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
}  // namespace vl::quic::sys
