// A loopback UDP port that the system chose and this process holds: a port
// nobody else can listen on while it is held, or one free a moment ago once it
// is released.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace vl::e2e {

class HeldUDPPort {
 public:
  HeldUDPPort() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd_ < 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      Release();
      return;
    }
    addr_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~HeldUDPPort() { Release(); }
  HeldUDPPort(const HeldUDPPort&) = delete;
  HeldUDPPort& operator=(const HeldUDPPort&) = delete;

  // "127.0.0.1:PORT", or empty when no port could be had.
  const std::string& Addr() const { return addr_; }
  // Lets the port go; Addr() still names it.
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::string addr_;
};

}  // namespace vl::e2e
