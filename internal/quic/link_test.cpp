// The transport through a simulated link: loss, delay with jitter, reordering and
// duplication, each way; a peer gone silent; flow-control credit of bytes nobody
// will read.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "quic/quic.h"
#include "quic/simlink.h"
#include "testsupport/identity.h"
#include "testsupport/pattern.h"

namespace vl::quic {
namespace {

using namespace std::chrono_literals;
using testsupport::Pattern;

const std::string& Identity() {
  static const std::string pem = testsupport::IdentityPEM();
  return pem;
}

TlsConfig Tls() { return TlsConfig{Identity(), {"vorla/1"}, nullptr}; }

Options LinkOptions() {
  Options o;
  o.idle_timeout = 10s;
  o.keep_alive = 1s;
  o.handshake_timeout = 10s;
  return o;
}

// A listener, a link in front of it, and a connection dialled through the link.
struct LinkedPair {
  std::shared_ptr<Listener> ln;
  std::unique_ptr<SimLink> link;
  std::shared_ptr<Conn> host, viewer;

  LinkedPair(Impairment to_host, Impairment to_viewer, Options opts = LinkOptions()) {
    auto l = Listen("127.0.0.1:0", Tls(), opts);
    if (!l.ok()) ADD_FAILURE() << l.error().message();
    ln = *l;
    auto s = SimLink::Open(ln->Addr(), to_host, to_viewer);
    if (!s.ok()) ADD_FAILURE() << s.error().message();
    link = std::move(*s);
    auto [ctx, cancel] = WithTimeout(Context(), 20s);
    auto v = Dial(ctx, link->Addr(), Tls(), opts);
    if (!v.ok()) ADD_FAILURE() << v.error().message();
    auto h = ln->Accept(ctx);
    if (!h.ok()) ADD_FAILURE() << h.error().message();
    cancel();
    if (v.ok()) viewer = *v;
    if (h.ok()) host = *h;
  }
  bool ok() const { return host && viewer; }
};

// The test's threads, joined on every way out. Leaving early (a failed assertion)
// first ends the connection, so that no thread is left waiting on it.
class Threads {
 public:
  explicit Threads(LinkedPair& p) : p_(p) {}
  ~Threads() {
    if (!joined_) {
      if (p_.viewer) p_.viewer->CloseWithError(1, "test failed");
      if (p_.host) p_.host->CloseWithError(1, "test failed");
    }
    Join();
  }
  template <typename F>
  void Run(F f) {
    threads_.emplace_back(std::move(f));
  }
  void Join() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    joined_ = true;
  }

 private:
  LinkedPair& p_;
  std::vector<std::thread> threads_;
  bool joined_ = false;
};

// The host's side of a picture: a stream of its own, closed once written whole.
void sendPicture(Threads& threads, LinkedPair& p, const std::vector<uint8_t>& picture, TimePoint deadline) {
  threads.Run([&p, &picture, deadline] {
    auto s = p.host->OpenUniStream();
    if (!s.ok()) return;
    (*s)->SetWriteDeadline(deadline);
    if (!(*s)->Write(picture)) (void)(*s)->Close();
  });
}

// The host's side of the control stream: every message of size bytes echoed back
// until the viewer ends the stream.
void echoControl(Threads& threads, LinkedPair& p, const Context& ctx, size_t size, TimePoint deadline) {
  threads.Run([&p, ctx, size, deadline] {
    auto hs = p.host->AcceptStream(ctx);
    if (!hs.ok()) return;
    (*hs)->SetDeadline(deadline);
    std::vector<uint8_t> msg(size);
    while (!ReadFull(**hs, msg)) {
      if ((*hs)->Write(msg)) return;
    }
  });
}

// The viewer's side: count numbered messages of size bytes, each checked when it
// comes back.
void roundTrips(Stream& vs, uint32_t first, uint32_t count, size_t size) {
  for (uint32_t i = first; i < first + count; i++) {
    std::vector<uint8_t> msg = Pattern(size, i), back(size);
    ASSERT_FALSE(vs.Write(msg)) << "message " << i;
    Error e = ReadFull(vs, back);
    ASSERT_FALSE(e) << "message " << i << ": " << e.message();
    ASSERT_EQ(back, msg) << "message " << i;
  }
}

// Reads exactly want bytes and then the end; the error says what went wrong.
Error ReadWhole(Reader& r, std::vector<uint8_t>& out, size_t want) {
  std::vector<uint8_t> buf(64 << 10);
  for (;;) {
    auto n = r.Read(buf);
    if (!n.ok()) {
      if (Is(n.error(), ErrEOF)) {
        return out.size() == want ? Error() : Errorf("ended at {} of {}", out.size(), want);
      }
      return n.error();
    }
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
    if (out.size() > want) return Error("more than was sent");
  }
}

// A burst over the rate goes out at the rate, one datagram after the other, and
// none is lost while the queue has room; past the queue's size datagrams are
// dropped until the wire has taken enough of it away. Time spent idle is not
// saved up for a later burst.
TEST(RateLimit, BurstGoesOutAtTheRateAndOnlyAFullQueueDrops) {
  const TimePoint t0 = TimePoint() + 1h;
  constexpr int64_t rate = 1000000;  // 1250 bytes take 1.25 ms
  RateLimit open(rate, 0);
  for (int i = 1; i <= 40; ++i) {
    std::optional<TimePoint> gone = open.Admit(t0, 1250);
    ASSERT_TRUE(gone.has_value()) << "datagram " << i;
    EXPECT_EQ(*gone - t0, i * 1250us) << "datagram " << i;
  }

  RateLimit small(rate, 5000);
  for (int i = 1; i <= 4; ++i) EXPECT_TRUE(small.Admit(t0, 1250).has_value()) << "datagram " << i;
  EXPECT_FALSE(small.Admit(t0, 1250).has_value()) << "the queue holds four";
  EXPECT_FALSE(small.Admit(t0 + 1249us, 1250).has_value()) << "the first is not yet gone";
  std::optional<TimePoint> next = small.Admit(t0 + 1250us, 1250);
  ASSERT_TRUE(next.has_value()) << "room for one once the first has gone";
  EXPECT_EQ(*next - t0, 5 * 1250us) << "behind the four before it";

  RateLimit idle(rate, 5000);
  ASSERT_TRUE(idle.Admit(t0, 1250).has_value());
  const TimePoint later = t0 + 1s;
  for (int i = 1; i <= 4; ++i) {
    std::optional<TimePoint> gone = idle.Admit(later, 1250);
    ASSERT_TRUE(gone.has_value());
    EXPECT_EQ(*gone - later, i * 1250us);
  }
  EXPECT_FALSE(idle.Admit(later, 1250).has_value());
}

struct LinkCase {
  const char* name;
  Impairment imp;
};

class QuicLink : public ::testing::TestWithParam<LinkCase> {};

// A picture-sized stream each way and control round trips beside them arrive
// intact, whatever the link does to the datagrams.
TEST_P(QuicLink, StreamsAndControlArriveIntact) {
  Impairment up = GetParam().imp, down = GetParam().imp;
  up.seed = 11;
  down.seed = 12;
  LinkedPair p(up, down);
  ASSERT_TRUE(p.ok());
  const TimePoint deadline = Clock::now() + 30s;

  std::vector<uint8_t> picture = Pattern(768 << 10, 7);
  std::vector<uint8_t> got;
  Error picture_err;
  Threads threads(p);
  sendPicture(threads, p, picture, deadline);
  threads.Run([&] {
    auto [ctx, cancel] = WithDeadline(Context(), deadline);
    auto s = p.viewer->AcceptUniStream(ctx);
    cancel();
    if (!s.ok()) {
      picture_err = s.error();
      return;
    }
    (*s)->SetReadDeadline(deadline);
    picture_err = ReadWhole(**s, got, picture.size());
  });

  // Control: numbered messages echoed by the host, each checked on return.
  auto [ctx, cancel] = WithDeadline(Context(), deadline);
  auto vs = p.viewer->OpenStreamSync(ctx);
  ASSERT_TRUE(vs.ok()) << vs.error().message();
  (*vs)->SetDeadline(deadline);
  echoControl(threads, p, ctx, 24, deadline);
  ASSERT_NO_FATAL_FAILURE(roundTrips(**vs, 1000, 40, 24));
  ASSERT_FALSE((*vs)->Close());
  threads.Join();
  cancel();
  EXPECT_FALSE(picture_err) << picture_err.message();
  EXPECT_TRUE(got == picture) << "picture damaged: " << got.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(
    Impairments, QuicLink,
    ::testing::Values(LinkCase{"clean", Impairment{}},
                      LinkCase{"loss5", Impairment{.loss = 0.05}},
                      LinkCase{"delay10jitter3", Impairment{.delay = 10ms, .jitter = 3ms}},
                      LinkCase{"reorder5", Impairment{.reorder = 0.05}},
                      LinkCase{"duplicate5", Impairment{.duplicate = 0.05}},
                      // 4 MB/s behind a queue of 64 KiB: the queue overflows until
                      // the sender has found the rate.
                      LinkCase{"rate4MBqueue64K", Impairment{.delay = 5ms, .rate = 4000000, .queue_bytes = 64 << 10}},
                      LinkCase{"all", Impairment{.loss = 0.03,
                                                 .delay = 5ms,
                                                 .jitter = 2ms,
                                                 .reorder = 0.03,
                                                 .duplicate = 0.03}}),
    [](const ::testing::TestParamInfo<LinkCase>& i) { return std::string(i.param.name); });

// A peer that vanishes from the network ends the connection on both sides by the
// idle timeout, and calls waiting on it return with that cause.
TEST(QuicLinkSilence, SilentPeerEndsByIdleTimeout) {
  Options o = LinkOptions();
  o.idle_timeout = 1s;
  o.keep_alive = 300ms;
  LinkedPair p(Impairment{}, Impairment{}, o);
  ASSERT_TRUE(p.ok());
  auto [ctx, cancel] = WithTimeout(Context(), 10s);
  auto vs = p.viewer->OpenStreamSync(ctx);
  ASSERT_TRUE(vs.ok());
  ASSERT_FALSE((*vs)->Write(std::vector<uint8_t>(8, 1)));
  auto hs = p.host->AcceptStream(ctx);
  ASSERT_TRUE(hs.ok());

  p.link->Cut(true);
  std::vector<uint8_t> buf(8);
  // A read blocked on the silent peer ends with the connection.
  auto r = (*vs)->Read(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrIdleTimeout)) << r.error().message();
  for (auto* c : {p.viewer.get(), p.host.get()}) {
    ASSERT_TRUE(c->WaitEnded(ctx));
    EXPECT_EQ(c->Cause().kind, CloseCause::Kind::IdleTimeout) << c->Cause().String();
    EXPECT_TRUE(Is(c->Err(), ErrConnClosed));
  }
  cancel();
}

// Bytes of streams the application never reads (reset by the sender, cancelled by
// the reader, handles dropped part-way) go back to the connection's window: after
// hundreds of them, a stream several times the window still goes through. With
// the window fixed, a single lost byte of credit per stream would stall it.
TEST(QuicFlowCredit, UnreadBytesAreCreditedBack) {
  Options o = LinkOptions();
  o.conn_window = o.max_conn_window = 384u << 10;
  o.stream_window = o.max_stream_window = 256u << 10;
  // Loss and reordering leave data waiting behind holes when a stream ends.
  Impairment up = Impairment{.loss = 0.02, .reorder = 0.05}, down = up;
  up.seed = 21;
  down.seed = 22;
  LinkedPair p(up, down, o);
  ASSERT_TRUE(p.ok());
  const TimePoint deadline = Clock::now() + 30s;
  constexpr int Streams = 240;
  const std::vector<uint8_t> picture = Pattern(256 << 10, 3);
  Chan<int> taken(1);
  Threads threads(p);

  threads.Run([&] {
    // Half a picture: what is left has mostly arrived by the time the reader gives up.
    std::vector<uint8_t> buf(128 << 10);
    for (int i = 0; i < Streams; i++) {
      auto [ctx, cancel] = WithDeadline(Context(), deadline);
      auto s = p.viewer->AcceptUniStream(ctx);
      cancel();
      if (!s.ok()) break;
      (*s)->SetReadDeadline(deadline);
      switch (i % 4) {
        case 0:  // the sender resets it; read until the reset shows
          while ((*s)->Read(buf).ok()) {
          }
          break;
        case 1:  // the reader gives up part-way
          (void)ReadFull(**s, buf);
          (*s)->CancelRead(5);
          break;
        case 2:  // the handle is dropped part-way through an update
          (void)ReadFull(**s, buf);
          break;
        case 3:  // dropped unread
          break;
      }
      (void)taken.Send(Context(), i);
    }
    taken.Close();
  });
  for (int i = 0; i < Streams; i++) {
    Result<std::shared_ptr<SendStream>> s = ErrStreamLimit;
    while (Clock::now() < deadline) {
      s = p.host->OpenUniStream();
      if (s.ok() || !Is(s.error(), ErrStreamLimit)) break;
      std::this_thread::sleep_for(1ms);  // the peer's stream credit is on its way
    }
    ASSERT_TRUE(s.ok()) << "stream " << i << ": " << s.error().message();
    (*s)->SetWriteDeadline(deadline);
    if (i % 4 == 0) {
      ASSERT_FALSE((*s)->Write(std::span(picture).first(picture.size() / 2)));
      (*s)->CancelWrite(9);
    } else {
      (void)(*s)->Write(picture);  // fails once the reader has stopped it
      (void)(*s)->Close();
    }
    ASSERT_TRUE(taken.Recv(Context(), deadline).ok()) << "stream " << i;
  }
  threads.Join();

  const std::vector<uint8_t> big = Pattern(6u << 20, 4);
  Threads more(p);
  more.Run([&] {
    auto s = p.host->OpenUniStream();
    if (!s.ok()) return;
    (*s)->SetWriteDeadline(deadline);
    if (!(*s)->Write(big)) (void)(*s)->Close();
  });
  auto [ctx, cancel] = WithDeadline(Context(), deadline);
  auto s = p.viewer->AcceptUniStream(ctx);
  cancel();
  std::vector<uint8_t> got;
  Error e = s.ok() ? ((*s)->SetReadDeadline(deadline), ReadWhole(**s, got, big.size())) : s.error();
  more.Join();
  EXPECT_FALSE(e) << e.message() << " after " << got.size() << " bytes";
  EXPECT_TRUE(got == big);
}

// A viewer busy decoding leaves a large picture stream unread for a while; the
// control stream beside it keeps flowing both ways (the picture stream's window
// is smaller than the connection's), and the picture arrives intact afterwards.
TEST(QuicFlowCredit, ControlFlowsBesideAnUnreadPicture) {
  Options o = LinkOptions();  // the product's windows
  Impairment up = Impairment{.delay = 2ms, .jitter = 1ms}, down = up;
  down.seed = 2;
  LinkedPair p(up, down, o);
  ASSERT_TRUE(p.ok());
  const TimePoint deadline = Clock::now() + 30s;
  const std::vector<uint8_t> picture = Pattern(3 * o.conn_window, 5);
  Threads threads(p);
  sendPicture(threads, p, picture, deadline);
  auto [ctx, cancel] = WithDeadline(Context(), deadline);
  auto pic = p.viewer->AcceptUniStream(ctx);
  ASSERT_TRUE(pic.ok()) << pic.error().message();
  auto vs = p.viewer->OpenStreamSync(ctx);
  ASSERT_TRUE(vs.ok()) << vs.error().message();
  (*vs)->SetDeadline(deadline);
  echoControl(threads, p, ctx, 16, deadline);
  // The picture sits unread while these go back and forth.
  ASSERT_NO_FATAL_FAILURE(roundTrips(**vs, 0, 100, 16));
  ASSERT_FALSE((*vs)->Close());
  (*pic)->SetReadDeadline(deadline);
  std::vector<uint8_t> got;
  Error e = ReadWhole(**pic, got, picture.size());
  threads.Join();
  cancel();
  EXPECT_FALSE(e) << e.message();
  EXPECT_TRUE(got == picture);
}

// A control message written after megabytes of picture goes before them: behind
// 20 Mbit/s, where the picture needs more than two seconds, it arrives within a
// few round trips.
TEST(QuicFlowCredit, ControlGoesBeforeQueuedPictureBytes) {
  Impairment up{.delay = 10ms, .rate = 20'000'000 / 8, .queue_bytes = 256u << 10}, down = up;
  down.seed = 2;
  LinkedPair p(up, down);
  ASSERT_TRUE(p.ok());
  const TimePoint deadline = Clock::now() + 30s;
  auto [ctx, cancel] = WithDeadline(Context(), deadline);
  auto vs = p.viewer->OpenStreamSync(ctx);
  ASSERT_TRUE(vs.ok()) << vs.error().message();
  (*vs)->SetDeadline(deadline);
  ASSERT_FALSE((*vs)->Write(std::vector<uint8_t>{1}));
  auto hs = p.host->AcceptStream(ctx);
  ASSERT_TRUE(hs.ok()) << hs.error().message();
  uint8_t one[1];
  ASSERT_FALSE(ReadFull(**hs, one));

  const std::vector<uint8_t> picture = Pattern(6u << 20, 9);
  auto u = p.host->OpenUniStream();
  ASSERT_TRUE(u.ok());
  ASSERT_FALSE((*u)->Write(picture));
  ASSERT_FALSE((*u)->Close());
  const TimePoint written = Clock::now();
  ASSERT_FALSE((*hs)->Write(std::vector<uint8_t>{7, 7, 7}));
  uint8_t got[3];
  ASSERT_FALSE(ReadFull(**vs, got));
  EXPECT_LT(Clock::now() - written, 1s) << "the control message waited behind the picture";

  auto pic = p.viewer->AcceptUniStream(ctx);
  ASSERT_TRUE(pic.ok()) << pic.error().message();
  (*pic)->SetReadDeadline(deadline);
  std::vector<uint8_t> data;
  Error e = ReadWhole(**pic, data, picture.size());
  cancel();
  EXPECT_FALSE(e) << e.message();
  EXPECT_TRUE(data == picture);
}

}  // namespace
}  // namespace vl::quic
