// hyfs-kill-at-syscall: runs a program under a seccomp filter that ends it,
// as a kill would, at one exact system call, so that an end-to-end test can
// show what the program leaves behind when it dies at that point.
//
//   hyfs-kill-at-syscall [--chown-to UID] [--pwrite] [--no-tmpfile] PROGRAM [ARG...]
//
//   --chown-to UID  the process dies at its first fchown or fchownat to UID
//   --pwrite        the process dies at its first pwrite64
//   --no-tmpfile    open(at) with O_TMPFILE fails with EOPNOTSUPP, as on a
//                   file system without unnamed files
//
// The death is SIGSYS from the kernel (SECCOMP_RET_KILL_PROCESS), with no
// core file: no handler runs and nothing is flushed, as with SIGKILL. Only
// x86-64 system calls are matched; the filter is inherited by the program's
// children and threads.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr unsigned kArgLow(int aIndex) { return offsetof(struct seccomp_data, args) + 8 * aIndex; }

struct TFilter {
  std::vector<sock_filter> Code;

  void Load(unsigned aOffset) { Code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, aOffset)); }
  // Answers aAction when the system call is aNumber and (with aArg >= 0) its
  // argument aArg, masked with aMask, equals aValue.
  void Match(int aNumber, int aArg, unsigned aMask, unsigned aValue, unsigned aAction) {
    Load(offsetof(struct seccomp_data, nr));
    const unsigned char skip = aArg < 0 ? 1 : 4;  // the instructions after the jump, up to the answer
    Code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(aNumber), 0, skip));
    if (aArg >= 0) {
      Load(kArgLow(aArg));
      Code.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, aMask));
      Code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, aValue, 0, 1));
    }
    Code.push_back(BPF_STMT(BPF_RET | BPF_K, aAction));
  }
};

int Usage() {
  std::fprintf(stderr, "usage: hyfs-kill-at-syscall [--chown-to UID] [--pwrite] [--no-tmpfile] PROGRAM [ARG...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  TFilter filter;
  filter.Load(offsetof(struct seccomp_data, arch));
  // Another architecture's numbers mean other calls: allow them all.
  filter.Code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
  filter.Code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  int at = 1;
  for (; at < argc && std::strncmp(argv[at], "--", 2) == 0; ++at) {
    const std::string option = argv[at];
    if (option == "--chown-to" && at + 1 < argc) {
      const unsigned uid = static_cast<unsigned>(std::strtoul(argv[++at], nullptr, 10));
      filter.Match(SYS_fchown, 1, ~0u, uid, SECCOMP_RET_KILL_PROCESS);
      filter.Match(SYS_fchownat, 2, ~0u, uid, SECCOMP_RET_KILL_PROCESS);
    } else if (option == "--pwrite") {
      filter.Match(SYS_pwrite64, -1, 0, 0, SECCOMP_RET_KILL_PROCESS);
    } else if (option == "--no-tmpfile") {
      // O_TMPFILE holds O_DIRECTORY: only both bits together are asked for.
      filter.Match(SYS_openat, 2, O_TMPFILE, O_TMPFILE, SECCOMP_RET_ERRNO | EOPNOTSUPP);
      filter.Match(SYS_open, 1, O_TMPFILE, O_TMPFILE, SECCOMP_RET_ERRNO | EOPNOTSUPP);
    } else {
      return Usage();
    }
  }
  if (at >= argc) return Usage();
  filter.Code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));

  const struct rlimit noCore = {0, 0};
  const sock_fprog program = {static_cast<unsigned short>(filter.Code.size()), filter.Code.data()};
  if (::setrlimit(RLIMIT_CORE, &noCore) != 0 || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
    std::perror("hyfs-kill-at-syscall");
    return 125;
  }
  ::execv(argv[at], argv + at);
  std::perror(argv[at]);
  return 127;
}
