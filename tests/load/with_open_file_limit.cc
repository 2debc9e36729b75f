// with_open_file_limit N PROGRAM [ARGS...]: runs PROGRAM with both the soft and the hard RLIMIT_NOFILE set
// to N, the way a system with a low descriptor limit would start it. The limit is set in this process and
// kept across the exec, so PROGRAM (same process id) can never raise it.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: with_open_file_limit N PROGRAM [ARGS...]\n");
    return 2;
  }
  const rlim_t limit = rlim_t(std::strtoul(argv[1], nullptr, 10));
  const rlimit files{limit, limit};
  if (setrlimit(RLIMIT_NOFILE, &files) != 0) {
    std::perror("with_open_file_limit: setrlimit");
    return 2;
  }
  execv(argv[2], argv + 2);
  std::perror("with_open_file_limit: exec");
  return 127;
}
