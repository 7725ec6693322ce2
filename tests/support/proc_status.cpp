/*
 * Reads a process's memory and CPU figures from the text the kernel writes in its /proc files.
 */
#include "proc_status.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <fmt/format.h>

#include "temp_home.h"

namespace testing_support {

long status_kib(pid_t pid, const std::string& field) {
    const std::string status = slurp(fmt::format("/proc/{}/status", pid));
    // Searches for the field name with its colon anywhere in the text. atol skips the blanks after
    // it and stops at the unit, so "VmHWM:   1234 kB" gives 1234.
    const auto at = status.find(field + ":");
    if (at == std::string::npos) return -1;
    return std::atol(status.c_str() + at + field.size() + 1);
}

bool reset_peak(pid_t pid) {
    FILE* f = std::fopen(fmt::format("/proc/{}/clear_refs", pid).c_str(), "w");
    // Returns false when the file cannot be opened, written or closed.
    if (!f) return false;
    const bool ok = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && ok;
}

double cpu_seconds(pid_t pid) {
    const std::string stat = slurp(fmt::format("/proc/{}/stat", pid));
    // The name in parentheses may hold blanks: the fields are counted after its end.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close + 1));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // State is field 3; utime and stime are fields 14 and 15.
    for (int n = 3; n <= 15 && rest >> field; ++n) {
        if (n == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (n == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    const long ticks = ::sysconf(_SC_CLK_TCK);
    // Converts clock ticks to seconds: 150 user plus 50 system ticks at 100 ticks per second give
    // 2.0.
    return ticks > 0 ? static_cast<double>(utime + stime) / static_cast<double>(ticks) : -1;
}

}  // namespace testing_support
