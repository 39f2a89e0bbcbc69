// A host that tests script message by message, made of the transport and the codecs,
// so the viewer side can be checked against exact bytes without the session server.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/sys.h"
#include "proto/proto.h"
#include "quic/quic.h"
#include "remote/codec.h"
#include "tile/tile.h"
#include "trust/trust.h"

namespace vl::remote::testing {

// A fresh identity, made in a throwaway directory.
inline trust::Certificate NewCertificate() {
  Result<std::string> dir = sys::MakeTempDir("vl-remote-test-");
  if (!dir) std::abort();
  Result<trust::Certificate> c = trust::Identity(*dir);
  (void)sys::RemoveAll(*dir);
  if (!c) std::abort();
  return *c;
}

inline const trust::Certificate& HostCertificate() {
  static const trust::Certificate c = NewCertificate();
  return c;
}
inline const trust::Certificate& ViewerCertificate() {
  static const trust::Certificate c = NewCertificate();
  return c;
}

// A context that ends after d; its canceller lives as long as the test program.
inline Context Within(Duration d) {
  static std::mutex mu;
  static std::vector<Canceler> keep;
  auto [ctx, cancel] = WithTimeout(Context(), d);
  std::lock_guard lk(mu);
  keep.push_back(cancel);
  return ctx;
}

inline quic::Options TestTransport() {
  quic::Options o;
  o.idle_timeout = std::chrono::seconds(5);
  o.keep_alive = std::chrono::seconds(1);
  o.handshake_timeout = std::chrono::seconds(3);
  return o;
}

// One viewer connection as the scripted host sees it.
struct HostSide {
  std::shared_ptr<quic::Conn> conn;
  std::shared_ptr<quic::Stream> ctrl;
  const codec* cd = nullptr;
  proto::Msg hello;

  Error Welcome(const proto::WelcomeV1& w) { return cd->writeWelcome(*ctrl, w); }
  Error Receipt(uint64_t opID, uint8_t status) { return cd->writeReceipt(*ctrl, opID, status); }
  // The next viewer message.
  Result<proto::Msg> Next() { return cd->readClientMsg(*ctrl); }
  // One picture update on a stream of its own: the bytes as given.
  Error SendRaw(std::span<const uint8_t> bytes) {
    Result<std::shared_ptr<quic::SendStream>> st = conn->OpenUniStream();
    if (!st) return st.error();
    if (Error err = (*st)->Write(bytes)) return err;
    return (*st)->Close();
  }
  // One update carrying the tiles idxs of f (all of them when empty).
  Error SendPicture(uint32_t seq, const tile::Frame& f, std::vector<int> idxs = {}) {
    if (idxs.empty()) {
      for (int i = 0; i < f.Tiles(); i++) idxs.push_back(i);
    }
    Result<std::vector<uint8_t>> payload = tile::Encode(f, idxs);
    if (!payload) return payload.error();
    auto h = proto::EncodePictureHeader(
        {seq, static_cast<uint16_t>(f.W), static_cast<uint16_t>(f.H)});
    std::vector<uint8_t> all(h.begin(), h.end());
    all.insert(all.end(), payload->begin(), payload->end());
    return SendRaw(all);
  }
  // Reads viewer messages until an ack arrives; its sequence number.
  Result<uint32_t> NextAck() {
    for (;;) {
      Result<proto::Msg> m = Next();
      if (!m) return m.error();
      if (m->Type == proto::TypeAck) return m->Seq;
    }
  }
};

class ScriptedHost {
 public:
  explicit ScriptedHost(std::vector<std::string> alpn = alpnList(1),
                        const trust::Certificate& id = HostCertificate()) {
    Result<std::shared_ptr<quic::Listener>> ln =
        quic::Listen("127.0.0.1:0", quic::TlsConfig{id.PEM(), std::move(alpn), nullptr},
                     TestTransport());
    if (!ln) {
      ADD_FAILURE() << ln.error().message();
      return;
    }
    ln_ = *ln;
    fp_ = id.Fingerprint();
  }
  ~ScriptedHost() {
    if (ln_) ln_->Close();
  }

  std::string Addr() const { return ln_ ? ln_->Addr() : std::string(); }
  const std::string& Fingerprint() const { return fp_; }

  // The next connection, its control stream and its hello.
  Result<HostSide> Accept(const Context& ctx) {
    Result<std::shared_ptr<quic::Conn>> c = ln_->Accept(ctx);
    if (!c) return c.error();
    HostSide s;
    s.conn = *c;
    Result<const codec*> cd = codecFor(s.conn->ALPN());
    if (!cd) return cd.error();
    s.cd = *cd;
    Result<std::shared_ptr<quic::Stream>> st = s.conn->AcceptStream(ctx);
    if (!st) return st.error();
    s.ctrl = *st;
    Result<proto::Msg> hello = s.cd->readClientMsg(*s.ctrl);
    if (!hello) return hello.error();
    s.hello = *hello;
    return s;
  }

 private:
  std::shared_ptr<quic::Listener> ln_;
  std::string fp_;
};

}  // namespace vl::remote::testing
