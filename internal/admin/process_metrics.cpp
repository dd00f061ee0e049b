/*
 * Reads the process's figures afresh on each call and writes them as metric families, keeping no
 * state between calls. The helpers report failure by value (no fields, 0 or -1), and the families
 * that depend on that source are then skipped while the others still go out.
 */
#include "internal/admin/process_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace accrual::admin {

namespace {

// The fields of /proc/self/stat after the command name, which may itself
// hold spaces and parentheses: field 3 (state) comes first.
std::vector<std::string> statFields() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  if (!std::getline(in, line)) return {};
  // The last parenthesis ends the name: in "7 (a) b) S 1" the fields start at S, not at b).
  auto close = line.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

// The system's boot time in seconds since the epoch, from /proc/stat.
double bootTime() {
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("btime ", 0) == 0) return std::stod(line.substr(6));
  }
  return 0;
}

double openFiles() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  double n = 0;
  while (dirent* e = readdir(dir)) {
    // Skips the "." and ".." entries, which are no descriptors.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n - 1;  // the directory being read is one of them
}

}  // namespace

void ExposeProcess(Exposition& out) {
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  // Numbered as in proc(5), field 3 first.
  std::vector<std::string> f = statFields();
  auto field = [&f](std::size_t n) { return std::stod(f.at(n - 3)); };
  // Field 24, the highest used, sits at index 21, so 22 entries are enough. Ticks is a divisor
  // below, and sysconf gives -1 on failure.
  if (f.size() >= 22 && ticks > 0) {
    out.Family("process_cpu_seconds_total", "counter",
               "Total user and system CPU time spent in seconds.");
    // Both times are in clock ticks: 250 and 50 at 100 ticks a second make 3 seconds.
    out.Sample("process_cpu_seconds_total", {}, (field(14) + field(15)) / ticks);
    out.Family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
    out.Sample("process_virtual_memory_bytes", {}, field(23));
    out.Family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    // Resident size is counted in pages, unlike the virtual size above, which is in bytes already.
    out.Sample("process_resident_memory_bytes", {}, field(24) * page);
    if (double boot = bootTime(); boot > 0) {
      out.Family("process_start_time_seconds", "gauge",
                 "Start time of the process since unix epoch in seconds.");
      // Field 22 counts ticks from boot, so the boot time turns it into an epoch time.
      out.Sample("process_start_time_seconds", {}, boot + field(22) / ticks);
    }
  }
  if (double open = openFiles(); open >= 0) {
    out.Family("process_open_fds", "gauge", "Number of open file descriptors.");
    out.Sample("process_open_fds", {}, open);
  }
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    out.Family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
    // The soft limit, the one the kernel enforces.
    out.Sample("process_max_fds", {}, static_cast<double>(lim.rlim_cur));
  }
}

}  // namespace accrual::admin
