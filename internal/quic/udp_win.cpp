// Windows side of the QUIC platform layer, on Winsock: a dual-stack non-blocking
// socket read with WSARecvMsg and written with WSASendMsg so that replies leave from
// the address the peer wrote to, an event-object wake-up waited on together with
// the socket's own event, and a high-resolution waitable timer for sub-millisecond
// timeouts where the system has one. Send segmentation (UDP_SEND_MSG_SIZE) and
// receive coalescing (UDP_RECV_MAX_COALESCED_SIZE) are used only when the system
// takes them; every datagram can also go one call each, which is all some
// implementations of Winsock (Wine's) offer.
#include "quic/udp_sys.h"
// The extension functions and the control-message macros; after winsock2.h.
#include <mswsock.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

#include "quic/udp.h"

// Newer than mingw-w64 10's headers; the values are the system's.
#ifndef UDP_SEND_MSG_SIZE
#define UDP_SEND_MSG_SIZE 2
#endif
#ifndef UDP_RECV_MAX_COALESCED_SIZE
#define UDP_RECV_MAX_COALESCED_SIZE 3
#endif
#ifndef UDP_COALESCED_INFO
#define UDP_COALESCED_INFO 3
#endif
#ifndef SIO_UDP_NETRESET
#define SIO_UDP_NETRESET _WSAIOW(IOC_VENDOR, 15)
#endif
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace vl::quic::sys {

void initSockets() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA d;
    // A failure shows again, with its reason, in the first socket call.
    ::WSAStartup(MAKEWORD(2, 2), &d);
  });
}

namespace {

constexpr size_t maxBatch = 64;
// The largest payload of one UDP datagram, and so of one segmented send.
constexpr size_t maxUdpPayload = 65507;
// Peers whose local address is remembered; beyond that the oldest knowledge is
// dropped and the system's routing picks the source again.
constexpr size_t maxPeers = 4096;

std::string wsaText(int code) {
  std::string s = std::system_category().message(code);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) {
    s.pop_back();
  }
  if (s.empty()) return fmt::format("error {}", code);
  s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return fmt::format("{} ({})", s, code);
}

Error wsaErr(const char* what, int code) { return Errorf("quic: {}: {}", what, wsaText(code)); }

// Refused ports: Wine reports WSAECONNREFUSED, Windows WSAECONNRESET.
bool isRefused(int code) { return code == WSAECONNREFUSED || code == WSAECONNRESET; }

std::string peerKey(const Addr& a) { return std::string(reinterpret_cast<const char*>(a.raw), a.len); }

// The local address a datagram arrived at, as the control message gave it.
struct LocalInfo {
  bool v6 = false;
  IN6_PKTINFO p6{};
  IN_PKTINFO p4{};
};

class WinSocket final : public UdpSocket {
 public:
  WinSocket(SOCKET s, LPFN_WSARECVMSG recvmsg, HANDLE sock_ev, HANDLE wake_ev,
            HANDLE timer, bool gso, bool coalesce)
      : s_(s),
        recvmsg_(recvmsg),
        sock_ev_(sock_ev),
        wake_ev_(wake_ev),
        timer_(timer),
        gso_(gso),
        coalesce_(coalesce) {}

  ~WinSocket() override {
    ::closesocket(s_);
    ::CloseHandle(sock_ev_);
    ::CloseHandle(wake_ev_);
    if (timer_) ::CloseHandle(timer_);
  }

  Error Connect(const Addr& peer) override {
    if (::connect(s_, peer.sa(), static_cast<int>(peer.len)) != 0) {
      return wsaErr("connect", ::WSAGetLastError());
    }
    // A connected socket is told of unreachable ports, as on Linux; an unconnected
    // one keeps them out of its reads (Open turned that off).
    BOOL on = TRUE;
    DWORD got = 0;
    ::WSAIoctl(s_, SIO_UDP_CONNRESET, &on, sizeof on, nullptr, 0, &got, nullptr, nullptr);
    connected_ = true;
    return Error();
  }

  Addr LocalAddr() const override {
    Addr a;
    int len = sizeof a.raw;
    if (::getsockname(s_, a.sa(), &len) == 0) a.len = static_cast<uint32_t>(len);
    return a;
  }

  size_t SlotSize() const override { return coalesce_ ? 65536 : 2048; }
  size_t MaxSlots() const override { return coalesce_ ? 4 : maxBatch; }

  Result<size_t> Recv(RecvSlot* slots, size_t n) override {
    size_t got = 0;
    while (got < n) {
      RecvSlot& sl = slots[got];
      WSABUF buf{static_cast<ULONG>(std::min<size_t>(sl.cap, 1u << 30)),
                 reinterpret_cast<char*>(sl.buf)};
      alignas(WSACMSGHDR) char ctl[WSA_CMSG_SPACE(sizeof(IN6_PKTINFO)) +
                                   WSA_CMSG_SPACE(sizeof(IN_PKTINFO)) +
                                   WSA_CMSG_SPACE(sizeof(DWORD))];
      WSAMSG m{};
      m.name = sl.from.sa();
      m.namelen = sizeof sl.from.raw;
      m.lpBuffers = &buf;
      m.dwBufferCount = 1;
      m.Control = {sizeof ctl, ctl};
      DWORD len = 0;
      if (recvmsg_(s_, &m, &len, nullptr, nullptr) != 0) {
        int code = ::WSAGetLastError();
        if (code == WSAEWOULDBLOCK) break;
        if (code == WSAEMSGSIZE) continue;  // larger than any packet we allow: drop
        if (isRefused(code) || code == WSAENETRESET) {
          // Unconnected sockets hear of some other peer's closed port: not ours.
          if (!connected_ || !isRefused(code)) continue;
          if (got > 0) break;
          return ErrRefused;
        }
        if (got > 0) break;
        return wsaErr("receive", code);
      }
      if (m.dwFlags & MSG_TRUNC) continue;
      sl.len = len;
      sl.seg = 0;
      sl.from.len = static_cast<uint32_t>(m.namelen);
      LocalInfo local;
      bool have_local = false;
      for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&m); c; c = WSA_CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
          std::memcpy(&local.p6, WSA_CMSG_DATA(c), sizeof local.p6);
          local.v6 = have_local = true;
        } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          std::memcpy(&local.p4, WSA_CMSG_DATA(c), sizeof local.p4);
          have_local = true;
        } else if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_COALESCED_INFO) {
          DWORD seg = 0;
          std::memcpy(&seg, WSA_CMSG_DATA(c), sizeof seg);
          if (seg > 0 && seg < len) sl.seg = seg;
        }
      }
      if (have_local && pktinfo_ && !connected_) Remember(sl.from, local);
      got++;
    }
    // Whatever is left is reported readable by the next Wait without waiting on
    // the socket's event, which Winsock may not raise again for data already there.
    more_to_read_ = got == n && n > 0;
    return got;
  }

  Result<size_t> Send(const Addr& to, const uint8_t* buf, size_t total, size_t seg) override {
    if (total == 0) return size_t{0};
    size_t count = (total + seg - 1) / seg;
    size_t sent = 0;
    while (sent < count) {
      size_t off = sent * seg;
      size_t n = 1;
      if (gso_ && count - sent > 1) {
        n = std::min({count - sent, maxBatch, std::max<size_t>(1, maxUdpPayload / seg)});
      }
      size_t len = std::min(total - off, n * seg);
      bool withLocal = false;
      int code = SendOne(to, buf + off, len, n > 1 ? seg : 0, &withLocal);
      if (code == 0) {
        sent += n;
        continue;
      }
      if (code == WSAEINVAL || code == WSAEOPNOTSUPP || code == WSAENOPROTOOPT) {
        // A control message the system refuses: send again without it, and never
        // with it again.
        if (n > 1) {
          gso_ = false;
          continue;
        }
        if (withLocal) {
          pktinfo_ = false;
          continue;
        }
      }
      if (code == WSAEWOULDBLOCK || code == WSAENOBUFS) {
        write_ready_ = false;
        return sent;
      }
      if (isRefused(code) && connected_) return ErrRefused;
      // Anything else (an unroutable address, say) loses these datagrams, which QUIC
      // treats as loss; report them as gone so the caller does not spin on them.
      sent += n;
    }
    return sent;
  }

  // The socket's event also fires for readiness nobody asked about (writable while
  // only reading is wanted, or Winsock's first FD_WRITE arriving late), and some
  // timers end a little early; so the wait goes on until one of its own reasons holds.
  WaitResult Wait(bool want_write, int64_t timeout_ns) override {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline =
        timeout_ns > 0 ? Clock::now() + std::chrono::nanoseconds(timeout_ns) : Clock::time_point::max();
    for (;;) {
      const bool ready = more_to_read_ || (want_write && write_ready_);
      int64_t left = timeout_ns;
      if (ready || timeout_ns == 0) {
        left = 0;
      } else if (timeout_ns > 0) {
        left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
        if (left <= 0) left = 0;
      }
      const bool woke = waitOnce(left);
      WSANETWORKEVENTS ev{};
      if (::WSAEnumNetworkEvents(s_, sock_ev_, &ev) == 0) {
        if (ev.lNetworkEvents & FD_READ) more_to_read_ = true;
        if (ev.lNetworkEvents & FD_WRITE) write_ready_ = true;
      }
      WaitResult w;
      w.readable = more_to_read_;
      w.writable = want_write && write_ready_;
      if (w.readable || w.writable || woke || left == 0) return w;
    }
  }

  void Wake() override { ::SetEvent(wake_ev_); }

 private:
  // Sends one datagram, or (seg > 0) one run of seg-byte datagrams for the system
  // to cut; 0 or the Winsock error.
  int SendOne(const Addr& to, const uint8_t* data, size_t len, size_t seg, bool* withLocal) {
    WSABUF buf{static_cast<ULONG>(len), reinterpret_cast<char*>(const_cast<uint8_t*>(data))};
    alignas(WSACMSGHDR) char ctl[WSA_CMSG_SPACE(sizeof(IN6_PKTINFO)) +
                                 WSA_CMSG_SPACE(sizeof(DWORD))] = {};
    WSAMSG m{};
    if (!connected_) {
      m.name = const_cast<sockaddr*>(to.sa());
      m.namelen = static_cast<int>(to.len);
    }
    m.lpBuffers = &buf;
    m.dwBufferCount = 1;
    size_t used = 0;
    auto add = [&](int level, int type, const void* v, size_t n) {
      WSACMSGHDR* c = reinterpret_cast<WSACMSGHDR*>(ctl + used);
      c->cmsg_level = level;
      c->cmsg_type = type;
      c->cmsg_len = WSA_CMSG_LEN(n);
      std::memcpy(WSA_CMSG_DATA(c), v, n);
      used += WSA_CMSG_SPACE(n);
    };
    if (!connected_ && pktinfo_) {
      auto it = locals_.find(peerKey(to));
      if (it != locals_.end()) {
        *withLocal = true;
        if (it->second.v6) {
          add(IPPROTO_IPV6, IPV6_PKTINFO, &it->second.p6, sizeof it->second.p6);
        } else {
          add(IPPROTO_IP, IP_PKTINFO, &it->second.p4, sizeof it->second.p4);
        }
      }
    }
    if (seg > 0) {
      DWORD s = static_cast<DWORD>(seg);
      add(IPPROTO_UDP, UDP_SEND_MSG_SIZE, &s, sizeof s);
    }
    if (used > 0) m.Control = {static_cast<ULONG>(used), ctl};
    DWORD n = 0;
    if (::WSASendMsg(s_, &m, 0, &n, nullptr, nullptr) != 0) return ::WSAGetLastError();
    return 0;
  }

  void Remember(const Addr& peer, const LocalInfo& local) {
    std::string key = peerKey(peer);
    auto it = locals_.find(key);
    if (it != locals_.end()) {
      it->second = local;
      return;
    }
    if (locals_.size() >= maxPeers) locals_.clear();
    locals_.emplace(std::move(key), local);
  }

  // One wait on the socket's event, the wake-up and the timeout (negative: none);
  // whether a wake-up was taken.
  bool waitOnce(int64_t timeout_ns) {
    HANDLE hs[3] = {sock_ev_, wake_ev_, timer_};
    DWORD nh = 2;
    DWORD ms = INFINITE;
    if (timeout_ns == 0) {
      ms = 0;
    } else if (timeout_ns > 0) {
      LARGE_INTEGER due;
      due.QuadPart = -std::max<int64_t>(1, timeout_ns / 100);  // relative, in 100 ns
      if (timer_ && ::SetWaitableTimer(timer_, &due, 0, nullptr, nullptr, FALSE)) {
        nh = 3;
      } else {
        ms = static_cast<DWORD>(std::min<int64_t>((timeout_ns + 999999) / 1000000, INFINITE - 1));
      }
    }
    const DWORD r = ::WaitForMultipleObjects(nh, hs, FALSE, ms);
    if (nh == 3) ::CancelWaitableTimer(timer_);
    // Auto-reset: a wake-up that ended the wait is taken already; one that came
    // while another handle ended it is taken here, so it cannot end the next wait.
    const bool pending = ::WaitForSingleObject(wake_ev_, 0) == WAIT_OBJECT_0;
    return r == WAIT_OBJECT_0 + 1 || pending;
  }

  SOCKET s_;
  LPFN_WSARECVMSG recvmsg_;
  HANDLE sock_ev_;  // the socket's network events (WSAEventSelect)
  HANDLE wake_ev_;  // Wake's auto-reset event
  HANDLE timer_;    // high-resolution timer, or null where the system has none
  bool gso_;
  bool coalesce_;
  bool connected_ = false;
  bool pktinfo_ = true;  // replies name their source address
  bool more_to_read_ = false;
  bool write_ready_ = true;
  std::map<std::string, LocalInfo> locals_;
};

}  // namespace

Result<std::unique_ptr<UdpSocket>> UdpSocket::Open(const Addr& local, const SocketOptions& o) {
  initSockets();
  int family = local.sa()->sa_family;
  SOCKET s = ::WSASocketW(family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return wsaErr("socket", ::WSAGetLastError());
  auto fail = [&](Error e) -> Error {
    ::closesocket(s);
    return e;
  };
  DWORD off = 0, on = 1;
  if (family == AF_INET6) {
    // accept IPv4 too on a wildcard IPv6 socket
    ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off);
  }
  if (::bind(s, local.sa(), static_cast<int>(local.len)) != 0) {
    int code = ::WSAGetLastError();
    return fail(Errorf("quic: listen udp {}: {}", FormatAddr(local), wsaText(code)));
  }
  u_long nonblocking = 1;
  if (::ioctlsocket(s, FIONBIO, &nonblocking) != 0) return fail(wsaErr("ioctlsocket", ::WSAGetLastError()));
  // Until the socket is connected, an unreachable peer's ICMP must not fail the
  // reads that every other peer's datagrams come through.
  BOOL no = FALSE;
  DWORD got = 0;
  ::WSAIoctl(s, SIO_UDP_CONNRESET, &no, sizeof no, nullptr, 0, &got, nullptr, nullptr);
  ::WSAIoctl(s, SIO_UDP_NETRESET, &no, sizeof no, nullptr, 0, &got, nullptr, nullptr);
  // Large buffers ride out the bursts of a big update.
  int sz = static_cast<int>(std::min<size_t>(o.buffer_bytes, 1u << 30));
  ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&sz), sizeof sz);
  ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&sz), sizeof sz);
  // The address each datagram came to, so that the reply leaves from it.
  if (family == AF_INET6) {
    ::setsockopt(s, IPPROTO_IPV6, IPV6_PKTINFO, reinterpret_cast<const char*>(&on), sizeof on);
  }
  ::setsockopt(s, IPPROTO_IP, IP_PKTINFO, reinterpret_cast<const char*>(&on), sizeof on);

  GUID id = WSAID_WSARECVMSG;
  LPFN_WSARECVMSG recvmsg = nullptr;
  if (::WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &recvmsg, sizeof recvmsg,
                 &got, nullptr, nullptr) != 0 ||
      !recvmsg) {
    return fail(wsaErr("WSARecvMsg", ::WSAGetLastError()));
  }

  bool gso = false, coalesce = false;
  if (!o.plain) {
    DWORD v = 0;
    int vlen = sizeof v;
    gso = ::getsockopt(s, IPPROTO_UDP, UDP_SEND_MSG_SIZE, reinterpret_cast<char*>(&v), &vlen) == 0;
    DWORD max = 65535;
    coalesce = ::setsockopt(s, IPPROTO_UDP, UDP_RECV_MAX_COALESCED_SIZE,
                            reinterpret_cast<const char*>(&max), sizeof max) == 0;
  }

  HANDLE sock_ev = ::WSACreateEvent();
  if (sock_ev == WSA_INVALID_EVENT) return fail(wsaErr("event", ::WSAGetLastError()));
  if (::WSAEventSelect(s, sock_ev, FD_READ | FD_WRITE) != 0) {
    int code = ::WSAGetLastError();
    ::WSACloseEvent(sock_ev);
    return fail(wsaErr("event select", code));
  }
  HANDLE wake_ev = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!wake_ev) {
    DWORD code = ::GetLastError();
    ::WSACloseEvent(sock_ev);
    return fail(wsaErr("event", static_cast<int>(code)));
  }
  HANDLE timer = ::CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                          TIMER_ALL_ACCESS);
  return std::unique_ptr<UdpSocket>(
      new WinSocket(s, recvmsg, sock_ev, wake_ev, timer, gso, coalesce));
}

// The Windows heap gives back what it can by itself.
void ReleaseFreeMemory() {}

}  // namespace vl::quic::sys
