// POSIX side of the QUIC platform layer, as Linux has it: recvmmsg/sendmmsg batches,
// UDP GSO where the kernel takes it, an eventfd wake-up and ppoll with a nanosecond
// timeout. The plain mode uses only recvfrom/sendto/poll-shaped calls, the set that
// a Winsock implementation of this interface (udp_win.cpp) has.
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "quic/udp.h"
#include "quic/udp_sys.h"

#ifndef UDP_SEGMENT
// Implements UdpSocket with a non-blocking Linux socket and an eventfd. Open creates, binds and
// tunes the socket, then hands both descriptors to a LinuxSocket, which closes them when
// destroyed. Recv and Send pick a batched or a one-at-a-time path, and a send of several datagrams
// first tries kernel segmentation unless plain mode or an earlier refusal rules it out. RecvError
// and SendError turn errno into results, where an empty queue or a full buffer is a count and not
// an error. Wait sleeps on both descriptors, so a Wake from another thread ends it.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace vl::quic::sys {

namespace {

// Sizes the on-stack arrays of the batched calls, and also limits the segments of one GSO send.
constexpr size_t maxBatch = 64;

// Reads errno, so call it before anything that may change it, such as close.
Error SysErr(const char* what) { return Errorf("quic: {}: {}", what, std::strerror(errno)); }

// Wake touches only evfd_, which stays fixed after construction, and so may run beside the other
// methods. Connect and Send change connected_ and gso_ without a lock.
class LinuxSocket final : public UdpSocket {
 public:
  LinuxSocket(int fd, int evfd, bool plain, bool gro)
      : fd_(fd), evfd_(evfd), plain_(plain), gso_(!plain), gro_(gro) {}
  ~LinuxSocket() override {
    ::close(fd_);
    ::close(evfd_);
  }

  Error Connect(const Addr& peer) override {
    if (::connect(fd_, peer.sa(), peer.len) != 0) return SysErr("connect");
    // From here on the send paths leave out their address argument, and the kernel uses this peer.
    connected_ = true;
    return Error();
  }

  Addr LocalAddr() const override {
    Addr a;
    socklen_t len = sizeof a.raw;
    if (::getsockname(fd_, a.sa(), &len) == 0) a.len = len;
    return a;
  }

  // With GRO the kernel hands over runs of datagrams as one (on loopback, what the
  // sender's GSO made stays one buffer end to end), which saves most of the
  // per-datagram work.
  size_t SlotSize() const override { return gro_ ? 65536 : 2048; }
  // A coalesced run needs a slot of 64 KiB, so fewer are offered: 4 x 65536 is 256 KiB of buffers,
  // against 64 x 2048 = 128 KiB without GRO.
  size_t MaxSlots() const override { return gro_ ? 4 : maxBatch; }

  Result<size_t> Recv(RecvSlot* slots, size_t n) override {
    if (n == 0) return size_t{0};
    if (plain_) return RecvPlain(slots, n);
    n = std::min(n, maxBatch);
    mmsghdr msgs[maxBatch];
    iovec iov[maxBatch];
    struct alignas(cmsghdr) Ctl {
      char b[CMSG_SPACE(sizeof(int))];
    };
    Ctl ctl[maxBatch];
    for (size_t i = 0; i < n; i++) {
      iov[i] = {slots[i].buf, slots[i].cap};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = slots[i].from.raw;
      // Goes in as the room for the address and comes back as its real length, which is copied to
      // from.len below.
      msgs[i].msg_hdr.msg_namelen = sizeof slots[i].from.raw;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      if (gro_) {
        msgs[i].msg_hdr.msg_control = ctl[i].b;
        msgs[i].msg_hdr.msg_controllen = sizeof ctl[i].b;
      }
    }
    int r;
    do {
      r = ::recvmmsg(fd_, msgs, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return RecvError();
    size_t out = 0;
    for (int i = 0; i < r; i++) {
      if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;  // larger than any packet we allow
      // A dropped datagram leaves a gap, which later ones move down to fill. If the second of
      // three was truncated, the third has i = 2 and out = 1, so its bytes go into slot 1 and 2 is
      // returned. The bytes are copied because each slot keeps the caller's buffer; this relies on
      // slots of equal capacity.
      if (out != static_cast<size_t>(i)) {
        std::memcpy(slots[out].buf, slots[i].buf, msgs[i].msg_len);
        slots[out].from = slots[i].from;
        slots[out].from.len = msgs[i].msg_hdr.msg_namelen;
      }
      slots[out].len = msgs[i].msg_len;
      slots[out].from.len = msgs[i].msg_hdr.msg_namelen;
      slots[out].seg = 0;
      if (gro_) {
        for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
          if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
            int seg = 0;
            std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
            // A segment size that does not cut the data means a single datagram, and seg stays 0.
            // With seg 1200, 3100 bytes are read as 1200, 1200 and 700.
            if (seg > 0 && static_cast<size_t>(seg) < msgs[i].msg_len) {
              slots[out].seg = static_cast<size_t>(seg);
            }
          }
        }
      }
      out++;
    }
    return out;
  }

  Result<size_t> Send(const Addr& to, const uint8_t* buf, size_t total, size_t seg) override {
    if (total == 0) return size_t{0};
    // Rounds up to count a short last datagram: 47500 bytes at seg 1200 give 48699 / 1200 = 40.
    // seg must not be 0.
    size_t count = (total + seg - 1) / seg;
    if (gso_ && count > 1) return SendGso(to, buf, total, seg, count);
    if (plain_) return SendPlain(to, buf, total, seg, count);
    return SendBatch(to, buf, total, seg, count);
  }

  WaitResult Wait(bool want_write, int64_t timeout_ns) override {
    pollfd pf[2] = {{fd_, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0},
                    {evfd_, POLLIN, 0}};
    timespec ts{};
    timespec* tsp = nullptr;
    // 1500000000 ns becomes 1 s and 500000000 ns. A negative timeout leaves tsp null, which ppoll
    // takes as no limit.
    if (timeout_ns >= 0) {
      ts.tv_sec = static_cast<time_t>(timeout_ns / 1000000000);
      ts.tv_nsec = static_cast<long>(timeout_ns % 1000000000);
      tsp = &ts;
    }
    WaitResult w;
    int r = ::ppoll(pf, 2, tsp, nullptr);
    // A timeout and a signal both end here with every flag false, so the caller must check its own
    // clock.
    if (r <= 0) return w;
    if (pf[1].revents & POLLIN) {
      // Reading sets the counter back to zero, so several wake-ups count as one. Left unread, it
      // would make every later ppoll return at once.
      uint64_t v;
      ssize_t rr = ::read(evfd_, &v, sizeof v);
      (void)rr;
    }
    w.readable = pf[0].revents & POLLIN;
    w.writable = pf[0].revents & POLLOUT;
    // The kernel reports POLLERR without being asked for it.
    w.failed = pf[0].revents & POLLERR;
    return w;
  }

  void Wake() override {
    // The count stays until Wait reads it, so a wake-up that comes before the wait is not lost.
    uint64_t one = 1;
    ssize_t r = ::write(evfd_, &one, sizeof one);
    (void)r;
  }

 private:
  Result<size_t> RecvError() {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    if (errno == ECONNREFUSED) return ErrRefused;
    return SysErr("receive");
  }

  Result<size_t> RecvPlain(RecvSlot* slots, size_t n) {
    size_t got = 0;
    while (got < n) {
      socklen_t alen = sizeof slots[got].from.raw;
      ssize_t r;
      do {
        // With MSG_TRUNC the call returns the datagram's full length even when it exceeds cap,
        // which is how the check below spots a cut one. A dropped datagram does not advance got,
        // so its slot is used again.
        r = ::recvfrom(fd_, slots[got].buf, slots[got].cap, MSG_DONTWAIT | MSG_TRUNC,
                       slots[got].from.sa(), &alen);
      } while (r < 0 && errno == EINTR);
      if (r < 0) {
        if (got > 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (got > 0) break;
        return RecvError();
      }
      if (static_cast<size_t>(r) > slots[got].cap) continue;  // truncated: drop
      slots[got].len = static_cast<size_t>(r);
      slots[got].seg = 0;
      slots[got].from.len = alen;
      got++;
    }
    return got;
  }

  Result<size_t> SendError(size_t sent) {
    // The short count tells the caller to send the rest later, once the socket is writable.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return sent;
    if (errno == ECONNREFUSED) return ErrRefused;
    // Anything else (an unroutable address, say) loses these datagrams, which QUIC
    // treats as loss; report them as gone so the caller does not spin on them.
    return sent + 1;
  }

  Result<size_t> SendGso(const Addr& to, const uint8_t* buf, size_t total, size_t seg,
                         size_t count) {
    // The kernel takes at most 64 segments in one call.
    size_t sent = 0;
    while (sent < count) {
      size_t n = std::min(count - sent, maxBatch);
      size_t off = sent * seg;
      // 99500 bytes at seg 1000 are 100 datagrams: the first round sends 64000 bytes, the second
      // starts there and sends the remaining 35500.
      size_t len = std::min(total - off, n * seg);
      iovec iov{const_cast<uint8_t*>(buf + off), len};
      msghdr m{};
      if (!connected_) {
        m.msg_name = const_cast<unsigned char*>(to.raw);
        m.msg_namelen = to.len;
      }
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(uint16_t))] = {};
      // A lone datagram needs no cutting and goes without the control message.
      if (n > 1) {
        m.msg_control = cbuf;
        m.msg_controllen = sizeof cbuf;
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        uint16_t s16 = static_cast<uint16_t>(seg);
        std::memcpy(CMSG_DATA(c), &s16, sizeof s16);
      }
      ssize_t r;
      do {
        r = ::sendmsg(fd_, &m, 0);
      } while (r < 0 && errno == EINTR);
      if (r < 0) {
        if (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP) {
          gso_ = false;  // this kernel or device will not segment for us
          Result<size_t> rest = plain_ ? SendPlain(to, buf + off, total - off, seg, count - sent)
                                       : SendBatch(to, buf + off, total - off, seg, count - sent);
          if (!rest.ok()) return rest;
          // The fallback counts from off, so the datagrams of earlier rounds are added.
          return sent + *rest;
        }
        return SendError(sent);
      }
      sent += n;
    }
    return sent;
  }

  Result<size_t> SendBatch(const Addr& to, const uint8_t* buf, size_t total, size_t seg,
                           size_t count) {
    size_t sent = 0;
    while (sent < count) {
      size_t n = std::min(count - sent, maxBatch);
      mmsghdr msgs[maxBatch];
      iovec iov[maxBatch];
      for (size_t i = 0; i < n; i++) {
        size_t off = (sent + i) * seg;
        iov[i] = {const_cast<uint8_t*>(buf + off), std::min(seg, total - off)};
        msgs[i] = {};
        if (!connected_) {
          msgs[i].msg_hdr.msg_name = const_cast<unsigned char*>(to.raw);
          msgs[i].msg_hdr.msg_namelen = to.len;
        }
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int r;
      do {
        r = ::sendmmsg(fd_, msgs, static_cast<unsigned>(n), 0);
      } while (r < 0 && errno == EINTR);
      if (r < 0) return SendError(sent);
      sent += static_cast<size_t>(r);
      // sendmmsg reports an error only when the first message fails; a later failure shows as a
      // short count, so stop and return what went out.
      if (static_cast<size_t>(r) < n) break;
    }
    return sent;
  }

  Result<size_t> SendPlain(const Addr& to, const uint8_t* buf, size_t total, size_t seg,
                           size_t count) {
    for (size_t i = 0; i < count; i++) {
      size_t off = i * seg;
      ssize_t r;
      do {
        r = connected_ ? ::send(fd_, buf + off, std::min(seg, total - off), 0)
                       : ::sendto(fd_, buf + off, std::min(seg, total - off), 0, to.sa(), to.len);
      } while (r < 0 && errno == EINTR);
      if (r < 0) {
        Result<size_t> e = SendError(i);
        // A count equal to i means the buffer is full, so stop. i + 1 means only this datagram was
        // lost, and the loop goes on with the next.
        if (!e.ok() || *e == i) return e;
      }
    }
    return count;
  }

  int fd_;
  int evfd_;
  bool plain_;
  // Cleared at the first refusal and never set again, so later sends skip the attempt.
  bool gso_;
  bool gro_;
  bool connected_ = false;
};

}  // namespace

// Nothing to ready here, but Resolve calls it on every system.
void initSockets() {}

Result<std::unique_ptr<UdpSocket>> UdpSocket::Open(const Addr& local, const SocketOptions& o) {
  int family = local.sa()->sa_family;
  // The send calls pass no MSG_DONTWAIT, so SOCK_NONBLOCK is what keeps them from blocking.
  int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return SysErr("socket");
  // This has to come before bind, after which the option can no longer be changed.
  if (family == AF_INET6) {
    int off = 0;  // accept IPv4 too on a wildcard IPv6 socket
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (::bind(fd, local.sa(), local.len) != 0) {
    Error e = Errorf("quic: listen udp {}: {}", FormatAddr(local), std::strerror(errno));
    ::close(fd);
    return e;
  }
  // Large buffers ride out the bursts of a big update; the forcing variants pass
  // the system limit when we are allowed to, the plain ones up to it otherwise.
  int sz = static_cast<int>(std::min<size_t>(o.buffer_bytes, 1u << 30));
  // The forcing option needs CAP_NET_ADMIN. If both calls fail, the socket keeps the system's
  // default size.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &sz, sizeof sz) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &sz, sizeof sz) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
  }
  int evfd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (evfd < 0) {
    Error e = SysErr("eventfd");
    ::close(fd);
    return e;
  }
  int one = 1;
  // Plain mode must leave GRO off: RecvPlain reads no control message and would take a merged run
  // for one datagram.
  bool gro = !o.plain && ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
  return std::unique_ptr<UdpSocket>(new LinuxSocket(fd, evfd, o.plain, gro));
}

// glibc keeps freed memory of a thread's arena mapped while anything above it
// lives; trimming also gives back the free pages between live blocks.
void ReleaseFreeMemory() { (void)malloc_trim(0); }

}  // namespace vl::quic::sys
