/* AcceptOne: the listening half of the C reference senders of
 * bench/tcp_transfer.sh. Listens on 127.0.0.1:aPort and answers the first
 * connection made there, the listener closed; -2 when it cannot listen on
 * that port (the caller may try another), -1 when the accept fails.
 */
#ifndef HYFS_BENCH_ACCEPT_ONE_H
#define HYFS_BENCH_ACCEPT_ONE_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int AcceptOne(unsigned short aPort) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  if (listener < 0) return -2;
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  struct sockaddr_in address;
  memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(aPort);
  if (bind(listener, (struct sockaddr*)&address, sizeof(address)) != 0 || listen(listener, 1) != 0) {
    close(listener);
    return -2;
  }
  const int fd = accept(listener, NULL, NULL);
  close(listener);
  return fd < 0 ? -1 : fd;
}

#endif
