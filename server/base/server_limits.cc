/*
 * Works out defaults from the machine's cores and memory, and fits the configured pools and lines
 * to the open file limit. Fit_Pools_To_Open_File_Limit changes the limits it is given in place, so
 * it has to run before the pools and lines are built from them.
 */
#include "server/base/server_limits.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "server/base/request_log.h"

ServerLimits server_limits;

int32 Processor_Cores() {
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  return cores > 0 ? int32(std::min(cores, 1024L)) : 1;
}

int64 Default_Memory_Budget_Mib() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 1024;
  // Half the memory: 4194304 pages of 4096 bytes are 16 GiB, which gives 8192.
  return std::max<int64>(64, int64(pages) * int64(page_size) / 2 / (1024 * 1024));
}

int64 Fit_Pools_To_Open_File_Limit(ServerLimits* limits) {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return -1;
  if (files.rlim_cur < files.rlim_max) {
    rlimit raised = files;
    raised.rlim_cur = files.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
  }
  const int64 limit = files.rlim_cur == RLIM_INFINITY ? INT32_MAX : int64(files.rlim_cur);
  const int64 workers = int64(limits->learn_workers) + limits->think_workers;
  // A limit of 1024 fits (1024 - 48) / 6 = 162 workers. The floor of 2 leaves room for one worker
  // of each kind and keeps the clamp range below valid.
  const int64 fit = std::max<int64>(2, (limit - kDescriptorsReserved) / kDescriptorsPerWorker);
  // The lines give way before the workers do.
  const int64 spare = limit - kDescriptorsReserved - std::min(workers, fit) * kDescriptorsPerWorker;
  // With a limit of 256 and 8 workers, 256 - 48 - 48 = 160 descriptors are left, enough for 160 /
  // 7 = 22 lines.
  const int64 lines_fit = std::max<int64>(0, spare / kDescriptorsPerLine);
  if (limits->max_lines > lines_fit) {
    Log_Line("the open file limit is " + std::to_string(limit) + ": at most " + std::to_string(lines_fit) +
             " direct lines instead of " + std::to_string(limits->max_lines), LogPriority::kWarning);
    limits->max_lines = int32(lines_fit);
  }
  if (workers <= fit) return limit;
  // Both pools shrink in proportion; each keeps at least one worker.
  const int32 learn = int32(std::clamp<int64>(limits->learn_workers * fit / workers, 1, fit - 1));
  // For 30 learn and 10 think workers with room for 20, learn gets 30 * 20 / 40 = 15 and think the
  // other 5.
  const int32 think = int32(std::clamp<int64>(fit - learn, 1, limits->think_workers));
  Log_Line("the open file limit is " + std::to_string(limit) + ": " + std::to_string(workers) +
           " workers would need " + std::to_string(workers * kDescriptorsPerWorker + kDescriptorsReserved) +
           "; the pools are made smaller, " + std::to_string(learn) + " learn and " + std::to_string(think) +
           " think workers", LogPriority::kWarning);
  limits->learn_workers = learn;
  limits->think_workers = think;
  return limit;
}
