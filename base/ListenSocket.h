// Network sockets: the one routine that opens a listening TCP socket, shared
// by the HTTP server and the TCP file transfer.
//
// Nothing is thrown: a failing call returns false and stores errno in *aError
// when given. Every function may run on any thread at once.
#pragma once

#include <cstdint>
#include <string>

namespace hyfs {

// Opens a TCP socket listening on aPort (0: a free port the system picks) of
// aAddress, an IPv4 or IPv6 address in text form (anything else: EINVAL);
// an empty aAddress means every local address: IPv6 with IPv4 mapped onto
// the same socket, or IPv4 alone where the host has no IPv6 (a port in use
// or refused is not tried again). The socket is close-on-exec and blocking,
// reuses the address of an ended listener, and has the system's longest
// backlog. Stores its descriptor in aFd; the caller closes it.
bool ListenTcp(const std::string& aAddress, uint16_t aPort, int& aFd, int* aError = nullptr);

// The local port a bound socket has, or 0.
uint16_t SocketLocalPort(int aFd);

}  // namespace hyfs
