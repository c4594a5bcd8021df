/* SendfileSender: the plain reference sender of bench/tcp_transfer.sh, the
 * bare way to send a file over TCP: one blocking socket, and sendfile asked
 * for everything that is left until the file is out, so that the kernel moves
 * the bytes from the page cache to the socket without a copy into the
 * process.
 *
 *   SendfileSender FILE PORT
 *
 * Listens on 127.0.0.1:PORT, sends FILE to the first connection, closes it
 * and exits (status 2 when it cannot listen there, 1 on any other
 * failure). The stream is the file's bytes alone,
 * as the service's plain data after "/DOWNLOADEXV2".
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "AcceptOne.h"

static int Fail(const char* aWhat) {
  fprintf(stderr, "SendfileSender: %s\n", aWhat);
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 3) return Fail("usage: SendfileSender FILE PORT");
  signal(SIGPIPE, SIG_IGN);
  const int file = open(argv[1], O_RDONLY);
  struct stat state;
  if (file < 0 || fstat(file, &state) != 0) return Fail("cannot open the file");
  const int fd = AcceptOne((unsigned short)atoi(argv[2]));
  if (fd == -2) return Fail("cannot listen") + 1; /* 2: the caller may try another port */
  if (fd < 0) return Fail("accept failed");

  off_t offset = 0;
  while (offset < state.st_size) {
    const ssize_t put = sendfile(fd, file, &offset, (size_t)(state.st_size - offset));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return Fail("sendfile failed");
  }
  close(fd);
  close(file);
  return 0;
}
