// The CPU and wall seconds of a program run as a child process: the benchmarks that compare
// this build with a reference build in the same run time both this way.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

struct ChildTimes {
  double cpu = 0;  ///< user and system seconds
  double wall = 0;
};

/// Runs the program argv[0] with the arguments argv, in the folder dir (this process's own
/// when empty), and waits for it.
inline ChildTimes timedChild(const std::vector<std::string>& argv, const std::string& dir = "") {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(127);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage u{};
  wait4(pid, &status, 0, &u);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec);
  };
  return {seconds(u.ru_utime) + seconds(u.ru_stime),
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
}
