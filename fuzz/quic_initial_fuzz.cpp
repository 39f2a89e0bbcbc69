// A client's first datagram into the server side of the transport. The input is a
// recipe applied to a real ClientHello rather than the datagram itself, so that
// nearly every input survives packet protection and reaches the TLS handshake: it
// picks the hello, edits its extensions (drop, replace, add; the transport
// parameters among them), flips bytes, splits it over CRYPTO frames, adds raw
// frames and a second coalesced packet, and chooses the connection ids and version.
// The datagram is then protected with the Initial keys as a client would.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "fuzz_util.h"
#include "testsupport/identity.h"
#include "testsupport/quic_initial.h"
#include "testsupport/quic_testing.h"

namespace {

using vl::testsupport::Bytes;
namespace ts = vl::testsupport;

// Reads the recipe from the front; past its end every value is zero.
class Recipe {
 public:
  Recipe(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  uint8_t U8() { return at_ < n_ ? d_[at_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(U8() << 8 | U8()); }
  uint32_t U32() { return static_cast<uint32_t>(U16()) << 16 | U16(); }
  Bytes Take(size_t max) {
    size_t n = std::min<size_t>(U8() % (max + 1), n_ - at_);
    Bytes b(d_ + at_, d_ + at_ + n);
    at_ += n;
    return b;
  }
  Bytes Rest() {
    Bytes b(d_ + at_, d_ + n_);
    at_ = n_;
    return b;
  }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t at_ = 0;
};

struct Ext {
  uint16_t type;
  Bytes body;
};

// A ClientHello taken apart at its extensions, and put together again with the
// lengths recomputed.
struct Hello {
  Bytes head;  // from the legacy version up to the extensions' length
  std::vector<Ext> exts;

  static Hello Parse(const Bytes& msg) {
    Hello h;
    size_t at = 4 + 2 + 32;
    at += 1 + msg[at];                         // session id
    at += 2 + (msg[at] << 8 | msg[at + 1]);    // cipher suites
    at += 1 + msg[at];                         // compression methods
    h.head.assign(msg.begin() + 4, msg.begin() + static_cast<ptrdiff_t>(at));
    size_t end = at + 2 + (msg[at] << 8 | msg[at + 1]);
    for (at += 2; at + 4 <= end;) {
      uint16_t type = static_cast<uint16_t>(msg[at] << 8 | msg[at + 1]);
      size_t len = msg[at + 2] << 8 | msg[at + 3];
      h.exts.push_back({type, Bytes(msg.begin() + static_cast<ptrdiff_t>(at + 4),
                                    msg.begin() + static_cast<ptrdiff_t>(at + 4 + len))});
      at += 4 + len;
    }
    return h;
  }

  Bytes Build() const {
    Bytes e;
    for (const Ext& x : exts) {
      e.push_back(static_cast<uint8_t>(x.type >> 8));
      e.push_back(static_cast<uint8_t>(x.type));
      e.push_back(static_cast<uint8_t>(x.body.size() >> 8));
      e.push_back(static_cast<uint8_t>(x.body.size()));
      e.insert(e.end(), x.body.begin(), x.body.end());
    }
    size_t body = head.size() + 2 + e.size();
    Bytes m{1, static_cast<uint8_t>(body >> 16), static_cast<uint8_t>(body >> 8),
            static_cast<uint8_t>(body)};
    m.insert(m.end(), head.begin(), head.end());
    m.push_back(static_cast<uint8_t>(e.size() >> 8));
    m.push_back(static_cast<uint8_t>(e.size()));
    m.insert(m.end(), e.begin(), e.end());
    return m;
  }

  Ext* Find(uint16_t type) {
    for (Ext& x : exts) {
      if (x.type == type) return &x;
    }
    return nullptr;
  }
};

constexpr uint16_t TransportParamsExt = 0x39;

struct World {
  std::unique_ptr<vl::quic::ServerHarness> server;
  std::vector<Hello> hellos;
};

World& TheWorld() {
  static World* w = [] {
    auto* w = new World;
    vl::quic::TlsConfig tls;
    tls.identity_pem = ts::IdentityPEM();
    tls.alpn = {"vorla/1", "vorla"};
    vl::quic::Options opts;
    opts.handshake_timeout = std::chrono::seconds(1);
    auto s = vl::quic::ServerHarness::Open(tls, opts);
    if (!s.ok()) vl::fuzz::Fail("server:", s.error().message());
    w->server = std::move(*s);
    // The hellos differ in what they offer; the transport parameters' extension is
    // filled in per input.
    const std::vector<std::string> offers[] = {
        {"vorla/1"}, {"vorla", "vorla/1"}, {}, {"vorla/2"}};
    for (const auto& alpn : offers) {
      w->hellos.push_back(Hello::Parse(ts::ClientHello({alpn, Bytes{0}})));
    }
    return w;
  }();
  return *w;
}

void Edit(Recipe& r, Hello& h, const Bytes& scid) {
  if (Ext* tp = h.Find(TransportParamsExt)) tp->body = ts::ClientTransportParams(scid);
  for (int n = r.U8() % 5; n > 0; n--) {
    switch (r.U8() % 5) {
      case 0: {  // drop an extension
        uint16_t type = r.U16();
        std::erase_if(h.exts, [&](const Ext& x) { return x.type == type; });
        break;
      }
      case 1:  // transport parameters of the recipe's making
        if (Ext* tp = h.Find(TransportParamsExt)) tp->body = r.Take(255);
        break;
      case 2: {  // another body for an extension
        if (h.exts.empty()) break;
        h.exts[r.U8() % h.exts.size()].body = r.Take(64);
        break;
      }
      case 3: {  // one more extension, anywhere
        Ext x{r.U16(), r.Take(64)};
        size_t at = h.exts.empty() ? 0 : r.U8() % (h.exts.size() + 1);
        h.exts.insert(h.exts.begin() + static_cast<ptrdiff_t>(at), std::move(x));
        break;
      }
      case 4:  // append a transport parameter: id, then length and value
        if (Ext* tp = h.Find(TransportParamsExt)) {
          ts::PutVarint(tp->body, r.U16() % 0x40);
          Bytes v = r.Take(16);
          ts::PutVarint(tp->body, v.size());
          tp->body.insert(tp->body.end(), v.begin(), v.end());
        }
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = TheWorld();
  Recipe r(data, size);
  uint8_t flags = r.U8();
  Bytes dcid(8 + r.U8() % 13, 0), scid(r.U8() % 21, 0);
  for (size_t i = 0; i < dcid.size(); i++) dcid[i] = static_cast<uint8_t>(i * 7 + 1);
  for (size_t i = 0; i < scid.size(); i++) scid[i] = static_cast<uint8_t>(i * 5 + 3);

  Hello h = w.hellos[flags & 3];
  Edit(r, h, scid);
  Bytes hello = h.Build();
  for (int n = r.U8() % 4; n > 0; n--) {  // flip bytes anywhere in the message
    uint16_t at = r.U16();
    hello[at % hello.size()] ^= r.U8();
  }

  ts::InitialSpec in;
  in.version = (flags & 4) ? r.U32() : ts::QuicV1;
  in.dcid = dcid;
  in.scid = scid;
  if (flags & 8) in.token = r.Take(32);
  in.pn = r.U8();
  if (flags & 16) {  // the hello in two CRYPTO frames, the second first
    size_t cut = r.U16() % (hello.size() + 1);
    std::span<const uint8_t> all(hello);
    in.frames = ts::CryptoFrame(cut, all.subspan(cut));
    Bytes first = ts::CryptoFrame(0, all.first(cut));
    in.frames.insert(in.frames.end(), first.begin(), first.end());
  } else {
    in.frames = ts::CryptoFrame(0, hello);
  }
  Bytes extra = r.Take(64);  // raw frames of the recipe's making
  in.frames.insert(in.frames.end(), extra.begin(), extra.end());

  Bytes datagram;
  if (flags & 32) {  // a second packet coalesced behind the first
    in.pad_to = 0;
    datagram = ts::ProtectClientInitial(in);
    ts::InitialSpec more = in;
    more.pn = in.pn + 1;
    more.pad_to = datagram.size() < 1200 ? 1200 - datagram.size() : 0;
    more.frames = r.Rest();
    Bytes second = ts::ProtectClientInitial(more);
    datagram.insert(datagram.end(), second.begin(), second.end());
  } else {
    datagram = ts::ProtectClientInitial(in);
  }
  w.server->Feed(datagram);
  if (flags & 64) w.server->Feed(datagram);  // the same again, as a retransmission
  w.server->DropAll();
  if (w.server->Connections() != 0) vl::fuzz::Fail("connections left after DropAll");
  return 0;
}
