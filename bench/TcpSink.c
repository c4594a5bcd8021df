/* TcpSink: the one receiving end of bench/tcp_transfer.sh, for our service and
 * every peer alike. It reads a TCP stream into a 1 MiB buffer and drops the
 * bytes, so the receiver is never what limits a sender, and it measures the
 * transfer and the CPU time the sending process used meanwhile.
 *
 *   TcpSink --port P --size N [--pid SENDER]  connects to 127.0.0.1:P (trying
 *                                             again while nothing listens)
 *   TcpSink --fd F --size N [--pid SENDER]    reads the open socket F
 *
 * The clock and the sender's CPU (utime + stime of /proc/SENDER/stat, every
 * thread of the process) run from before the connect (or the first read) to
 * the N-th byte; the CPU is read every 8 MiB as well, and the last reading
 * counts when the sender has already gone at the end. Its own CPU (user +
 * system, getrusage) is taken over the same window. Prints "RESULT
 * mbps=<MB/s> sink_cpu_s_per_gb=<its own CPU seconds per 10^9 bytes>
 * cpu_s_per_gb=<sender CPU seconds per 10^9 bytes>" (the last only with
 * --pid); exit status 1 when the stream ends before N bytes.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define BUFFER_SIZE (1 << 20)
#define SAMPLE_BYTES (8 << 20)

static double Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* CPU seconds process aPid has used, or -1. */
static double CpuSeconds(long aPid) {
  char path[64];
  char text[4096];
  snprintf(path, sizeof(path), "/proc/%ld/stat", aPid);
  FILE* file = fopen(path, "r");
  if (file == NULL) return -1;
  const size_t length = fread(text, 1, sizeof(text) - 1, file);
  fclose(file);
  text[length] = '\0';
  const char* rest = strrchr(text, ')');
  unsigned long utime = 0, stime = 0;
  /* After the name: state, then fields 4 to 13, then utime and stime. */
  if (rest == NULL || sscanf(rest + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
    return -1;
  return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

/* CPU seconds this process has used. */
static double OwnCpuSeconds(void) {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return (double)(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         (double)(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

static int Connect(int aPort) {
  struct sockaddr_in address;
  memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons((unsigned short)aPort);
  for (int i = 0; i < 500; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd >= 0 && connect(fd, (struct sockaddr*)&address, sizeof(address)) == 0) return fd;
    if (fd >= 0) close(fd);
    usleep(10000);
  }
  fprintf(stderr, "TcpSink: cannot connect to port %d\n", aPort);
  exit(1);
}

int main(int argc, char** argv) {
  int port = 0, fd = -1;
  long pid = 0;
  long long size = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--port") == 0) port = atoi(argv[i + 1]);
    else if (strcmp(argv[i], "--fd") == 0) fd = atoi(argv[i + 1]);
    else if (strcmp(argv[i], "--pid") == 0) pid = atol(argv[i + 1]);
    else if (strcmp(argv[i], "--size") == 0) size = atoll(argv[i + 1]);
    else {
      fprintf(stderr, "TcpSink: unknown option %s\n", argv[i]);
      return 1;
    }
  }
  char* buffer = malloc(BUFFER_SIZE);
  if (buffer == NULL || size <= 0 || (fd < 0 && port <= 0)) {
    fprintf(stderr, "usage: TcpSink (--port P | --fd F) --size N [--pid SENDER]\n");
    return 1;
  }
  const double cpuBefore = pid > 0 ? CpuSeconds(pid) : 0;
  const double ownBefore = OwnCpuSeconds();
  const double begin = Now();
  if (fd < 0) fd = Connect(port);
  long long left = size;
  long long sinceSample = 0;
  double cpuAfter = cpuBefore;
  while (left > 0) {
    const ssize_t got = recv(fd, buffer, left < BUFFER_SIZE ? (size_t)left : BUFFER_SIZE, 0);
    if (got <= 0) {
      fprintf(stderr, "TcpSink: the stream ended %lld bytes short\n", left);
      return 1;
    }
    left -= got;
    /* A peer that has sent everything may end (and be reaped) before the
     * last bytes are read: its CPU is also sampled on the way. */
    sinceSample += got;
    if (pid > 0 && sinceSample >= SAMPLE_BYTES) {
      const double cpu = CpuSeconds(pid);
      if (cpu >= 0) cpuAfter = cpu;
      sinceSample = 0;
    }
  }
  const double seconds = Now() - begin;
  const double own = OwnCpuSeconds() - ownBefore;
  if (pid > 0) {
    const double cpu = CpuSeconds(pid);
    if (cpu >= 0) cpuAfter = cpu;
  }
  close(fd);
  printf("RESULT mbps=%.1f sink_cpu_s_per_gb=%.3f", (double)size / seconds / 1e6, own / ((double)size / 1e9));
  if (pid > 0) printf(" cpu_s_per_gb=%.3f", (cpuAfter - cpuBefore) / ((double)size / 1e9));
  printf("\n");
  free(buffer);
  return 0;
}
