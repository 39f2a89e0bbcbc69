// The system headers behind socket addresses, which Windows and POSIX systems keep
// in different places. Only the UDP platform layer includes this.
#pragma once

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace vl::quic::sys {

// Readies the system's socket library for this process (Winsock wants that before
// any other call); a no-op where there is nothing to ready.
void initSockets();

}  // namespace vl::quic::sys
