// ChildProcess: one program started by a test, with its standard output and error captured to files.
//
// Start() spawns the program (posix_spawn, so it is safe in a test process that already runs threads) with
// stdin on /dev/null and stdout/stderr going to two files in a private temporary directory. The object owns
// the child: if it still runs when the object is destroyed, it is killed (SIGKILL) and reaped, so a failing
// test never leaves a process behind. Not thread-safe: use one ChildProcess from one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace test_support {

struct ChildOptions {
  // Variables set for the child on top of this process's environment (a name given here replaces it).
  std::vector<std::pair<std::string, std::string>> env = {};
  // Variables removed from the child's environment.
  std::vector<std::string> unset_env = {};
  // The child's working directory; empty keeps this process's.
  std::string working_directory = {};
  // An existing directory for the files of the child's stdout and stderr, which the caller removes (so that
  // whoever cleans up after a killed test process removes them too); empty: a private temporary directory,
  // removed with the object.
  std::string output_directory = {};
};

class ChildProcess {
 public:
  // How a Wait ended.
  struct Status {
    bool timed_out = false;  // the child still runs
    bool exited = false;     // it called exit: exit_code is valid
    int exit_code = -1;
    int term_signal = 0;     // it was killed by this signal (exited is false)
    std::string Describe() const;  // "exit 0", "signal 9", "timed out", for test messages
  };

  static constexpr std::chrono::milliseconds kForever{-1};

  ChildProcess();
  ~ChildProcess();  // kills (SIGKILL) and reaps a child that still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `program` (a path, or a name looked up in PATH) with the arguments after argv[0], which is the
  // program itself. Returns false with a reason in *error if it cannot be spawned. Only one Start per object.
  bool Start(const std::string& program, const std::vector<std::string>& args, const ChildOptions& options = {},
             std::string* error = nullptr);

  pid_t Pid() const { return pid_; }
  bool Running() const { return pid_ > 0 && !reaped_; }
  // Sends a signal; false if the child is gone or kill fails.
  bool Signal(int sig);
  // Waits at most `timeout` (kForever: no limit) for the child to end and reaps it. Once it has ended, later
  // calls give the same status at once.
  Status Wait(std::chrono::milliseconds timeout = kForever);

  // What the child has written so far.
  std::string Stdout() const;
  std::string Stderr() const;
  const std::string& StdoutPath() const { return stdout_path_; }
  const std::string& StderrPath() const { return stderr_path_; }
  // Waits until the child's stdout (or stderr) contains `text`; false when the time is up or the child ended
  // without writing it.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout, bool from_stderr = false);

 private:
  std::unique_ptr<TempDir> output_dir_;
  std::string stdout_path_;
  std::string stderr_path_;
  pid_t pid_ = -1;
  int pidfd_ = -1;  // -1 when the kernel has no pidfd_open: Wait then polls
  bool reaped_ = false;
  Status status_;
};

// The whole content of a file ("" if it cannot be read).
std::string ReadWholeFile(const std::string& path);

}  // namespace test_support
