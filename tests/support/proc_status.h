#pragma once
// What the kernel tells of a running process: its memory and the processor
// time it used, for the figures end-to-end tests report.
#include <sys/types.h>

#include <string>

namespace testing_support {

// "VmHWM" (peak) or "VmRSS" (now) of a process, in KiB; -1 when unknown.
long status_kib(pid_t pid, const std::string& field);

// Starts the process's peak ("VmHWM") again from its resident size now, so
// that the start-up's own peak (the font caches of a fresh home) is left out.
bool reset_peak(pid_t pid);

// User and system time the process used so far, in seconds; -1 when unknown.
double cpu_seconds(pid_t pid);

}  // namespace testing_support
