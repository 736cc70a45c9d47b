// The Slurm path of a scan.
#include "scan/slurm.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>

#include "scan/csv.h"
#include "scan/design.h"

extern char** environ;

namespace scan {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kRowsPerChunk = 50000;  // about 2.5 minutes of 240 h jobs on one core

struct ScanInfo {
  std::size_t rows = 0, chunks = 0, chunkRows = 0;
  std::string header;
  std::vector<std::string> sbatchArgs;
  unsigned cpusPerTask = 1;
};

fs::path infoFile(const SlurmOptions& s) { return s.scanDir / "scan.txt"; }
fs::path chunkFile(const SlurmOptions& s, std::size_t i) {
  return s.scanDir / "chunks" / ("chunk-" + std::to_string(i) + ".csv");
}
fs::path partFile(const SlurmOptions& s, std::size_t i) {
  return s.scanDir / "parts" / ("part-" + std::to_string(i) + ".csv");
}
fs::path logFile(const SlurmOptions& s, std::size_t i) {
  return s.scanDir / "logs" / ("task-" + std::to_string(i) + ".log");
}

void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
  f.close();
  if (!f) throw std::runtime_error("Cannot write " + p.string() + ".");
}

// One key=value per line; an argument text may hold anything but a line end, which the
// submission refuses.
void writeInfo(const SlurmOptions& s, const ScanInfo& info) {
  std::string t = "rows=" + std::to_string(info.rows) + "\nchunks=" + std::to_string(info.chunks) +
                  "\nchunk_rows=" + std::to_string(info.chunkRows) +
                  "\ncpus_per_task=" + std::to_string(info.cpusPerTask) +
                  "\nheader=" + info.header + "\n";
  for (const auto& a : info.sbatchArgs) t += "sbatch_arg=" + a + "\n";
  writeFile(infoFile(s), t);
}

std::size_t wholeNumber(const std::string& v, const fs::path& file) {
  if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos || v.size() > 18) {
    throw std::runtime_error(file.string() + ": \"" + v + "\" is not a whole number.");
  }
  return std::stoull(v);
}

ScanInfo readInfo(const SlurmOptions& s) {
  const fs::path p = infoFile(s);
  std::ifstream f(p, std::ios::binary);
  if (!f) {
    throw std::runtime_error("The scan folder " + s.scanDir.string() +
                             " holds no submitted scan (no scan.txt): submit it with --slurm.");
  }
  ScanInfo info;
  std::string line;
  while (std::getline(f, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "rows") info.rows = wholeNumber(value, p);
    if (key == "chunks") info.chunks = wholeNumber(value, p);
    if (key == "chunk_rows") info.chunkRows = wholeNumber(value, p);
    if (key == "cpus_per_task") info.cpusPerTask = static_cast<unsigned>(wholeNumber(value, p));
    if (key == "header") info.header = value;
    if (key == "sbatch_arg") info.sbatchArgs.push_back(value);
  }
  if (info.chunks == 0 || info.chunkRows == 0) {
    throw std::runtime_error(p.string() + " is incomplete: it names no chunks.");
  }
  return info;
}

void refuseLineEnds(const std::string& what, const std::string& text) {
  if (text.find_first_of("\n\r") != std::string::npos || text.find('\0') != std::string::npos) {
    throw std::runtime_error(what + " holds a line end: \"" + text + "\".");
  }
}

std::string selfPath() {
  std::error_code ec;
  const fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::runtime_error("Cannot find the path of this program: " + ec.message() + ".");
  return p.string();
}

std::string number17(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// The array task's script. Every outside text is one single-quoted word, so no path, model
// name or measure list can change what the shell does.
std::string arrayScript(const ScanOptions& o, const SlurmOptions& s, const ScanInfo& info) {
  std::string cmd = "exec " + shellQuote(selfPath()) + " scan " +
                    shellQuote((s.scanDir / "chunks").string() + "/chunk-") + "\"$task\".csv" +
                    " --job " + shellQuote(o.templateDir.string()) + " --out " +
                    shellQuote((s.scanDir / "parts").string() + "/part-") + "\"$task\".csv" +
                    " --first-row \"$((task * " + std::to_string(info.chunkRows) + " + 1))\"" +
                    " --jobs \"${SLURM_CPUS_PER_TASK:-1}\"";
  if (!o.model.empty()) cmd += " --model " + shellQuote(o.model);
  if (o.tmax) cmd += " --tmax " + shellQuote(number17(*o.tmax));
  if (!o.measures.empty()) cmd += " --measure " + shellQuote(o.measures);
  if (o.keepResults) cmd += " --keep-results " + shellQuote(o.keepResults->string());
  return "#!/bin/bash\n"
         "# One array task of a vantik scan: chunk $SLURM_ARRAY_TASK_ID of the design, on the\n"
         "# cores Slurm gave the task, into its part file.\n"
         "set -eu\n"
         "task=\"${SLURM_ARRAY_TASK_ID:?not run as a Slurm array task}\"\n"
         "case \"$task\" in ''|*[!0-9]*) echo \"bad array task id: $task\" >&2; exit 2 ;; esac\n" +
         cmd + "\n";
}

std::string submit(const SlurmOptions& s, const ScanInfo& info, const std::string& indices) {
  std::vector<std::string> argv = {
      "sbatch",
      "--parsable",
      "--array=" + indices + (s.maxRunning > 0 ? "%" + std::to_string(s.maxRunning) : ""),
      "--job-name=vantik-scan",
      "--output=" + (s.scanDir / "logs").string() + "/task-%a.log",
      "--cpus-per-task=" + std::to_string(info.cpusPerTask)};
  if (s.wait) argv.push_back("--wait");
  for (const auto& a : info.sbatchArgs) argv.push_back(a);
  argv.push_back((s.scanDir / "array.sh").string());
  const ProcessOutput p = runProcess(argv);
  std::string id = p.out.substr(0, p.out.find_first_of(";\n"));
  // sbatch --wait ends with the array's worst exit status; a failed chunk shows in collect.
  if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) {
    throw std::runtime_error("sbatch did not submit the scan (exit status " +
                             std::to_string(p.status) + "): " + p.err + p.out);
  }
  std::ofstream(s.scanDir / "jobs.txt", std::ios::app) << id << "\n";
  return id;
}

// Why a part is not complete, or an empty text when it is.
std::string partFault(const fs::path& part, const std::string& header, std::size_t firstRow,
                      std::size_t expected) {
  std::error_code ec;
  if (!fs::exists(part, ec)) return "no part file";
  if (!fs::is_regular_file(part, ec)) return "the part " + part.string() + " is not a file";
  std::ifstream f(part, std::ios::binary);
  std::string line;
  if (!std::getline(f, line) || f.eof()) return "the part is empty";
  if (line != header) return "the part holds another scan's header";
  std::size_t n = 0;
  while (std::getline(f, line)) {
    if (f.eof()) break;  // a last line without its line end was cut
    if (line.rfind(std::to_string(firstRow + n) + ",", 0) != 0) {
      return "the part's line " + std::to_string(n + 2) + " is not row " +
             std::to_string(firstRow + n);
    }
    ++n;
  }
  if (n != expected) {
    return "the part holds " + std::to_string(n) + " of its " + std::to_string(expected) + " rows";
  }
  return "";
}

std::string lastLine(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::string line, last;
  while (std::getline(f, line)) {
    if (!line.empty()) last = line;
  }
  return last;
}

struct ChunkFault {
  std::size_t chunk;
  std::string reason;
};

std::vector<ChunkFault> faults(const SlurmOptions& s, const ScanInfo& info) {
  std::vector<ChunkFault> out;
  for (std::size_t i = 0; i < info.chunks; ++i) {
    const std::size_t first = i * info.chunkRows;
    const std::size_t expected = std::min(info.chunkRows, info.rows - first);
    std::string why = partFault(partFile(s, i), info.header, first + 1, expected);
    if (why.empty()) continue;
    const std::string log = lastLine(logFile(s, i));
    if (!log.empty()) why += "; its log ends: " + log;
    out.push_back({i, why});
  }
  return out;
}

// The scan's job ids, as submitted, joined by commas.
std::string scanJobIds(const SlurmOptions& s) {
  std::ifstream f(s.scanDir / "jobs.txt");
  std::string ids, id;
  while (f >> id) {
    if (!ids.empty()) ids += ',';
    ids += id;
  }
  return ids;
}

// Tells whether any of the scan's jobs is still pending or running.
bool jobsActive(const std::string& ids) {
  if (ids.empty()) return false;
  const ProcessOutput p = runProcess({"squeue", "--noheader", "--format=%i", "--jobs=" + ids});
  // squeue refuses ids that have left its memory: those jobs are over.
  return p.status == 0 && p.out.find_first_not_of(" \n") != std::string::npos;
}

// Waits until none of the scan's jobs is in the queue.
void waitForJobs(const SlurmOptions& s) {
  const std::string ids = scanJobIds(s);
  while (jobsActive(ids)) std::this_thread::sleep_for(std::chrono::seconds(2));
}

}  // namespace

std::string shellQuote(const std::string& text) {
  std::string q = "'";
  for (char ch : text) {
    if (ch == '\'') {
      q += "'\\''";
    } else {
      q.push_back(ch);
    }
  }
  return q + "'";
}

ProcessOutput runProcess(const std::vector<std::string>& argv) {
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe: " + std::string(strerror(errno)));
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    throw std::runtime_error("pipe: " + std::string(strerror(errno)));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(outPipe[1]);
  close(errPipe[1]);
  ProcessOutput r;
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    throw std::runtime_error("Cannot run " + argv[0] + ": " + std::strerror(rc) + ".");
  }
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = read(fds[k].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[k]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[k].fd);
        fds[k].fd = -1;
        --open;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string submitScan(const ScanOptions& given, const SlurmOptions& sGiven) {
  ScanOptions o = given;
  SlurmOptions s = sGiven;
  o.templateDir = fs::absolute(o.templateDir);
  if (o.keepResults) o.keepResults = fs::absolute(*o.keepResults);
  s.scanDir = fs::absolute(s.scanDir);
  if (s.scanDir.string().find('%') != std::string::npos) {
    throw std::runtime_error("The scan folder " + s.scanDir.string() +
                             " holds a %, which sbatch reads as a file name pattern.");
  }
  refuseLineEnds("The scan folder", s.scanDir.string());
  refuseLineEnds("The template folder", o.templateDir.string());
  for (const auto& a : s.sbatchArgs) refuseLineEnds("An --sbatch-arg", a);

  const ScanPlan plan = planScan(o);  // a bad row is refused before anything is written
  if (plan.rows == 0) throw std::runtime_error("The design " + o.design.string() + " has no rows.");
  std::error_code ec;
  if (fs::exists(infoFile(s), ec)) {
    throw std::runtime_error("The scan folder " + s.scanDir.string() +
                             " holds a submitted scan already: collect it (--collect), submit "
                             "its failed chunks again (--resubmit-failed), or remove it.");
  }
  ScanInfo info;
  info.rows = plan.rows;
  std::size_t k = s.chunks > 0 ? s.chunks : (plan.rows + kRowsPerChunk - 1) / kRowsPerChunk;
  k = std::max<std::size_t>(1, std::min(k, plan.rows));
  info.chunkRows = (plan.rows + k - 1) / k;
  info.chunks = (plan.rows + info.chunkRows - 1) / info.chunkRows;
  info.header = plan.header;
  info.sbatchArgs = s.sbatchArgs;
  info.cpusPerTask = std::max(1u, s.cpusPerTask);

  for (const char* sub : {"chunks", "parts", "logs"}) fs::create_directories(s.scanDir / sub);
  // The chunks hold the design's lines as they are, under its header.
  DesignReader reader(o.design);
  DesignRow row;
  std::ofstream chunk;
  std::size_t index = 0;
  while (reader.next(row)) {
    if ((row.row - 1) % info.chunkRows == 0) {
      if (chunk.is_open()) chunk.close();
      chunk.open(chunkFile(s, index++), std::ios::binary | std::ios::trunc);
      chunk << reader.headerLine() << '\n';
    }
    chunk << row.line << '\n';
    if (!chunk)
      throw std::runtime_error("Cannot write the chunks into " + s.scanDir.string() + ".");
  }
  chunk.close();
  const fs::path script = s.scanDir / "array.sh";
  writeFile(script, arrayScript(o, s, info));
  fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  writeInfo(s, info);
  return submit(s, info, "0-" + std::to_string(info.chunks - 1));
}

std::string resubmitFailed(const ScanOptions&, const SlurmOptions& sGiven) {
  SlurmOptions s = sGiven;
  s.scanDir = fs::absolute(s.scanDir);
  ScanInfo info = readInfo(s);
  if (!s.sbatchArgs.empty()) info.sbatchArgs = s.sbatchArgs;
  // A chunk still running looks incomplete; submitting it again would put two tasks on one
  // part file.
  const std::string ids = scanJobIds(s);
  if (jobsActive(ids)) {
    throw std::runtime_error("The scan's Slurm jobs (" + ids +
                             ") are still pending or running: let them end (--collect --wait) "
                             "before submitting the failed chunks again.");
  }
  const std::vector<ChunkFault> bad = faults(s, info);
  if (bad.empty()) return "";
  std::string list;
  for (const auto& f : bad) {
    if (!list.empty()) list += ',';
    list += std::to_string(f.chunk);
  }
  return submit(s, info, list);
}

CollectReport collectScan(const ScanOptions& o, const SlurmOptions& sGiven) {
  SlurmOptions s = sGiven;
  s.scanDir = fs::absolute(s.scanDir);
  const ScanInfo info = readInfo(s);
  if (s.wait) waitForJobs(s);
  CollectReport r;
  const std::vector<ChunkFault> bad = faults(s, info);
  if (!bad.empty()) {
    r.text = std::to_string(bad.size()) + " of the " + std::to_string(info.chunks) + " chunks of " +
             s.scanDir.string() + " are missing or failed:\n";
    for (const auto& f : bad) {
      const std::size_t first = f.chunk * info.chunkRows + 1;
      const std::size_t last = std::min(info.rows, first + info.chunkRows - 1);
      r.text += "  chunk " + std::to_string(f.chunk) + " (rows " + std::to_string(first) + " to " +
                std::to_string(last) + "): " + f.reason + "\n";
    }
    if (jobsActive(scanJobIds(s))) {
      r.text += "The scan's jobs are still in the queue: --collect --wait waits for them. ";
    } else {
      r.text += "Submit them again with --resubmit-failed. ";
    }
    r.text += o.out.string() + " is left as it is.";
    return r;
  }
  // Written beside the output and renamed over it, so a reader never sees half a merge.
  const fs::path tmp = o.out.string() + ".collecting";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << info.header << '\n';
    for (std::size_t i = 0; i < info.chunks; ++i) {
      std::ifstream part(partFile(s, i), std::ios::binary);
      std::string line;
      std::getline(part, line);  // its header
      out << part.rdbuf();
    }
    out.close();
    if (!out) throw std::runtime_error("Cannot write " + tmp.string() + ".");
  }
  fs::rename(tmp, o.out);
  r.complete = true;
  r.text = "vantik scan: collected " + std::to_string(info.chunks) + " chunks, " +
           std::to_string(info.rows) + " rows, into " + o.out.string() + "\n";
  return r;
}

}  // namespace scan
