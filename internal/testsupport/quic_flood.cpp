#include "testsupport/quic_flood.h"

#include <chrono>
#include <thread>

#include "base/clock.h"
#include "base/format.h"
#include "testsupport/quic_initial.h"

namespace vl::testsupport {

Result<InitialFlood> InitialFlood::Open(std::string_view to, int sources) {
  InitialFlood f;
  auto dest = quic::sys::Resolve(to, false);
  if (!dest.ok()) return dest.error();
  f.to_ = *dest;
  for (int i = 0; i < sources; i++) {
    std::string from = sources == 1 ? "127.0.0.1:0" : fmt::format("127.0.1.{}:0", i + 1);
    auto a = quic::sys::Resolve(from, true);
    if (!a.ok()) return a.error();
    auto sock = quic::sys::UdpSocket::Open(*a, quic::sys::SocketOptions{});
    if (!sock.ok()) return sock.error();
    f.socks_.push_back(std::move(*sock));
  }
  return f;
}

void InitialFlood::Send(int count, int rate) {
  const Bytes scid(8, 0x33);
  InitialSpec in;
  in.scid = scid;
  in.frames = CryptoFrame(0, ClientHello({{"vorla/1"}, ClientTransportParams(scid)}));
  const auto start = Clock::now();
  for (int i = 0; i < count; i++) {
    std::this_thread::sleep_until(start + i * std::chrono::microseconds(1000000 / rate));
    in.dcid.assign(16, 0);
    for (int b = 0; b < 8; b++) in.dcid[b] = static_cast<uint8_t>(serial_ >> (8 * b));
    serial_++;
    Bytes d = ProtectClientInitial(in);
    (void)socks_[static_cast<size_t>(i) % socks_.size()]->Send(to_, d.data(), d.size(), d.size());
  }
}

}  // namespace vl::testsupport
