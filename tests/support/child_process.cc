/*
 * Spawns a program with its output going to files, then follows it until it has ended and been
 * reaped. Start records the pid and, where the kernel offers one, a pidfd. Wait is the one place
 * that collects the exit status; it sets reaped_, on which Running, Signal and the destructor rely
 * so as not to signal a pid that may belong to another process by then. WaitForOutput rereads the
 * output file and uses short Waits as its pause, which also lets it notice the child's end.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace test_support {

namespace {

using Clock = std::chrono::steady_clock;

// Uses the raw system call, as the C library may have no wrapper. Returns -1 when the headers lack
// the call or the kernel refuses it, and Wait then falls back to short sleeps.
int OpenPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#else
  (void)pid;
#endif
  return -1;
}

// Drops the inherited entries named in env or unset_env, then appends env. A replaced variable
// therefore appears once and not twice, and a name given in both lists ends up set.
std::vector<std::string> ChildEnvironment(const ChildOptions& options) {
  std::vector<std::string> result;
  auto overridden = [&options](const std::string& entry) {
    std::string name = entry.substr(0, entry.find('='));
    for (const auto& [key, value] : options.env) {
      if (key == name) return true;
    }
    for (const auto& key : options.unset_env) {
      if (key == name) return true;
    }
    return false;
  };
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (!overridden(*entry)) result.emplace_back(*entry);
  }
  for (const auto& [key, value] : options.env) result.push_back(key + "=" + value);
  return result;
}

// The pointers lead into the strings themselves, so the vector must stay alive and unchanged until
// the spawn call has returned. The closing null is how exec finds the end of the list.
std::vector<char*> PointerArray(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

std::string ChildProcess::Status::Describe() const {
  if (timed_out) return "timed out";
  if (exited) return "exit " + std::to_string(exit_code);
  if (term_signal != 0) return "signal " + std::to_string(term_signal);
  return "not started";
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

ChildProcess::ChildProcess() = default;

ChildProcess::~ChildProcess() {
  if (Running()) {
    kill(pid_, SIGKILL);
    // A killed child stays a zombie until it is waited for. SIGKILL can't be caught, so waiting
    // without a limit is acceptable here.
    Wait(kForever);
  }
  if (pidfd_ >= 0) close(pidfd_);
}

bool ChildProcess::Start(const std::string& program, const std::vector<std::string>& args,
                         const ChildOptions& options, std::string* error) {
  auto fail = [error](const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
  };
  // pid_ keeps its value after the child has ended, so a finished object can't be started again
  // either.
  if (pid_ > 0) return fail("ChildProcess::Start called twice");
  if (options.output_directory.empty()) {
    output_dir_ = std::make_unique<TempDir>("cogniflux-child");
    stdout_path_ = output_dir_->File("stdout");
    stderr_path_ = output_dir_->File("stderr");
  } else {
    stdout_path_ = options.output_directory + "/stdout";
    stderr_path_ = options.output_directory + "/stderr";
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!options.working_directory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.working_directory.c_str());
  }
  // The child starts with default signal handling and an empty mask, whatever the test process set up.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<std::string> env_strings = ChildEnvironment(options);
  std::vector<char*> argv = PointerArray(argv_strings);
  std::vector<char*> envp = PointerArray(env_strings);

  pid_t pid = -1;
  // posix_spawnp returns the error number and need not set errno, hence strerror(rc) below.
  int rc = posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return fail("cannot start " + program + ": " + std::strerror(rc));
  pid_ = pid;
  pidfd_ = OpenPidfd(pid_);
  return true;
}

bool ChildProcess::Signal(int sig) { return Running() && kill(pid_, sig) == 0; }

ChildProcess::Status ChildProcess::Wait(std::chrono::milliseconds timeout) {
  // A child that was never started gives the default status, "not started". One already reaped
  // gives the stored status, since waitpid can report it only once.
  if (pid_ <= 0 || reaped_) return status_;
  const bool forever = timeout.count() < 0;
  const auto deadline = Clock::now() + (forever ? std::chrono::milliseconds(0) : timeout);
  for (;;) {
    int raw = 0;
    // WNOHANG never blocks. The waiting is done further down, where it can be limited by the
    // timeout.
    pid_t done = waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      status_ = Status{};
      if (WIFEXITED(raw)) {
        status_.exited = true;
        status_.exit_code = WEXITSTATUS(raw);
      } else if (WIFSIGNALED(raw)) {
        status_.term_signal = WTERMSIG(raw);
      }
      return status_;
    }
    if (done < 0 && errno != EINTR) {  // not our child any more (reaped elsewhere)
      reaped_ = true;
      status_ = Status{};
      return status_;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Checked only after waitpid, so a timeout of zero still looks once, and a child that ends
    // right at the deadline is reported as ended. The time-out is not stored in status_, so a
    // later Wait can still get the real result.
    if (!forever && left.count() <= 0) {
      Status pending;
      pending.timed_out = true;
      return pending;
    }
    // Sleeps at most a second at a time: 2500 ms left gives slices of about 1000, 1000 and 500.
    // The cap also makes the cast to int fit.
    int slice = forever ? 1000 : static_cast<int>(std::min<long long>(left.count(), 1000));
    if (pidfd_ >= 0) {
      pollfd entry{pidfd_, POLLIN, 0};
      // A pidfd becomes readable when its process ends, so this returns at once in that case. The
      // result is not needed, because the loop asks waitpid again.
      poll(&entry, 1, slice);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(slice, 5)));
    }
  }
}

std::string ChildProcess::Stdout() const { return ReadWholeFile(stdout_path_); }
std::string ChildProcess::Stderr() const { return ReadWholeFile(stderr_path_); }

bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout, bool from_stderr) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const bool ended = !Running();  // taken before reading, so the last output is always looked at
    if ((from_stderr ? Stderr() : Stdout()).find(text) != std::string::npos) return true;
    if (ended || Clock::now() >= deadline) return false;
    // The child writes to a plain file, which offers nothing to wait on: look again shortly, or sooner
    // when the child ends.
    Wait(std::chrono::milliseconds(5));
  }
}

}  // namespace test_support
