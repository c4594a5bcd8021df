/*
 * Opens listening TCP sockets: ListenTcp turns the text address into an IPv4 or IPv6 socket
 * address and hands it to ListenOn, which creates, configures, binds and listens, closing the
 * socket again on any failure. With no address it tries a dual-family IPv6 wildcard first and
 * falls back to the IPv4 wildcard. SocketLocalPort reads back the port actually bound, as needed
 * after asking for port 0.
 */
#include "base/ListenSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace hyfs {

namespace {

bool Fail(int aErrno, int* aError) {
  if (aError != nullptr) *aError = aErrno;
  return false;
}

// Binds and listens on one socket of aAddress's family.
bool ListenOn(const sockaddr* aAddress, socklen_t aLength, bool aBothFamilies, int& aFd, int* aError) {
  const int fd = ::socket(aAddress->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(errno, aError);
  const int on = 1;
  const int off = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  // Where the system refuses both families on one socket, IPv6 alone is
  // still better than nothing.
  if (aBothFamilies) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  if (::bind(fd, aAddress, aLength) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // errno is saved before close, which may overwrite it.
    const int error = errno;
    ::close(fd);
    return Fail(error, aError);
  }
  aFd = fd;
  return true;
}

}  // namespace

bool ListenTcp(const std::string& aAddress, uint16_t aPort, int& aFd, int* aError) {
  sockaddr_in6 v6 = {};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(aPort);
  sockaddr_in v4 = {};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(aPort);
  if (!aAddress.empty()) {
    // IPv4 text is tried first; IPv6 text fails that parse and is tried next.
    if (::inet_pton(AF_INET, aAddress.c_str(), &v4.sin_addr) == 1)
      return ListenOn(reinterpret_cast<sockaddr*>(&v4), sizeof(v4), false, aFd, aError);
    if (::inet_pton(AF_INET6, aAddress.c_str(), &v6.sin6_addr) == 1)
      return ListenOn(reinterpret_cast<sockaddr*>(&v6), sizeof(v6), false, aFd, aError);
    return Fail(EINVAL, aError);
  }
  v6.sin6_addr = in6addr_any;
  // The first attempt's errno goes to a local, so the caller sees only the error of the attempt
  // that decides the outcome.
  int error = 0;
  if (ListenOn(reinterpret_cast<sockaddr*>(&v6), sizeof(v6), true, aFd, &error)) return true;
  // Without IPv6 on the host, IPv4 alone; a port in use is in use for both.
  if (error == EADDRINUSE || error == EACCES) return Fail(error, aError);
  v4.sin_addr.s_addr = htonl(INADDR_ANY);
  return ListenOn(reinterpret_cast<sockaddr*>(&v4), sizeof(v4), false, aFd, aError);
}

uint16_t SocketLocalPort(int aFd) {
  sockaddr_storage bound = {};
  socklen_t length = sizeof(bound);
  if (::getsockname(aFd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return 0;
  if (bound.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  if (bound.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  // Any other family, or a failed getsockname, reads as 0.
  return 0;
}

}  // namespace hyfs
