#include "quic/quic.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <cstdlib>
#include <random>
#include <thread>

#include "testsupport/identity.h"
#include "testsupport/pattern.h"
#include "testsupport/quic_flood.h"
#include "testsupport/quic_initial.h"
#include "testsupport/quic_testing.h"

namespace vl::quic {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
using testsupport::Pattern;

std::vector<uint8_t> CertDER(const std::string& pem) {
  gnutls_x509_crt_t crt;
  gnutls_x509_crt_init(&crt);
  gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                   static_cast<unsigned>(pem.size())};
  EXPECT_EQ(gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_PEM), 0);
  gnutls_datum_t der{};
  gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der);
  std::vector<uint8_t> out(der.data, der.data + der.size);
  gnutls_free(der.data);
  gnutls_x509_crt_deinit(crt);
  return out;
}

std::string Fingerprint(const std::vector<uint8_t>& der) {
  unsigned char dig[32];
  gnutls_hash_fast(GNUTLS_DIG_SHA256, der.data(), der.size(), dig);
  std::string s;
  for (unsigned char b : dig) s += fmt::format("{:02x}", b);
  return s;
}

const std::string& HostPEM() {
  static const std::string pem = testsupport::IdentityPEM();
  return pem;
}
const std::string& ViewerPEM() {
  static const std::string pem = testsupport::IdentityPEM();
  return pem;
}

// The dialling side's check as the product makes it: a certificate must come, and
// its fingerprint must be the pinned one.
VerifyPeer Pin(std::string fp) {
  return [fp](const std::vector<std::vector<uint8_t>>& chain) -> std::string {
    if (chain.empty()) return "host sent no certificate";
    if (Fingerprint(chain[0]) != fp) return "host identity changed";
    return "";
  };
}

Options TestOptions() {
  Options o;
  o.idle_timeout = 5s;
  o.keep_alive = 1s;
  o.handshake_timeout = 3s;
  return o;
}

TlsConfig HostTLS(std::vector<std::string> alpn = {"vorla/1", "vorla"}) {
  return TlsConfig{HostPEM(), std::move(alpn), nullptr};
}
TlsConfig ViewerTLS(std::vector<std::string> alpn = {"vorla/1", "vorla"}) {
  return TlsConfig{ViewerPEM(), std::move(alpn), Pin(Fingerprint(CertDER(HostPEM())))};
}

Context Within(Duration d) {
  // The cancellers live as long as the test program; tests call this from threads.
  static std::mutex mu;
  static std::vector<Canceler> keep;
  auto [ctx, cancel] = WithTimeout(Context(), d);
  std::lock_guard lk(mu);
  keep.push_back(cancel);
  return ctx;
}

// Reads to the end; the error is empty on a clean end.
std::pair<std::vector<uint8_t>, Error> ReadAll(Reader& r, size_t limit = SIZE_MAX) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(256 << 10);
  for (;;) {
    auto n = r.Read(buf);
    if (!n.ok()) {
      if (Is(n.error(), ErrEOF)) return {out, Error()};
      return {out, n.error()};
    }
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
    if (out.size() > limit) return {out, Error("too much")};
  }
}

// A listener and one dialled connection with its accepted twin.
// A worker thread whose body returns the first thing that went wrong. A failure
// there is reported and then ends the connections given, so that the main thread,
// blocked on what the worker would have done, gets an error instead of waiting.
template <typename Body>
std::thread Worker(std::vector<std::shared_ptr<Conn>> ends, Body body) {
  return std::thread([ends = std::move(ends), body = std::move(body)]() mutable {
    if (Error err = body()) {
      ADD_FAILURE() << "worker: " << err.message();
      for (const auto& c : ends) c->CloseWithError(1, "test worker failed");
    }
  });
}

struct Pair {
  std::shared_ptr<Listener> ln;
  std::shared_ptr<Conn> host;    // accepted
  std::shared_ptr<Conn> viewer;  // dialled

  explicit Pair(Options host_opts = TestOptions(), Options viewer_opts = TestOptions()) {
    auto l = Listen("127.0.0.1:0", HostTLS(), host_opts);
    EXPECT_TRUE(l.ok()) << l.error().message();
    ln = *l;
    auto v = Dial(Within(10s), ln->Addr(), ViewerTLS(), viewer_opts);
    EXPECT_TRUE(v.ok()) << v.error().message();
    viewer = *v;
    auto h = ln->Accept(Within(10s));
    EXPECT_TRUE(h.ok()) << h.error().message();
    host = *h;
  }
};

TEST(QuicHandshake, MutualTLSAndAddresses) {
  Pair p;
  ASSERT_TRUE(p.host && p.viewer);
  // Each side sees the other's certificate, byte for byte.
  auto host_saw = p.host->PeerCertificates();
  auto viewer_saw = p.viewer->PeerCertificates();
  ASSERT_EQ(host_saw.size(), 1u);
  ASSERT_EQ(viewer_saw.size(), 1u);
  EXPECT_EQ(Fingerprint(host_saw[0]), Fingerprint(CertDER(ViewerPEM())));
  EXPECT_EQ(Fingerprint(viewer_saw[0]), Fingerprint(CertDER(HostPEM())));

  std::string addr = p.ln->Addr();
  EXPECT_THAT(addr, ::testing::StartsWith("127.0.0.1:"));
  EXPECT_NE(addr, "127.0.0.1:0");  // the real port
  EXPECT_EQ(p.viewer->RemoteAddr(), addr);
  EXPECT_EQ(p.host->LocalAddr(), addr);
  EXPECT_EQ(p.host->RemoteAddr(), p.viewer->LocalAddr());
  EXPECT_FALSE(p.host->Cause().Ended());
}

TEST(QuicHandshake, ALPNChoice) {
  auto ln = Listen("127.0.0.1:0", HostTLS(), TestOptions());
  ASSERT_TRUE(ln.ok());
  struct Case {
    std::vector<std::string> offer;
    std::string want;  // empty: the handshake fails
  } cases[] = {
      {{"vorla/1", "vorla"}, "vorla/1"},
      {{"vorla", "vorla/1"}, "vorla/1"},  // the host's order decides
      {{"vorla"}, "vorla"},
      {{"vorla/2"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offer.front());
    auto v = Dial(Within(10s), (*ln)->Addr(), ViewerTLS(c.offer), TestOptions());
    if (c.want.empty()) {
      ASSERT_FALSE(v.ok());
      EXPECT_TRUE(Is(v.error(), ErrTransport)) << v.error().message();
      EXPECT_THAT(v.error().message(), HasSubstr("0x178"));  // no_application_protocol
      continue;
    }
    ASSERT_TRUE(v.ok()) << v.error().message();
    auto h = (*ln)->Accept(Within(10s));
    ASSERT_TRUE(h.ok());
    EXPECT_EQ((*v)->ALPN(), c.want);
    EXPECT_EQ((*h)->ALPN(), c.want);
  }
}

// A client's first Initial made by hand, fed to the server side on this thread:
// what the server sends back decides the case.
struct FirstFlight {
  const char* name;
  testsupport::ClientHelloSpec hello;
  // The transport error of the server's Initial CONNECTION_CLOSE; none: the server
  // goes on with the handshake (it sends CRYPTO data and no close).
  std::optional<uint64_t> close;
};

TEST(QuicHandshake, FirstFlightsTheServerRefuses) {
  using testsupport::Bytes;
  const Bytes dcid(16, 0x5a), scid(8, 0xc1);
  Bytes params = testsupport::ClientTransportParams(scid);
  const FirstFlight cases[] = {
      {"well formed", {{"vorla/1"}, params}, std::nullopt},
      // A ClientHello without QUIC's transport parameters ends in missing_extension.
      {"no transport parameters", {{"vorla/1"}, std::nullopt}, 0x16d},
      // No protocol offered is refused like an unknown one: no_application_protocol.
      {"no alpn", {{}, params}, 0x178},
      {"unknown alpn", {{"vorla/2"}, params}, 0x178},
  };
  auto h = ServerHarness::Open(HostTLS(), TestOptions());
  ASSERT_TRUE(h.ok()) << h.error().message();
  for (const FirstFlight& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::InitialSpec in;
    in.dcid = dcid;
    in.scid = scid;
    in.frames = testsupport::CryptoFrame(0, testsupport::ClientHello(c.hello));
    std::vector<std::vector<uint8_t>> out = (*h)->Feed(testsupport::ProtectClientInitial(in));
    ASSERT_FALSE(out.empty()) << "no answer";
    auto first = testsupport::OpenServerInitial(out.front(), dcid);
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_EQ(first->dcid, scid);
    std::optional<uint64_t> close = testsupport::ConnectionCloseCode(first->frames);
    if (c.close) {
      EXPECT_EQ(close, c.close);
    } else {
      EXPECT_FALSE(close.has_value());
    }
    (*h)->DropAll();
    EXPECT_EQ((*h)->Connections(), 0u);
  }
}

// A source the listener does not want is refused from its first packet: one
// CONNECTION_REFUSED close, no connection state, no handshake work.
TEST(QuicHandshake, AdmissionRefusesBeforeTheHandshake) {
  using testsupport::Bytes;
  const Bytes dcid(16, 0x5b), scid(8, 0xc2);
  std::vector<std::string> asked;
  TlsConfig tls = HostTLS();
  tls.admit = [&](std::string_view addr, bool) {
    asked.emplace_back(addr);
    return Admission::Refuse;
  };
  auto h = ServerHarness::Open(tls, TestOptions());
  ASSERT_TRUE(h.ok()) << h.error().message();
  testsupport::InitialSpec in;
  in.dcid = dcid;
  in.scid = scid;
  in.frames = testsupport::CryptoFrame(
      0, testsupport::ClientHello({{"vorla/1"}, testsupport::ClientTransportParams(scid)}));
  for (int i = 0; i < 2; i++) {  // and again: nothing was kept from the first time
    std::vector<std::vector<uint8_t>> out = (*h)->Feed(testsupport::ProtectClientInitial(in));
    EXPECT_EQ((*h)->Connections(), 0u);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_LT(out[0].size(), 200u);  // no handshake flight, no padding to amplify
    auto first = testsupport::OpenServerInitial(out[0], dcid);
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_EQ(first->dcid, scid);
    EXPECT_EQ(testsupport::ConnectionCloseCode(first->frames), 0x2u);  // CONNECTION_REFUSED
  }
  EXPECT_THAT(asked, ::testing::ElementsAre("127.0.0.1:50000", "127.0.0.1:50000"));
}

// Clients that never finish their handshake hold connection and TLS state: at most
// so many at once, in all and per source host, and all of it let go of once they
// time out. Under pressure (a host's share or the whole table taken) a new client
// first proves its address with a Retry, and only proven clients count against a
// host's share, so Initials forged with a viewer's address cannot keep it out; a
// proven client that finds the table full makes the oldest unproven one give way.
TEST(QuicHandshake, UnfinishedHandshakesAreBoundedAndReleased) {
  using testsupport::Bytes;
  Options opts = TestOptions();
  opts.max_handshakes = 6;
  opts.max_handshakes_per_source = 4;
  TlsConfig tls = HostTLS();
  tls.admit = [](std::string_view addr, bool) {
    if (addr.starts_with("127.0.0.9:")) return Admission::Refuse;
    if (addr.starts_with("127.0.0.7:")) return Admission::Validate;
    return Admission::Accept;
  };
  auto h = ServerHarness::Open(tls, opts);
  ASSERT_TRUE(h.ok()) << h.error().message();
  const Bytes scid(8, 0xc3);
  testsupport::InitialSpec in;
  in.scid = scid;
  in.frames = testsupport::CryptoFrame(
      0, testsupport::ClientHello({{"vorla/1"}, testsupport::ClientTransportParams(scid)}));
  uint8_t serial = 0;
  // Tokens of the Retries so far, by the client they were given to.
  std::map<std::string, testsupport::RetryPacket, std::less<>> retries;
  // "flight": the server goes on with the handshake; "retry": it asks the client to
  // prove its address; "refused": CONNECTION_REFUSED; "invalid token".
  auto answer = [&](std::string_view from, const std::vector<Bytes>& out) -> std::string {
    if (out.empty()) return "silence";
    if (auto r = testsupport::ParseRetry(out.front()); r.ok()) {
      EXPECT_EQ(r->dcid, scid);
      retries[std::string(from)] = *r;
      return "retry";
    }
    auto first = testsupport::OpenServerInitial(out.front(), in.dcid);
    if (!first.ok()) return first.error().message();
    std::optional<uint64_t> close = testsupport::ConnectionCloseCode(first->frames);
    if (!close) return "flight";
    if (*close == 0x2) return "refused";
    return *close == 0xb ? "invalid token" : fmt::format("close {:#x}", *close);
  };
  auto hello = [&](std::string_view from) {
    in.dcid.assign(16, ++serial);
    in.token.clear();
    return answer(from, (*h)->Feed(testsupport::ProtectClientInitial(in), from));
  };
  // The same client again, to the id its Retry named, with the token (of another
  // client's Retry when given).
  auto proven = [&](std::string_view from, std::string_view token_of = {}) {
    auto it = retries.find(token_of.empty() ? from : token_of);
    if (it == retries.end()) return std::string("no retry for ") + std::string(from);
    in.dcid = it->second.scid;
    in.token = it->second.token;
    return answer(from, (*h)->Feed(testsupport::ProtectClientInitial(in), from));
  };
  struct Step {
    const char* from;
    bool proven;
    const char* want;
    size_t held;  // connections the endpoint holds afterwards
  };
  const Step flood[] = {
      // Forged or not, the first four of one host go ahead as they come.
      {"127.0.0.1:40001", false, "flight", 1}, {"127.0.0.1:40002", false, "flight", 2},
      {"127.0.0.1:40003", false, "flight", 3}, {"127.0.0.1:40004", false, "flight", 4},
      // Its share taken, the next ones are asked to prove their addresses...
      {"127.0.0.1:40005", false, "retry", 4},  {"[::ffff:127.0.0.1]:40006", false, "retry", 4},
      {"127.0.0.1:40007", false, "retry", 4},  {"127.0.0.1:40008", false, "retry", 4},
      {"127.0.0.1:40009", false, "retry", 4},
      // ...and once they have, they go ahead despite the unproven four.
      {"127.0.0.1:40005", true, "flight", 5},  {"[::ffff:127.0.0.1]:40006", true, "flight", 6},
      // Full: a proven client takes the place of the oldest unproven one.
      {"127.0.0.1:40007", true, "flight", 6},  {"127.0.0.1:40008", true, "flight", 6},
      // A fifth proven one from one host is one too many.
      {"127.0.0.1:40009", true, "refused", 6},
      // Full, so another host proves its address too, and takes a place.
      {"127.0.0.2:40001", false, "retry", 6},  {"127.0.0.2:40001", true, "flight", 6},
      // Full, and a client the listener does not want: nobody gives way for it.
      {"127.0.0.9:40001", false, "retry", 6},  {"127.0.0.9:40001", true, "refused", 6},
  };
  for (const Step& st : flood) {
    SCOPED_TRACE(fmt::format("{} {}", st.from, st.proven ? "proven" : "first"));
    EXPECT_EQ(st.proven ? proven(st.from) : hello(st.from), st.want);
    EXPECT_EQ((*h)->Connections(), st.held);
  }
  // A token is good only for the address it was given to (port included), and for
  // a while. (The refused client's, whose connection id leads nowhere.)
  EXPECT_EQ(proven("127.0.0.3:40001", "127.0.0.9:40001"), "invalid token");
  EXPECT_EQ(proven("127.0.0.9:40002", "127.0.0.9:40001"), "invalid token");
  EXPECT_EQ((*h)->Connections(), 6u);

  (*h)->Advance(opts.handshake_timeout - 100ms);
  EXPECT_EQ((*h)->Connections(), 6u);
  (*h)->Advance(200ms);
  EXPECT_EQ((*h)->Connections(), 0u);
  for (int i = 0; i < 4; i++) EXPECT_EQ(hello("127.0.0.1:40010"), "flight");
  EXPECT_EQ(hello("127.0.0.1:40010"), "retry");
  (*h)->Advance(RetryTokenLife + 1s);
  EXPECT_EQ(proven("127.0.0.1:40010"), "invalid token");
  // Whom the listener asks to prove its address first is asked even with room.
  EXPECT_EQ(hello("127.0.0.7:40001"), "retry");
  EXPECT_EQ(proven("127.0.0.7:40001"), "flight");
}

// A flood of Initials forged with a viewer's address takes that viewer's share of
// unfinished handshakes; the viewer's real dial still gets in, one round trip
// later.
TEST(QuicHandshake, ARealDialGetsInPastInitialsForgedWithItsAddress) {
  Options opts = TestOptions();
  opts.max_handshakes_per_source = 4;
  auto ln = Listen("127.0.0.1:0", HostTLS(), opts);
  ASSERT_TRUE(ln.ok()) << ln.error().message();
  auto flood = testsupport::InitialFlood::Open((*ln)->Addr(), 1);
  ASSERT_TRUE(flood.ok()) << flood.error().message();
  flood->Send(3 * static_cast<int>(opts.max_handshakes_per_source), 100000);
  auto v = Dial(Within(10s), (*ln)->Addr(), ViewerTLS(), TestOptions());
  ASSERT_TRUE(v.ok()) << v.error().message();
  auto h = (*ln)->Accept(Within(10s));
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_EQ((*h)->ALPN(), (*v)->ALPN());
}

TEST(QuicHandshake, RefusedHostFailsTheDialWithTheCheckText) {
  auto ln = Listen("127.0.0.1:0", HostTLS(), TestOptions());
  ASSERT_TRUE(ln.ok());
  struct Case {
    const char* name;
    VerifyPeer verify;
    std::string want;
  } cases[] = {
      {"other pin", Pin(Fingerprint(CertDER(ViewerPEM()))), "host identity changed"},
      // No TLS 1.3 host can omit its certificate; the check sees what it would see.
      {"no certificate",
       [](const std::vector<std::vector<uint8_t>>&) { return Pin("")(std::vector<std::vector<uint8_t>>{}); },
       "host sent no certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsConfig tls = ViewerTLS();
    tls.verify = c.verify;
    auto v = Dial(Within(10s), (*ln)->Addr(), tls, TestOptions());
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message(), fmt::format("quic: dial {}: {}", (*ln)->Addr(), c.want));
    EXPECT_TRUE(Is(v.error(), ErrTransport));
  }
  // The host never offers such a connection to the application.
  auto h = (*ln)->Accept(Within(200ms));
  EXPECT_FALSE(h.ok());
}

TEST(QuicHandshake, HostDemandsAClientCertificate) {
  auto ln = Listen("127.0.0.1:0", HostTLS(), TestOptions());
  ASSERT_TRUE(ln.ok());
  TlsConfig tls = ViewerTLS();
  tls.identity_pem.clear();
  auto v = Dial(Within(10s), (*ln)->Addr(), tls, TestOptions());
  // TLS 1.3 lets the client finish first; the host's refusal then ends it.
  if (v.ok()) {
    EXPECT_TRUE((*v)->WaitEnded(Within(10s)));
    EXPECT_EQ((*v)->Cause().kind, CloseCause::Kind::Transport);
    EXPECT_TRUE((*v)->Cause().remote);
  } else {
    EXPECT_TRUE(Is(v.error(), ErrTransport)) << v.error().message();
  }
  EXPECT_FALSE((*ln)->Accept(Within(200ms)).ok());
}

TEST(QuicHandshake, BadIdentityIsAnError) {
  auto ln = Listen("127.0.0.1:0", TlsConfig{"not a pem", {"vorla"}, nullptr}, TestOptions());
  EXPECT_FALSE(ln.ok());
  auto bad = Listen("127.0.0.1", HostTLS(), TestOptions());
  EXPECT_FALSE(bad.ok());
}

TEST(QuicDial, ContextAndUnreachablePorts) {
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  auto ln = Listen("127.0.0.1:0", HostTLS(), TestOptions());
  ASSERT_TRUE(ln.ok());
  auto c1 = Dial(ctx, (*ln)->Addr(), ViewerTLS(), TestOptions());
  ASSERT_FALSE(c1.ok());
  EXPECT_TRUE(Is(c1.error(), ErrCanceled)) << c1.error().message();

  auto [expired, cancel2] = WithDeadline(Context(), Clock::now() - 1s);
  auto c2 = Dial(expired, (*ln)->Addr(), ViewerTLS(), TestOptions());
  ASSERT_FALSE(c2.ok());
  EXPECT_TRUE(Is(c2.error(), ErrDeadlineExceeded)) << c2.error().message();

  // A port where nothing listens fails long before the 30 s allowed here.
  auto gone = Listen("127.0.0.1:0", HostTLS(), TestOptions());
  ASSERT_TRUE(gone.ok());
  std::string addr = (*gone)->Addr();
  gone->reset();
  auto start = Clock::now();
  auto c3 = Dial(Within(30s), addr, ViewerTLS(), TestOptions());
  ASSERT_FALSE(c3.ok());
  EXPECT_FALSE(Is(c3.error(), ErrDeadlineExceeded)) << c3.error().message();
  EXPECT_LT(Clock::now() - start, 10s);

  // A peer that never answers: the context ends the dial.
  auto silent = Endpoint::Open("127.0.0.1:0", TestOptions());
  ASSERT_TRUE(silent.ok());
  auto c4 = Dial(Within(150ms), (*silent)->Addr(), ViewerTLS(), TestOptions());
  ASSERT_FALSE(c4.ok());
  EXPECT_TRUE(Is(c4.error(), ErrDeadlineExceeded)) << c4.error().message();
}

TEST(QuicListener, CloseEndsAccept) {
  auto ln = Listen("127.0.0.1:0", HostTLS(), TestOptions());
  ASSERT_TRUE(ln.ok());
  Error got;
  std::thread t([&] {
    auto c = (*ln)->Accept(Context());
    got = c.ok() ? Error() : c.error();
  });
  std::this_thread::sleep_for(50ms);
  (*ln)->Close();
  t.join();
  EXPECT_TRUE(Is(got, ErrListenerClosed)) << got.message();
  EXPECT_TRUE(Is((*ln)->Accept(Context()).error(), ErrListenerClosed));
}

TEST(QuicListener, AcceptedConnectionsOutliveTheListener) {
  Pair p;
  p.ln->Close();
  auto s = p.viewer->OpenStreamSync(Within(5s));
  ASSERT_TRUE(s.ok());
  ASSERT_FALSE((*s)->Write(AsBytes("still here")));
  auto hs = p.host->AcceptStream(Within(5s));
  ASSERT_TRUE(hs.ok()) << hs.error().message();
  uint8_t buf[32];
  auto n = (*hs)->Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "still here");
}

TEST(QuicListener, IPv6AddressInBrackets) {
  auto ln = Listen("[::1]:0", HostTLS(), TestOptions());
  if (!ln.ok()) GTEST_SKIP() << "no IPv6 loopback: " << ln.error().message();
  EXPECT_THAT((*ln)->Addr(), ::testing::StartsWith("[::1]:"));
  auto v = Dial(Within(10s), (*ln)->Addr(), ViewerTLS(), TestOptions());
  ASSERT_TRUE(v.ok()) << v.error().message();
  auto h = (*ln)->Accept(Within(10s));
  ASSERT_TRUE(h.ok());
  EXPECT_THAT((*h)->RemoteAddr(), ::testing::StartsWith("[::1]:"));
}

class QuicStreams : public ::testing::TestWithParam<bool> {
 protected:
  Options Opts() {
    Options o = TestOptions();
    o.plain_io = GetParam();
    return o;
  }
};

TEST_P(QuicStreams, BidirectionalEcho) {
  Pair p(Opts(), Opts());
  std::thread echo = Worker({p.host, p.viewer}, [&]() -> Error {
    auto s = p.host->AcceptStream(Within(10s));
    if (!s) return s.error();
    auto [data, err] = ReadAll(**s);
    if (err) return err;
    if (Error e = (*s)->Write(data)) return e;
    return (*s)->Close();
  });
  auto s = p.viewer->OpenStreamSync(Within(10s));
  ASSERT_TRUE(s.ok());
  auto msg = Pattern(3 << 20, 7);
  ASSERT_FALSE((*s)->Write(std::span<const uint8_t>(msg).first(22)));
  ASSERT_FALSE((*s)->Write(std::span<const uint8_t>(msg).subspan(22)));
  ASSERT_FALSE((*s)->Close());
  auto [back, err] = ReadAll(**s);
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(back == msg);
  echo.join();
  // Writing after Close is refused; reading past the end keeps saying EOF.
  EXPECT_TRUE((*s)->Write(AsBytes("x")));
  uint8_t b[4];
  EXPECT_TRUE(Is((*s)->Read(b).error(), ErrEOF));
}

TEST_P(QuicStreams, ManyUniStreamsInSequence) {
  // Few streams allowed at once: every one that ends must give its credit back.
  Options viewer = Opts();
  viewer.max_streams_uni = 2;
  Pair p(Opts(), viewer);
  std::mt19937 rng(42);
  std::vector<size_t> sizes;
  for (int i = 0; i < 200; i++) {
    int r = static_cast<int>(rng() % 100);
    if (i == 100) {
      sizes.push_back(8u << 20);
    } else if (r < 3) {
      sizes.push_back((1u << 20) + rng() % (7u << 20));
    } else if (r < 15) {
      sizes.push_back(rng() % (256u << 10));
    } else {
      sizes.push_back(1 + rng() % 4096);
    }
  }
  auto ctrl = p.viewer->OpenStreamSync(Within(10s));
  ASSERT_TRUE(ctrl.ok());
  ASSERT_FALSE((*ctrl)->Write(AsBytes("hi")));
  auto hctrl = p.host->AcceptStream(Within(10s));
  ASSERT_TRUE(hctrl.ok());
  uint8_t two[2];
  ASSERT_FALSE(ReadFull(**hctrl, two));

  std::thread viewer_side = Worker({p.host, p.viewer}, [&]() -> Error {
    for (size_t i = 0; i < sizes.size(); i++) {
      auto u = p.viewer->AcceptUniStream(Within(20s));
      if (!u) return Wrap(u.error(), fmt::format("stream {}", i));
      auto [data, err] = ReadAll(**u, sizes[i]);
      if (err) return Wrap(err, fmt::format("stream {}", i));
      if (data != Pattern(sizes[i], static_cast<uint32_t>(i))) {
        return Errorf("stream {}: {} bytes, not the {} sent", i, data.size(), sizes[i]);
      }
      uint8_t ack = 1;
      if (Error e = (*ctrl)->Write(std::span<const uint8_t>(&ack, 1))) return e;
    }
    return Error();
  });
  for (size_t i = 0; i < sizes.size(); i++) {
    auto u = p.host->OpenUniStream();
    ASSERT_TRUE(u.ok()) << i << ": " << u.error().message();
    auto data = Pattern(sizes[i], static_cast<uint32_t>(i));
    ASSERT_FALSE((*u)->Write(data));
    ASSERT_FALSE((*u)->Close());
    uint8_t ack;
    ASSERT_FALSE(ReadFull(**hctrl, std::span<uint8_t>(&ack, 1))) << i;
  }
  viewer_side.join();
}

// A window of updates as a version-2 host keeps them: unidirectional streams
// written back to back, the ones before the last together under 512 KiB and the
// last one large, read one after another with a pause before each, the way a
// viewer decodes. Sent lowest id first, the earlier ones are whole before the
// large one takes the connection's window, so nothing waits for good.
TEST_P(QuicStreams, AWindowOfUpdatesReadInOrderDoesNotStall) {
  Pair p(Opts(), Opts());
  const std::vector<size_t> sizes = {300u << 10, 100u << 10, 100u << 10, 3u << 20};
  std::thread viewer_side = Worker({p.host, p.viewer}, [&]() -> Error {
    for (size_t i = 0; i < sizes.size(); i++) {
      auto u = p.viewer->AcceptUniStream(Within(20s));
      if (!u) return Wrap(u.error(), fmt::format("stream {}", i));
      (*u)->SetReadDeadline(Clock::now() + 20s);  // a stall fails, it does not hang
      std::this_thread::sleep_for(50ms);  // decoding the one before
      auto [data, err] = ReadAll(**u, sizes[i]);
      if (err) return Wrap(err, fmt::format("stream {}", i));
      if (data != Pattern(sizes[i], static_cast<uint32_t>(i))) return Errorf("stream {}: wrong bytes", i);
    }
    return Error();
  });
  for (size_t i = 0; i < sizes.size(); i++) {
    auto u = p.host->OpenUniStream();
    ASSERT_TRUE(u.ok()) << i << ": " << u.error().message();
    ASSERT_FALSE((*u)->Write(Pattern(sizes[i], static_cast<uint32_t>(i))));
    ASSERT_FALSE((*u)->Close());
  }
  viewer_side.join();
}

INSTANTIATE_TEST_SUITE_P(Io, QuicStreams, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Plain" : "Batched"; });

TEST(QuicStreamEnds, ResetSeenByTheReaderWithItsCode) {
  Pair p;
  auto u = p.host->OpenUniStream();
  ASSERT_TRUE(u.ok());
  ASSERT_FALSE((*u)->Write(Pattern(100000, 1)));
  (*u)->CancelWrite(5);
  EXPECT_TRUE(Is((*u)->Write(AsBytes("more")), ErrStreamCanceled));
  auto r = p.viewer->AcceptUniStream(Within(10s));
  ASSERT_TRUE(r.ok());
  (*r)->SetReadDeadline(Clock::now() + 10s);
  auto [data, err] = ReadAll(**r);
  ASSERT_TRUE(Is(err, ErrStreamReset)) << err.message();
  EXPECT_FALSE(Is(err, ErrEOF));
  EXPECT_EQ(StreamErrorCode(err), 5u);
  EXPECT_LE(data.size(), 100000u);
}

// The viewer cancels reading a stream the host writes on with code 7; returns the
// error of the host's first write that fails (writes are bounded by a deadline).
Error WriteUntilStopped(Pair& p) {
  auto u = p.host->OpenUniStream();
  if (!u) return u.error();
  if (Error err = (*u)->Write(AsBytes("first"))) return err;
  auto r = p.viewer->AcceptUniStream(Within(10s));
  if (!r) return r.error();
  (*r)->CancelRead(7);
  uint8_t buf[8];
  EXPECT_TRUE(Is((*r)->Read(buf).error(), ErrStreamCanceled));
  // The writer learns of it on a later write (bounded by a deadline, not by luck).
  (*u)->SetWriteDeadline(Clock::now() + 10s);
  auto chunk = Pattern(64 << 10, 2);
  Error err;
  for (int i = 0; i < 100000 && !err; i++) err = (*u)->Write(chunk);
  return err;
}

TEST(QuicStreamEnds, CancelReadSeenByTheWriter) {
  Pair p;
  Error err = WriteUntilStopped(p);
  EXPECT_TRUE(Is(err, ErrStreamStopped)) << err.message();
}

// The stop's code reaches the writer with the error. Disabled: the I/O thread learns
// of STOP_SENDING from a failed write and records its code only when ngtcp2 closes
// the stream later, so the first error carries none (ngtcp2's stream_stop_sending
// callback has it at once). Enable once quic records it there.
TEST(QuicStreamEnds, DISABLED_CancelReadCodeReachesTheWriter) {
  Pair p;
  Error err = WriteUntilStopped(p);
  ASSERT_TRUE(Is(err, ErrStreamStopped)) << err.message();
  EXPECT_EQ(StreamErrorCode(err), std::optional<uint64_t>(7));
}

TEST(QuicStreamEnds, EndOfStreamIsNotAReset) {
  Pair p;
  auto u = p.host->OpenUniStream();
  ASSERT_TRUE(u.ok());
  ASSERT_FALSE((*u)->Write(AsBytes("done")));
  ASSERT_FALSE((*u)->Close());
  auto r = p.viewer->AcceptUniStream(Within(10s));
  ASSERT_TRUE(r.ok());
  auto [data, err] = ReadAll(**r);
  EXPECT_FALSE(err);
  EXPECT_EQ(std::string(data.begin(), data.end()), "done");
  EXPECT_FALSE(StreamErrorCode(ErrEOF).has_value());
}

TEST(QuicStreamEnds, DroppedHandlesEndTheirDirections) {
  Pair p;
  {
    auto u = p.host->OpenUniStream();
    ASSERT_TRUE(u.ok());
    ASSERT_FALSE((*u)->Write(AsBytes("never finished")));
  }  // dropped without Close: the reader must not wait forever
  auto r = p.viewer->AcceptUniStream(Within(10s));
  ASSERT_TRUE(r.ok());
  (*r)->SetReadDeadline(Clock::now() + 10s);
  auto [data, err] = ReadAll(**r);
  EXPECT_TRUE(Is(err, ErrStreamReset)) << err.message();
  EXPECT_EQ(StreamErrorCode(err), 0u);

  // A reader that walks away stops the writer.
  auto w = p.host->OpenUniStream();
  ASSERT_TRUE(w.ok());
  ASSERT_FALSE((*w)->Write(AsBytes("hello")));
  {
    auto gone = p.viewer->AcceptUniStream(Within(10s));
    ASSERT_TRUE(gone.ok());
  }
  (*w)->SetWriteDeadline(Clock::now() + 10s);
  auto chunk = Pattern(64 << 10, 9);
  Error e;
  for (int i = 0; i < 100000 && !e; i++) e = (*w)->Write(chunk);
  EXPECT_TRUE(Is(e, ErrStreamStopped)) << e.message();
}

TEST(QuicDeadlines, ReadDeadlinePassesAndStreamStaysUsable) {
  Pair p;
  auto s = p.viewer->OpenStreamSync(Within(10s));
  ASSERT_TRUE(s.ok());
  ASSERT_FALSE((*s)->Write(AsBytes("open")));
  auto hs = p.host->AcceptStream(Within(10s));
  ASSERT_TRUE(hs.ok());
  uint8_t buf[16];
  ASSERT_TRUE((*hs)->Read(buf).ok());

  (*hs)->SetReadDeadline(Clock::now() + 50ms);
  auto r1 = (*hs)->Read(buf);
  ASSERT_FALSE(r1.ok());
  EXPECT_TRUE(Is(r1.error(), ErrTimeout)) << r1.error().message();
  // Still past: fails at once.
  EXPECT_TRUE(Is((*hs)->Read(buf).error(), ErrTimeout));

  // A deadline moved closer while a read waits ends that read; the first, far one
  // does not hold it. (Should the move come before the read starts waiting, the
  // read sees the near deadline all the same.)
  (*hs)->SetReadDeadline(Clock::now() + 60s);
  Result<size_t> r2 = Error("not read");
  const TimePoint start = Clock::now();
  std::thread waiting([&] { r2 = (*hs)->Read(buf); });
  (*hs)->SetReadDeadline(Clock::now() + 50ms);
  waiting.join();
  EXPECT_TRUE(Is(r2.error(), ErrTimeout)) << r2.error().message();
  EXPECT_LT(Clock::now() - start, 30s);

  // Without a deadline the stream reads what comes next.
  (*hs)->SetReadDeadline(std::nullopt);
  ASSERT_FALSE((*s)->Write(AsBytes("late")));
  auto r3 = (*hs)->Read(buf);
  ASSERT_TRUE(r3.ok()) << r3.error().message();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *r3), "late");
}

TEST(QuicDeadlines, WriteDeadlinePassesAndStreamStaysUsable) {
  Options host = TestOptions();
  host.stream_send_buffer = 128 << 10;
  Options viewer = TestOptions();
  viewer.stream_window = 64 << 10;
  viewer.max_stream_window = 64 << 10;
  Pair p(host, viewer);
  auto u = p.host->OpenUniStream();
  ASSERT_TRUE(u.ok());
  // The viewer reads nothing yet: flow control and the send buffer fill up.
  auto first = Pattern(1 << 20, 3);
  (*u)->SetWriteDeadline(Clock::now() + 100ms);
  Error e = (*u)->Write(first);
  ASSERT_TRUE(Is(e, ErrTimeout)) << e.message();
  EXPECT_TRUE(Is((*u)->Write(first), ErrTimeout));  // still past

  (*u)->SetWriteDeadline(std::nullopt);
  auto r = p.viewer->AcceptUniStream(Within(10s));
  ASSERT_TRUE(r.ok());
  std::vector<uint8_t> got;
  std::thread reader([&] { got = ReadAll(**r).first; });
  auto rest = Pattern(300000, 4);
  ASSERT_FALSE((*u)->Write(rest));
  ASSERT_FALSE((*u)->Close());
  reader.join();
  // Whatever part of the first write was queued went out, then all of the rest.
  ASSERT_GE(got.size(), rest.size());
  size_t head = got.size() - rest.size();
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<ptrdiff_t>(head), first.begin()));
  EXPECT_TRUE(std::equal(rest.begin(), rest.end(), got.begin() + static_cast<ptrdiff_t>(head)));
}

TEST(QuicStreamLimits, OpenUniStreamDoesNotWait) {
  Options viewer = TestOptions();
  viewer.max_streams_uni = 2;
  Pair p(TestOptions(), viewer);
  auto a = p.host->OpenUniStream();
  auto b = p.host->OpenUniStream();
  ASSERT_TRUE(a.ok() && b.ok());
  auto c = p.host->OpenUniStream();
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(Is(c.error(), ErrStreamLimit));
  // Once the viewer has both to the end, the host may open more.
  for (auto* s : {&*a, &*b}) {
    ASSERT_FALSE((*s)->Write(AsBytes("x")));
    ASSERT_FALSE((*s)->Close());
  }
  auto ctrl = p.viewer->OpenStreamSync(Within(10s));
  ASSERT_TRUE(ctrl.ok());
  for (int i = 0; i < 2; i++) {
    auto r = p.viewer->AcceptUniStream(Within(10s));
    ASSERT_TRUE(r.ok());
    ASSERT_FALSE(ReadAll(**r).second);
  }
  ASSERT_FALSE((*ctrl)->Write(AsBytes("k")));
  auto hc = p.host->AcceptStream(Within(10s));
  ASSERT_TRUE(hc.ok());
  uint8_t k;
  ASSERT_FALSE(ReadFull(**hc, std::span<uint8_t>(&k, 1)));
  EXPECT_TRUE(p.host->OpenUniStream().ok());
}

TEST(QuicStreamLimits, OpenStreamSyncWaitsForCredit) {
  Options host = TestOptions();
  host.max_streams_bidi = 1;
  Pair p(host, TestOptions());
  auto first = p.viewer->OpenStreamSync(Within(10s));
  ASSERT_TRUE(first.ok());
  auto blocked = p.viewer->OpenStreamSync(Within(100ms));
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(Is(blocked.error(), ErrDeadlineExceeded)) << blocked.error().message();

  std::thread host_side = Worker({p.host, p.viewer}, [&]() -> Error {
    auto s = p.host->AcceptStream(Within(10s));
    if (!s) return s.error();
    if (Error err = ReadAll(**s).second) return err;
    return (*s)->Close();
  });
  ASSERT_FALSE((*first)->Write(AsBytes("one")));
  ASSERT_FALSE((*first)->Close());
  ReadAll(**first);
  auto second = p.viewer->OpenStreamSync(Within(10s));
  EXPECT_TRUE(second.ok()) << second.error().message();
  host_side.join();
}

TEST(QuicClose, ApplicationCloseSeenByThePeer) {
  Pair p;
  auto u = p.viewer->AcceptUniStream(Within(50ms));  // nothing yet
  ASSERT_FALSE(u.ok());
  std::thread waiter([&] {
    auto r = p.viewer->AcceptUniStream(Context());
    EXPECT_TRUE(!r.ok() && Is(r.error(), ErrApplicationClose))
        << (r.ok() ? "a stream" : r.error().message());
  });
  p.host->CloseWithError(3, "replaced by a new viewer");
  p.host->CloseWithError(0, "second close is ignored");
  ASSERT_TRUE(p.viewer->WaitEnded(Within(10s)));
  waiter.join();
  CloseCause v = p.viewer->Cause();
  EXPECT_EQ(v.kind, CloseCause::Kind::Application);
  EXPECT_EQ(v.code, 3u);
  EXPECT_EQ(v.reason, "replaced by a new viewer");
  EXPECT_TRUE(v.remote);
  EXPECT_EQ(v.String(), "quic: closed by peer: code 3 \"replaced by a new viewer\"");
  CloseCause h = p.host->Cause();
  EXPECT_EQ(h.kind, CloseCause::Kind::Application);
  EXPECT_EQ(h.code, 3u);
  EXPECT_FALSE(h.remote);
  EXPECT_TRUE(Is(p.viewer->Err(), ErrConnClosed));
  EXPECT_FALSE(p.viewer->OpenUniStream().ok());
}

TEST(QuicClose, OnEndedRunsOnce) {
  Pair p;
  std::atomic<int> host_calls{0};
  Signal viewer_done, host_done;
  p.host->OnEnded([&] {
    host_calls++;
    host_done.Fire();
  });
  p.viewer->OnEnded([&] { viewer_done.Fire(); });
  p.viewer->CloseWithError(0, "");
  EXPECT_TRUE(viewer_done.Wait(Within(5s)));
  ASSERT_TRUE(host_done.Wait(Within(10s)));
  p.host->OnEnded([&] { host_calls++; });  // already ended: runs at once
  EXPECT_EQ(host_calls.load(), 2);
  EXPECT_TRUE(p.host->Cause().remote);
  EXPECT_EQ(p.host->Cause().code, 0u);
}

TEST(QuicClose, LastReferenceDroppedInsideOnEnded) {
  // The callback runs on the viewer's I/O thread and lets go of everything that
  // keeps that endpoint alive: it must wind down without joining itself.
  Pair p;
  auto holder = std::make_shared<std::shared_ptr<Conn>>(std::move(p.viewer));
  Signal done;
  (*holder)->OnEnded([holder, &done] {
    holder->reset();
    done.Fire();
  });
  holder.reset();
  p.host->CloseWithError(1, "bye");
  EXPECT_TRUE(done.Wait(Within(10s)));
}

TEST(QuicClose, DroppingTheLastHandleClosesTheConnection) {
  Pair p;
  p.viewer.reset();
  ASSERT_TRUE(p.host->WaitEnded(Within(10s)));
  EXPECT_EQ(p.host->Cause().kind, CloseCause::Kind::Application);
  EXPECT_TRUE(p.host->Cause().remote);
}

TEST(QuicClose, IdleTimeoutWhenThePeerVanishes) {
  Options o = TestOptions();
  o.idle_timeout = 600ms;
  o.keep_alive = 150ms;
  Pair p(o, o);
  // Keep-alive holds a quiet connection open well past the idle timeout.
  EXPECT_FALSE(p.host->WaitEnded(Within(1500ms)));
  EXPECT_FALSE(p.viewer->Cause().Ended());
  std::thread waiter([&] {
    auto u = p.host->AcceptUniStream(Context());  // ends with the connection
    EXPECT_TRUE(Is(u.error(), ErrIdleTimeout)) << u.error().message();
  });
  VanishForTesting(*p.viewer);
  ASSERT_TRUE(p.host->WaitEnded(Within(10s)));
  waiter.join();
  CloseCause c = p.host->Cause();
  EXPECT_EQ(c.kind, CloseCause::Kind::IdleTimeout);
  EXPECT_TRUE(Is(p.host->Err(), ErrIdleTimeout));
  EXPECT_THAT(c.String(), HasSubstr("idle timeout"));
}

TEST(QuicClose, CauseTexts) {
  using K = CloseCause::Kind;
  auto check = [](K kind, uint64_t code, const char* reason, bool remote, const char* want,
                  const Error& sentinel) {
    CloseCause c;
    c.kind = kind;
    c.code = code;
    c.reason = reason;
    c.remote = remote;
    EXPECT_EQ(c.String(), want);
    Error e = c.ToError();
    EXPECT_EQ(e.message(), want);
    EXPECT_TRUE(Is(e, sentinel));
    EXPECT_TRUE(Is(e, ErrConnClosed));
    // Read back from the error, also as a failed dial wraps it.
    for (const Error& got : {e, Error::Wrapped("quic: dial 192.0.2.1:7000: " + e.message(), e)}) {
      CloseCause back = EndOf(Wrap(got, "remote: read"));
      EXPECT_EQ(back.kind, kind);
      EXPECT_EQ(back.code, code);
      EXPECT_EQ(back.remote, remote);
      if (kind == K::Application || kind == K::Transport) EXPECT_EQ(back.reason, reason);
    }
  };
  check(K::Application, 0, "", true, "quic: closed by peer: code 0 \"\"", ErrApplicationClose);
  check(K::Application, 7, "host requires verification", false,
        "quic: closed by us: code 7 \"host requires verification\"", ErrApplicationClose);
  check(K::IdleTimeout, 0, "", false, "quic: idle timeout: no recent network activity",
        ErrIdleTimeout);
  check(K::Local, 0, "endpoint closed", false, "quic: canceled locally: endpoint closed",
        ErrLocalCancel);
  check(K::Transport, 0x12a, "host identity changed", true,
        "quic: transport error 0x12a by peer: \"host identity changed\"", ErrTransport);
  EXPECT_FALSE(CloseCause{}.ToError());
  EXPECT_EQ(EndOf(Error("remote: something else")).kind, K::None);
  EXPECT_EQ(EndOf(Error()).kind, K::None);
}

TEST(QuicEndpoint, CloseEndsEveryWaiter) {
  auto ep = Endpoint::Open("127.0.0.1:0", TestOptions());
  ASSERT_TRUE(ep.ok());
  auto ln = (*ep)->Listen(HostTLS());
  ASSERT_TRUE(ln.ok());
  EXPECT_FALSE((*ep)->Listen(HostTLS()).ok());  // one listener per endpoint
  // The same socket dials out too: a connection to itself.
  auto v = (*ep)->Dial(Within(10s), (*ep)->Addr(), ViewerTLS());
  ASSERT_TRUE(v.ok()) << v.error().message();
  auto h = (*ln)->Accept(Within(10s));
  ASSERT_TRUE(h.ok());
  auto s = (*v)->OpenStreamSync(Within(5s));
  ASSERT_TRUE(s.ok());
  std::thread reader([&] {
    uint8_t b[8];
    auto r = (*s)->Read(b);
    EXPECT_TRUE(Is(r.error(), ErrLocalCancel)) << r.error().message();
  });
  std::this_thread::sleep_for(30ms);
  (*ep)->Close();
  reader.join();
  EXPECT_EQ((*h)->Cause().kind, CloseCause::Kind::Local);
  EXPECT_FALSE((*ep)->Dial(Within(1s), (*ep)->Addr(), ViewerTLS()).ok());
}

TEST(QuicLoad, TwentyConnectionsAtOnce) {
  constexpr int conns = 20;
  Options opts = TestOptions();
  opts.max_handshakes_per_source = conns;  // all from this machine, all at once
  auto ln = Listen("127.0.0.1:0", HostTLS(), opts);
  ASSERT_TRUE(ln.ok());
  std::vector<std::thread> hosts;
  std::thread acceptor([&] {
    for (int i = 0; i < conns; i++) {
      auto c = (*ln)->Accept(Within(20s));
      if (!c) {
        // The viewers' dials end with the listener.
        ADD_FAILURE() << "accept: " << c.error().message();
        (*ln)->Close();
        return;
      }
      hosts.push_back(Worker({*c}, [c = *c]() -> Error {
        auto s = c->AcceptStream(Within(20s));
        if (!s) return s.error();
        auto [data, err] = ReadAll(**s);
        if (err) return err;
        if (Error e = (*s)->Write(data)) return e;
        if (Error e = (*s)->Close()) return e;
        c->WaitEnded(Within(20s));
        return Error();
      }));
    }
  });
  std::vector<std::thread> viewers;
  std::atomic<int> ok{0};
  for (int i = 0; i < conns; i++) {
    viewers.emplace_back([&, i] {
      auto c = Dial(Within(20s), (*ln)->Addr(), ViewerTLS(), TestOptions());
      if (!c) {
        ADD_FAILURE() << "dial " << i << ": " << c.error().message();
        return;
      }
      Error err = [&]() -> Error {
        auto s = (*c)->OpenStreamSync(Within(20s));
        if (!s) return s.error();
        auto msg = Pattern(50000 + 1000 * i, i);
        if (Error e = (*s)->Write(msg)) return e;
        if (Error e = (*s)->Close()) return e;
        auto [back, e] = ReadAll(**s);
        if (e) return e;
        if (back == msg) ok++;
        return Error();
      }();
      EXPECT_FALSE(err) << "viewer " << i << ": " << err.message();
      // Also ends the host's worker for this connection, failed or not.
      (*c)->CloseWithError(0, "");
    });
  }
  for (auto& t : viewers) t.join();
  acceptor.join();
  for (auto& t : hosts) t.join();
  EXPECT_EQ(ok.load(), conns);
}

}  // namespace
}  // namespace vl::quic
