// Starts a program with signals ignored or blocked, as a launcher may hand them down through exec:
//   signal_launcher [--ignore NAME]... [--block NAME]... PROGRAM [ARG]...
// NAME is one of TERM, INT, HUP, CHLD, PIPE. Exits with 127 when PROGRAM cannot be started.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

int SignalNumber(const char* name) {
  static const struct {
    const char* name;
    int signo;
  } kSignals[] = {
      {"TERM", SIGTERM}, {"INT", SIGINT}, {"HUP", SIGHUP}, {"CHLD", SIGCHLD}, {"PIPE", SIGPIPE}};
  for (const auto& s : kSignals) {
    if (std::strcmp(s.name, name) == 0) return s.signo;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t blocked;
  sigemptyset(&blocked);
  int i = 1;
  for (; i + 1 < argc; i += 2) {
    const bool ignore = std::strcmp(argv[i], "--ignore") == 0;
    if (!ignore && std::strcmp(argv[i], "--block") != 0) break;
    int signo = SignalNumber(argv[i + 1]);
    if (signo == 0) {
      std::fprintf(stderr, "signal_launcher: unknown signal %s\n", argv[i + 1]);
      return 2;
    }
    if (ignore) {
      ::signal(signo, SIG_IGN);
    } else {
      sigaddset(&blocked, signo);
    }
  }
  if (i >= argc) {
    std::fprintf(stderr, "usage: signal_launcher [--ignore NAME]... [--block NAME]... PROGRAM\n");
    return 2;
  }
  ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
  ::execv(argv[i], argv + i);
  std::perror(argv[i]);
  return 127;
}
