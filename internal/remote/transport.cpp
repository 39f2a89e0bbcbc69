// The session's view of a QUIC connection, and the listener viewers connect to.
#include "remote/codec.h"
#include "remote/session.h"
#include "remote/session_internal.h"

namespace vl::remote {

namespace {

class quicControl final : public controlStream {
 public:
  explicit quicControl(std::shared_ptr<quic::Stream> s) : s_(std::move(s)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override { return s_->Read(buf); }
  Error Write(std::span<const uint8_t> data) override { return s_->Write(data); }
  void SetReadDeadline(std::optional<TimePoint> t) override { s_->SetReadDeadline(t); }

 private:
  std::shared_ptr<quic::Stream> s_;
};

class quicUpdate final : public updateStream {
 public:
  Error Write(std::span<const uint8_t> data) override { return s->Write(data); }
  Error Close() override { return s->Close(); }
  void CancelWrite(uint64_t code) override { s->CancelWrite(code); }
  void SetWriteDeadline(std::optional<TimePoint> t) override { s->SetWriteDeadline(t); }

  std::shared_ptr<quic::SendStream> s;
};

class quicConnTransport final : public sessionTransport {
 public:
  explicit quicConnTransport(std::shared_ptr<quic::Conn> c) : c_(std::move(c)) {}

  Result<std::shared_ptr<controlStream>> acceptControl(const Context& ctx) override {
    auto s = c_->AcceptStream(ctx);
    if (!s) return s.error();
    return std::shared_ptr<controlStream>(std::make_shared<quicControl>(std::move(*s)));
  }

  Result<std::shared_ptr<updateStream>> openUpdate() override {
    auto s = c_->OpenUniStream();
    if (!s) return s.error();
    // The wrappers are kept and reused once the pump lets go of them: at most the
    // update in flight and a new one exist at a time.
    for (auto& u : pool_) {
      if (u.use_count() == 1) {
        u->s = std::move(*s);
        return std::shared_ptr<updateStream>(u);
      }
    }
    pool_.push_back(std::make_shared<quicUpdate>());
    pool_.back()->s = std::move(*s);
    return std::shared_ptr<updateStream>(pool_.back());
  }

  std::string alpn() const override { return c_->ALPN(); }
  quic::Conn::PathStats path() const override { return c_->Path(); }
  std::vector<std::vector<uint8_t>> peerCertificates() const override {
    return c_->PeerCertificates();
  }
  void onEnded(std::function<void()> fn) override { c_->OnEnded(std::move(fn)); }

 private:
  std::shared_ptr<quic::Conn> c_;
  std::vector<std::shared_ptr<quicUpdate>> pool_;
};

}  // namespace

std::unique_ptr<sessionTransport> quicTransport(std::shared_ptr<quic::Conn> conn) {
  return std::make_unique<quicConnTransport>(std::move(conn));
}

Result<std::shared_ptr<quic::Listener>> listen(std::string_view addr, int highestVersion,
                                               const trust::Certificate& identity,
                                               std::function<quic::Admission(std::string_view, bool)> admit) {
  // The listener demands a certificate of every viewer and checks it against no
  // authority: admission judges its fingerprint.
  quic::TlsConfig tls{identity.PEM(), alpnList(highestVersion), nullptr};
  tls.admit = std::move(admit);
  // The transport settings both sides share are quic::Options' defaults.
  return quic::Listen(addr, tls);
}

}  // namespace vl::remote
