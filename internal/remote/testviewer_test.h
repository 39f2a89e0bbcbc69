// A minimal viewer over real QUIC for tests and benchmarks of the host side: it
// dials, says hello, reads the welcome, receives picture updates into its own
// picture and acknowledges each one.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "proto/proto.h"
#include "quic/quic.h"
#include "remote/codec.h"
#include "tile/tile.h"
#include "tile/v2.h"
#include "trust/trust.h"

namespace vl::remote::testing {

class Viewer {
 public:
  // Dials addr offering versions up to version (0, 1 or 2), pinning the host's fingerprint, and says hello;
  // a version-1 viewer then reads the welcome.
  static Result<std::unique_ptr<Viewer>> Connect(const Context& ctx, const std::string& addr,
                                                 const std::string& hostFingerprint,
                                                 const std::string& identityPEM, int version,
                                                 const proto::HelloV1& hello) {
    auto v = std::unique_ptr<Viewer>(new Viewer());
    quic::TlsConfig tls{identityPEM, alpnList(version),
                        [hostFingerprint](const std::vector<std::vector<uint8_t>>& chain) {
                          if (chain.empty()) return std::string("host sent no certificate");
                          if (trust::Fingerprint(std::span<const uint8_t>(chain[0])) !=
                              hostFingerprint) {
                            return std::string("host identity changed");
                          }
                          return std::string();
                        }};
    // The transport settings both sides share are quic::Options' defaults.
    auto conn = quic::Dial(ctx, addr, tls);
    if (!conn) return conn.error();
    v->conn = *conn;
    auto c = codecFor(v->conn->ALPN());
    if (!c) return c.error();
    v->codec = *c;
    auto control = v->conn->OpenStreamSync(ctx);
    if (!control) return control.error();
    v->control = *control;
    if (Error e = v->codec->writeHello(*v->control, hello)) return e;
    if (v->codec->version() >= 1) {
      auto m = v->codec->readHostMsg(*v->control);
      if (!m) return m.error();
      if (m->Type != proto::TypeWelcome) return Error("viewer: expected a welcome");
      v->welcome = m->Welcome;
    }
    return v;
  }

  // Receives the next update that is newer than the last, applies it to picture and
  // acknowledges it. Older updates are dropped unacknowledged.
  Result<proto::PictureHeader> Next(const Context& ctx) {
    for (;;) {
      auto st = conn->AcceptUniStream(ctx);
      if (!st) return st.error();
      size_t n = 0;
      Error err;
      for (;;) {
        if (buf_.size() - n < (256u << 10)) buf_.resize(std::max(buf_.size() * 2, n + (256u << 10)));
        auto r = (*st)->Read(std::span<uint8_t>(buf_.data() + n, buf_.size() - n));
        if (!r) {
          if (!Is(r.error(), ErrEOF)) err = r.error();
          break;
        }
        n += *r;
      }
      if (err) {
        (*st)->CancelRead(0);  // a reset update: wait for the next
        continue;
      }
      std::span<const uint8_t> update(buf_.data(), n);
      auto h = proto::ParsePictureHeader(update);
      if (!h) {
        if (Is(h.error(), proto::ErrShortHeader)) continue;
        return h.error();
      }
      if (h->Seq <= lastSeq) continue;
      if (codec->version() >= 2) {
        if (picture.W != h->W || picture.H != h->H) {
          picture = tile::Frame(h->W, h->H);
          dec_.Reset(h->W, h->H);
        }
        if (Error e = dec_.Apply(update.subspan(proto::PictureHeaderSize), rects_)) return e;
        picture.Pix = dec_.Picture().Pix;
        lossyTiles = dec_.LossyTiles();
      } else {
        if (picture.W != h->W || picture.H != h->H) picture = tile::Frame(h->W, h->H);
        if (Error e = tile::Decode(picture, update.subspan(proto::PictureHeaderSize), rects_)) return e;
      }
      lastSeq = h->Seq;
      lastPayload = n - proto::PictureHeaderSize;
      if (Error e = codec->writeAck(*control, h->Seq)) return e;
      return *h;
    }
  }

  std::shared_ptr<quic::Conn> conn;
  std::shared_ptr<quic::Stream> control;
  const remote::codec* codec = nullptr;
  proto::WelcomeV1 welcome;
  tile::Frame picture;
  uint32_t lastSeq = 0;
  size_t lastPayload = 0;
  size_t lossyTiles = 0;  // version 2: tiles whose pixels are not yet exact

 private:
  Viewer() = default;
  std::vector<uint8_t> buf_;
  std::vector<tile::Rect> rects_;
  tile::DecoderV2 dec_;
};

}  // namespace vl::remote::testing
