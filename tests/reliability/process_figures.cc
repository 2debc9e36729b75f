/*
 * Scans the kernel's status text line by line until the key with its colon turns up, then reads
 * the number after it.
 */
#include "tests/reliability/process_figures.h"

#include <fstream>

namespace reliability {

long Process_Status_Figure(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::string wanted = key + ":";
  std::string word;
  while (status >> word) {
    if (word == wanted) {
      long value = -1;
      status >> value;
      return value;
    }
    status.ignore(1 << 20, '\n');
  }
  return -1;
}

}  // namespace reliability
