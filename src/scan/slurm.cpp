// The Slurm path of a scan.
#include "scan/slurm.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "scan/csv.h"
#include "scan/design.h"
#include "scan/parts.h"
#include "scan/scan_record.h"

extern char** environ;

namespace scan {

namespace fs = std::filesystem;

namespace {

// A row costs from a few to some tens of milliseconds of a core (240 h jobs, with and without
// --measure all); an array task costs about a second of its slot to start and end.
constexpr std::size_t kRowsPerChunk = 50000;  // the most rows of a default chunk
constexpr std::size_t kMinChunkRows = 500;    // the fewest rows of a default chunk
constexpr std::size_t kRoundRows = 1000;      // rows per core that pay for one more round
constexpr std::size_t kMaxRounds = 8;         // the most rounds of the default plan

std::string errnoText() { return std::strerror(errno); }

struct ScanInfo {
  std::size_t rows = 0, chunks = 0, chunkRows = 0;
  std::string header;
  std::vector<std::string> sbatchArgs;
  unsigned cpusPerTask = 1;
  std::string snapshot, programSum, templateSum;
  std::vector<std::string> chunkSums;  ///< each chunk file's checksum, in chunk order
  fs::path slurmBin;
  bool accounting = false;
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

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

void writeAll(int fd, std::string_view text, const fs::path& p) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("Cannot write " + p.string() + ": " + errnoText() + ".");
    done += static_cast<std::size_t>(n);
  }
}

// Creates a new file, never following a link and never opening one that exists (a planted
// file or link at the name is refused), writes it whole and flushes it to the disk.
void createFile(const fs::path& p, const std::string& text, mode_t mode = 0644) {
  Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.fd < 0) {
    throw std::runtime_error("Cannot create " + p.string() + ": " + errnoText() +
                             (errno == EEXIST ? " (something is there already)" : "") + ".");
  }
  writeAll(fd.fd, text, p);
  if (::fchmod(fd.fd, mode) != 0 || ::fsync(fd.fd) != 0) {
    throw std::runtime_error("Cannot write " + p.string() + ": " + errnoText() + ".");
  }
}

// Copies `from` into a new file `to` as createFile makes it, in pieces of a megabyte, so a
// large program costs no more memory than that.
void copyIntoNewFile(const fs::path& from, const fs::path& to, mode_t mode) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0)
    throw std::runtime_error("Cannot read " + from.string() + ": " + errnoText() + ".");
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (out.fd < 0) {
    throw std::runtime_error("Cannot create " + to.string() + ": " + errnoText() +
                             (errno == EEXIST ? " (something is there already)" : "") + ".");
  }
  std::string piece(std::size_t{1} << 20, '\0');
  for (;;) {
    const ssize_t n = ::read(in.fd, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("Cannot read " + from.string() + ": " + errnoText() + ".");
    if (n == 0) break;
    writeAll(out.fd, std::string_view(piece.data(), static_cast<std::size_t>(n)), to);
  }
  if (::fchmod(out.fd, mode) != 0 || ::fsync(out.fd) != 0) {
    throw std::runtime_error("Cannot write " + to.string() + ": " + errnoText() + ".");
  }
}

void makeFolder(const fs::path& p) {
  if (::mkdir(p.c_str(), 0755) != 0) {
    throw std::runtime_error("Cannot create the folder " + p.string() + ": " + errnoText() +
                             (errno == EEXIST ? " (something is there already)" : "") + ".");
  }
}

void syncFolder(const fs::path& p) {
  Fd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.fd >= 0) ::fsync(fd.fd);
}

// A file of the scan folder, read without following a link.
std::string readScanFile(const fs::path& p) {
  Fd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.fd < 0) throw std::runtime_error("Cannot read " + p.string() + ": " + errnoText() + ".");
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    throw std::runtime_error(p.string() + " is not a regular file.");
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("Cannot read " + p.string() + ": " + errnoText() + ".");
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

bool present(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Holds an exclusive lock on the scan folder's lock file for its life; a second holder is
// refused at once.
class ScanLock {
 public:
  explicit ScanLock(const fs::path& scanDir) : m_fd(-1) {
    const fs::path p = scanDir / "lock";
    m_fd.fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (m_fd.fd < 0)
      throw std::runtime_error("Cannot open " + p.string() + ": " + errnoText() + ".");
    if (::flock(m_fd.fd, LOCK_EX | LOCK_NB) != 0) {
      throw std::runtime_error("Another collect or resubmission of the scan " + scanDir.string() +
                               " is running (it holds " + p.string() +
                               "): let it end before starting another.");
    }
  }

 private:
  Fd m_fd;
};

// One key=value per line; an argument text may hold anything but a line end, which the
// submission refuses.
std::string infoText(const ScanInfo& info) {
  std::string t = "rows=" + std::to_string(info.rows) + "\nchunks=" + std::to_string(info.chunks) +
                  "\nchunk_rows=" + std::to_string(info.chunkRows) +
                  "\ncpus_per_task=" + std::to_string(info.cpusPerTask) +
                  "\nsnapshot=" + info.snapshot + "\nprogram=" + info.programSum +
                  "\ntemplate=" + info.templateSum + "\nslurm_bin=" + info.slurmBin.string() +
                  "\naccounting=" + (info.accounting ? "yes" : "no") + "\nheader=" + info.header +
                  "\n";
  for (const auto& a : info.sbatchArgs) t += "sbatch_arg=" + a + "\n";
  for (const auto& c : info.chunkSums) t += "chunk_sum=" + c + "\n";
  return t;
}

std::size_t wholeNumber(const std::string& v, const fs::path& file) {
  if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos || v.size() > 18) {
    throw std::runtime_error(file.string() + ": \"" + v + "\" is not a whole number.");
  }
  return std::stoull(v);
}

ScanInfo readInfo(const SlurmOptions& s) {
  const fs::path p = infoFile(s);
  if (!present(p)) {
    throw std::runtime_error("The scan folder " + s.scanDir.string() +
                             " holds no submitted scan (no scan.txt): submit it with --slurm.");
  }
  std::istringstream f(readScanFile(p));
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
    if (key == "snapshot") info.snapshot = value;
    if (key == "program") info.programSum = value;
    if (key == "template") info.templateSum = value;
    if (key == "slurm_bin") info.slurmBin = value;
    if (key == "accounting") info.accounting = value == "yes";
    if (key == "header") info.header = value;
    if (key == "sbatch_arg") info.sbatchArgs.push_back(value);
    if (key == "chunk_sum") info.chunkSums.push_back(value);
  }
  if (info.chunks == 0 || info.chunkRows == 0 || info.snapshot.empty()) {
    throw std::runtime_error(p.string() + " is incomplete: it names no chunks or no snapshot.");
  }
  // The chunks cover the rows exactly, each but the last of chunk_rows rows: a record that
  // says otherwise was not written by a submission (and could ask for 10^17 chunks).
  if (info.chunks > info.rows || info.chunkRows > info.rows ||
      (info.chunks - 1) * info.chunkRows >= info.rows || info.rows > info.chunks * info.chunkRows) {
    throw std::runtime_error(p.string() + ": " + std::to_string(info.chunks) + " chunks of " +
                             std::to_string(info.chunkRows) + " rows do not hold its " +
                             std::to_string(info.rows) + " rows; the record is damaged.");
  }
  if (!info.chunkSums.empty() && info.chunkSums.size() != info.chunks) {
    throw std::runtime_error(p.string() + " names " + std::to_string(info.chunkSums.size()) +
                             " chunk checksums for " + std::to_string(info.chunks) +
                             " chunks; the record is damaged.");
  }
  return info;
}

PartSpec specOf(const ScanInfo& info, std::size_t chunk) {
  PartSpec p;
  p.chunk = chunk;
  p.firstRow = chunk * info.chunkRows + 1;
  p.rows = std::min(info.chunkRows, info.rows - chunk * info.chunkRows);
  p.snapshot = info.snapshot;
  p.header = info.header;
  return p;
}

void refuseLineEnds(const std::string& what, const std::string& text) {
  if (text.find_first_of("\n\r") != std::string::npos || text.find('\0') != std::string::npos) {
    throw std::runtime_error(what + " holds a line end: \"" + text + "\".");
  }
}

// The sbatch options the scan sets itself: given again through --sbatch-arg they would take
// precedence (sbatch keeps the last) and break the scan: tasks for chunks that do not exist,
// logs where collect does not look, cores other than --jobs, output the submission cannot
// read. They are refused with the scan's own option to use instead.
void refuseOwnedSbatchArgs(const std::vector<std::string>& args) {
  struct Owned {
    const char* longName;
    char shortName;
    const char* instead;
  };
  static const Owned owned[] = {
      {"--array", 'a', "the scan sets the array from --chunks and --max-running"},
      {"--output", 'o', "the scan keeps each task's log in its folder's logs/"},
      {"--error", 'e', "the scan keeps each task's log in its folder's logs/"},
      {"--cpus-per-task", 'c', "use --jobs"},
      {"--wrap", 0, "the scan submits its own array script"},
      {"--parsable", 0, "the scan reads sbatch's answer itself"},
      {"--wait", 'W', "use the scan's own --wait, which records the job before it waits"},
  };
  for (const auto& a : args) {
    for (const Owned& o : owned) {
      const std::string l = o.longName;
      const bool isLong = a == l || a.rfind(l + "=", 0) == 0;
      const bool isShort = o.shortName != 0 && a.size() >= 2 && a[0] == '-' && a[1] == o.shortName;
      if (isLong || isShort) {
        std::string m = "--sbatch-arg=" + a;
        m += ": the scan sets " + l + " itself (" + o.instead + ").";
        throw std::runtime_error(m);
      }
    }
  }
}

fs::path selfPath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::runtime_error("Cannot find the path of this program: " + ec.message() + ".");
  return p;
}

// The checksum of a template folder: its regular files' names and bytes, in name order.
std::string folderChecksum(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file()) names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  Checksum sum;
  for (const auto& n : names) {
    sum.add(n);
    sum.add("\n");
    sum.add(fileChecksum(dir / n));
  }
  return sum.hex();
}

std::string randomText() {
  unsigned char bytes[16] = {};
  std::ifstream r("/dev/urandom", std::ios::binary);
  r.read(reinterpret_cast<char*>(bytes), sizeof bytes);
  std::string t;
  char hex[3];
  for (unsigned char b : bytes) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    t += hex;
  }
  return t + std::to_string(::getpid());
}

std::string number17(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// The array task's script, run by bash in privileged mode: no startup files, and neither
// BASH_ENV, ENV nor functions from the environment are read (a "#!" line passes one argument
// only, so "-p" is the one way to say all of that there). Every outside text is one
// single-quoted word, so no path, model name or measure list can change what the shell does.
// Before any work it checks that the snapshot and the chunk are visible on its node.
std::string arrayScript(const ScanOptions& o, const SlurmOptions& s) {
  const std::string dir = shellQuote(s.scanDir.string());
  std::string cmd =
      "exec \"$dir/vantik\" scan \"$dir/chunks/chunk-$task.csv\""
      " --job \"$dir/template\" --out \"$dir/parts/part-$task.csv\""
      " --scan-dir \"$dir\" --task \"$task\" --jobs \"${SLURM_CPUS_PER_TASK:-1}\""
      " --quiet";
  if (!o.model.empty()) cmd += " --model " + shellQuote(o.model);
  if (o.tmax) cmd += " --tmax " + shellQuote(number17(*o.tmax));
  if (!o.measures.empty()) cmd += " --measure " + shellQuote(o.measures);
  if (o.keepResults) cmd += " --keep-results " + shellQuote(o.keepResults->string());
  return "#!/bin/bash -p\n"
         "# One array task of a vantik scan: chunk $SLURM_ARRAY_TASK_ID of the design, on the\n"
         "# cores Slurm gave the task, into a part file of this attempt's own.\n"
         "set -eu\n"
         "unset BASH_ENV ENV\n"
         "task=\"${SLURM_ARRAY_TASK_ID:?not run as a Slurm array task}\"\n"
         "case \"$task\" in ''|*[!0-9]*) echo \"bad array task id: $task\" >&2; exit 2 ;; esac\n"
         "dir=" +
         dir +
         "\n"
         "node=\"${SLURMD_NODENAME:-$(uname -n)}\"\n"
         "echo \"vantik task: chunk $task, Slurm job ${SLURM_ARRAY_JOB_ID:-${SLURM_JOB_ID:-none}}"
         "_$task, restart ${SLURM_RESTART_COUNT:-0}, on node $node\" >&2\n"
         "for p in \"$dir/vantik\" \"$dir/scan.txt\" \"$dir/template\" "
         "\"$dir/chunks/chunk-$task.csv\" \"$dir/parts\"; do\n"
         "  if [ ! -e \"$p\" ]; then\n"
         "    echo \"vantik task: pre-flight failed on node $node: $p is not visible there\" >&2\n"
         "    exit 3\n"
         "  fi\n"
         "done\n" +
         cmd + "\n";
}

struct Tools {
  fs::path dir;
  std::string sbatch() const { return (dir / "sbatch").string(); }
  std::string squeue() const { return (dir / "squeue").string(); }
  std::string sacct() const { return (dir / "sacct").string(); }
  std::string scontrol() const { return (dir / "scontrol").string(); }
  std::string sinfo() const { return (dir / "sinfo").string(); }
};

// Runs a Slurm program up to three times while it fails, a little apart (its own timeouts
// already wait for a controller that is slow to answer).
ProcessOutput runRetried(const std::vector<std::string>& argv, int tries = 3) {
  ProcessOutput p;
  for (int k = 0; k < tries; ++k) {
    if (k > 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    try {
      p = runProcess(argv);
    } catch (const std::exception& e) {
      p.status = -1;
      p.err = e.what();
    }
    if (p.status == 0) break;
  }
  return p;
}

std::string firstLine(const std::string& text) {
  std::string t = text.substr(0, text.find('\n'));
  return t.empty() ? "no message" : t;
}

struct Limits {
  std::size_t maxArraySize = 1001;
  bool accounting = false;
  unsigned nodeCpus = 0;   ///< the most CPUs of one node of the partition
  unsigned totalCpus = 0;  ///< every CPU of the partition
};

// The partition sbatch will use: the one given among the sbatch arguments, else "" (the
// cluster's default).
std::string partitionOf(const std::vector<std::string>& args) {
  std::string p;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string& a = args[k];
    if (a.rfind("--partition=", 0) == 0) p = a.substr(12);
    if ((a == "-p" || a == "--partition") && k + 1 < args.size()) p = args[k + 1];
    if (a.size() > 2 && a.rfind("-p", 0) == 0 && a[2] != '-') p = a.substr(2);
  }
  return p;
}

// Reads the cluster's limits before anything is written: MaxArraySize and accounting from
// scontrol, the partition's CPUs from sinfo.
Limits readLimits(const Tools& t, const std::vector<std::string>& sbatchArgs) {
  Limits l;
  const ProcessOutput c = runRetried({t.scontrol(), "show", "config"});
  if (c.status != 0) {
    throw std::runtime_error("Cannot read the cluster's limits (" + t.scontrol() +
                             " show config failed: " + firstLine(c.err + c.out) +
                             "); nothing was written or submitted.");
  }
  std::istringstream in(c.out);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    key.erase(key.find_last_not_of(' ') + 1);
    value.erase(0, value.find_first_not_of(' '));
    if (key == "MaxArraySize" && !value.empty() &&
        value.find_first_not_of("0123456789") == std::string::npos) {
      l.maxArraySize = std::stoull(value);
    }
    if (key == "AccountingStorageType") l.accounting = value.find("none") == std::string::npos;
  }
  const std::string part = partitionOf(sbatchArgs);
  const ProcessOutput i = runRetried({t.sinfo(), "--noheader", "--format=%P %c %D"});
  if (i.status != 0) {
    throw std::runtime_error("Cannot read the partitions' CPUs (" + t.sinfo() + " failed: " +
                             firstLine(i.err + i.out) + "); nothing was written or submitted.");
  }
  std::istringstream rows(i.out);
  bool found = false;
  while (std::getline(rows, line)) {
    std::istringstream w(line);
    std::string name;
    unsigned cpus = 0, nodes = 0;
    if (!(w >> name >> cpus >> nodes)) continue;
    const bool isDefault = !name.empty() && name.back() == '*';
    if (isDefault) name.pop_back();
    if (part.empty() ? !isDefault : name != part) continue;
    found = true;
    l.nodeCpus = std::max(l.nodeCpus, cpus);
    l.totalCpus += cpus * nodes;
  }
  if (!found) {
    throw std::runtime_error(part.empty() ? "The cluster names no default partition: give one "
                                            "with --sbatch-arg=--partition=NAME."
                                          : "The cluster has no partition \"" + part + "\".");
  }
  return l;
}

// Where the chunks of jobs.txt went: each line is a job id and its array indices.
struct Submission {
  std::string id;
  std::set<std::size_t> chunks;
};

std::vector<Submission> submissions(const SlurmOptions& s) {
  std::vector<Submission> out;
  if (!present(s.scanDir / "jobs.txt")) return out;
  std::istringstream f(readScanFile(s.scanDir / "jobs.txt"));
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream w(line);
    Submission sub;
    std::string list;
    if (!(w >> sub.id)) continue;
    w >> list;
    std::size_t pos = 0;
    while (pos < list.size()) {
      const std::size_t comma = std::min(list.find(',', pos), list.size());
      const std::string item = list.substr(pos, comma - pos);
      const std::size_t dash = item.find('-');
      try {
        if (dash == std::string::npos) {
          sub.chunks.insert(std::stoull(item));
        } else {
          for (std::size_t k = std::stoull(item.substr(0, dash));
               k <= std::stoull(item.substr(dash + 1)); ++k) {
            sub.chunks.insert(k);
          }
        }
      } catch (const std::exception&) {
        // an unreadable list names no chunk
      }
      pos = comma + 1;
    }
    out.push_back(sub);
  }
  return out;
}

std::string submit(const Tools& t, const SlurmOptions& s, const ScanInfo& info,
                   const std::string& indices) {
  std::vector<std::string> argv = {
      t.sbatch(),
      "--parsable",
      "--array=" + indices + (s.maxRunning > 0 ? "%" + std::to_string(s.maxRunning) : ""),
      "--job-name=vantik-scan",
      "--output=" + (s.scanDir / "logs").string() + "/task-%a.log",
      "--cpus-per-task=" + std::to_string(info.cpusPerTask)};
  // Never sbatch --wait: it answers with the job id only once the array has ended, so the id
  // would reach jobs.txt too late for a collect or resubmission meanwhile (they would take
  // the running chunks for missing), or never when the submission is killed; the scan's own
  // --wait watches the queue and says how it stands.
  for (const auto& a : info.sbatchArgs) argv.push_back(a);
  argv.push_back((s.scanDir / "array.sh").string());
  const ProcessOutput p = runProcess(argv);
  std::string id = p.out.substr(0, p.out.find_first_of(";\n"));
  if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) {
    throw std::runtime_error("sbatch did not submit the scan (exit status " +
                             std::to_string(p.status) + "): " + p.err + p.out);
  }
  const fs::path jobs = s.scanDir / "jobs.txt";
  Fd fd(::open(jobs.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.fd < 0) {
    throw std::runtime_error("Submitted Slurm job " + id + " but cannot record it in " +
                             jobs.string() + ": " + errnoText() + ".");
  }
  writeAll(fd.fd, id + " " + indices + "\n", jobs);
  ::fsync(fd.fd);
  return id;
}

// The scan's jobs as the queue shows them.
struct Queue {
  bool reachable = true;
  std::string error;
  std::size_t running = 0, pending = 0, other = 0;
  std::set<std::string> reasons;  ///< why pending ones wait
};

Queue readQueue(const Tools& t, const SlurmOptions& s, int tries = 3) {
  Queue q;
  std::set<std::string> ids;
  for (const auto& sub : submissions(s)) ids.insert(sub.id);
  if (ids.empty()) return q;
  // Every job of this user, one line per array task (pending ones too), matched by array job
  // id here: squeue refuses ids that have left
  // its memory, which must not read as a failure, and a failure must not read as "no jobs".
  const ProcessOutput p = runRetried({t.squeue(), "--noheader", "--array",
                                      "--user=" + std::to_string(::getuid()), "--format=%F|%T|%r"},
                                     tries);
  if (p.status != 0) {
    q.reachable = false;
    q.error = t.squeue() + " failed " + std::to_string(tries) +
              (tries == 1 ? " time: " : " times: ") + firstLine(p.err + p.out);
    return q;
  }
  std::istringstream in(p.out);
  std::string line;
  while (std::getline(in, line)) {
    const auto bar = line.find('|');
    if (bar == std::string::npos || ids.count(line.substr(0, bar)) == 0) continue;
    const auto bar2 = line.find('|', bar + 1);
    const std::string state = line.substr(bar + 1, bar2 - bar - 1);
    if (state == "RUNNING") {
      ++q.running;
    } else if (state == "PENDING") {
      ++q.pending;
      if (bar2 != std::string::npos && line.substr(bar2 + 1) != "None") {
        q.reasons.insert(line.substr(bar2 + 1));
      }
    } else {
      ++q.other;
    }
  }
  return q;
}

bool active(const Queue& q) { return q.running + q.pending + q.other > 0; }

std::string describe(const Queue& q) {
  if (!q.reachable) return "the Slurm controller is unreachable (" + q.error + ")";
  std::string t = std::to_string(q.running) + " running, " + std::to_string(q.pending) + " pending";
  if (q.other > 0) t += ", " + std::to_string(q.other) + " ending";
  if (!q.reasons.empty()) {
    t += " (waiting for:";
    for (const auto& r : q.reasons) t += " " + r;
    t += ")";
  }
  return t;
}

// Waits until none of the scan's jobs is in the queue, saying every so often how they stand.
// An unreachable controller is waited for too, never read as "no jobs".
void waitForJobs(const Tools& t, const SlurmOptions& s) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto lastSaid = start - std::chrono::hours(1);
  std::string said;
  for (;;) {
    // One try per round: the rounds themselves retry, and the wait says at once that the
    // controller does not answer.
    const Queue q = readQueue(t, s, 1);
    if (q.reachable && !active(q)) return;
    const std::string text = describe(q);
    // Said at once when the controller stops or starts answering or a new reason to wait
    // appears; counts that only move as tasks end are said every waitReport seconds.
    std::string news = q.reachable ? "up" : "unreachable";
    for (const auto& r : q.reasons) news += " " + r;
    const auto now = Clock::now();
    if (news != said || now - lastSaid >= std::chrono::seconds(std::max(1u, s.waitReport))) {
      std::fprintf(stderr, "vantik scan: waiting for the scan's Slurm jobs: %s%s\n", text.c_str(),
                   q.reachable ? "" : "; still waiting");
      said = news;
      lastSaid = now;
    }
    if (s.waitTimeout > 0 && now - start >= std::chrono::seconds(s.waitTimeout)) {
      throw std::runtime_error("--wait-timeout " + std::to_string(s.waitTimeout) +
                               ": the scan's Slurm jobs are not over (" + text + "); " +
                               s.scanDir.string() + " is left as it is: collect again later.");
    }
    auto pause = std::chrono::steady_clock::duration(std::chrono::seconds(2));
    if (s.waitTimeout > 0)
      pause = std::min(pause, start + std::chrono::seconds(s.waitTimeout) - now);
    std::this_thread::sleep_for(pause);
  }
}

struct ChunkState {
  std::size_t chunk = 0;
  PartCheck check;
};

std::vector<ChunkState> checkParts(const SlurmOptions& s, const ScanInfo& info) {
  std::vector<ChunkState> out;
  for (std::size_t i = 0; i < info.chunks; ++i)
    out.push_back({i, checkPart(partFile(s, i), specOf(info, i))});
  return out;
}

std::vector<std::string> logLines(const fs::path& p) {
  std::vector<std::string> lines;
  if (!present(p)) return lines;
  std::string text;
  try {
    text = readScanFile(p);
  } catch (const std::exception&) {
    return lines;
  }
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// The value of "Key=" in a line of key=value words, or "" when absent.
std::string wordValue(const std::string& line, const std::string& key) {
  std::size_t at = 0;
  while ((at = line.find(key + "=", at)) != std::string::npos) {
    if (at == 0 || line[at - 1] == ' ') {
      const std::size_t from = at + key.size() + 1;
      return line.substr(from, line.find(' ', from) - from);
    }
    at += key.size();
  }
  return "";
}

// The job completion log of a cluster that keeps one in a text file (JobCompType
// jobcomp/filetxt), or "" when it keeps none or scontrol does not answer.
fs::path jobCompLog(const Tools& t) {
  const ProcessOutput c = runRetried({t.scontrol(), "show", "config"});
  if (c.status != 0) return {};
  std::string type, loc;
  std::istringstream in(c.out);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    key.erase(key.find_last_not_of(' ') + 1);
    value.erase(0, value.find_first_not_of(' '));
    if (key == "JobCompType") type = value;
    if (key == "JobCompLoc") loc = value;
  }
  return type == "jobcomp/filetxt" && !loc.empty() ? fs::path(loc) : fs::path();
}

// How Slurm recorded the end of one array task.
struct TaskEnd {
  std::string state, exitCode, node, source;
};

// The last record of array task `chunk` of job `id` in a job completion log (a requeued task
// has one per attempt).
std::optional<TaskEnd> jobCompRecord(const fs::path& log, const std::string& id,
                                     std::size_t chunk) {
  std::ifstream in(log);
  std::optional<TaskEnd> found;
  std::string line;
  const std::string task = std::to_string(chunk);
  while (std::getline(in, line)) {
    if (line.find("ArrayJobId=" + id + " ") == std::string::npos) continue;
    if (wordValue(line, "ArrayJobId") != id || wordValue(line, "ArrayTaskId") != task) continue;
    found = TaskEnd{wordValue(line, "JobState"), wordValue(line, "ExitCode"),
                    wordValue(line, "NodeList"), "the job completion log " + log.string()};
  }
  return found;
}

// What Slurm and the task's log say of a chunk that gave no whole part: the state, exit code
// and node from sacct when the cluster keeps accounts, else from its job completion log when
// it keeps one, and the log's own lines (the task's first line names its node, Slurm's own
// lines start with "slurmstepd"), and the log's end. A task Slurm ran on a node that left no
// log at all could not write into the scan folder there: that node is added to blindNodes.
std::string chunkAccount(const Tools& t, const SlurmOptions& s, const ScanInfo& info,
                         std::size_t chunk, const fs::path& jobComp,
                         std::set<std::string>& blindNodes) {
  std::string a;
  std::string id;
  for (const auto& sub : submissions(s)) {
    if (sub.chunks.count(chunk)) id = sub.id;
  }
  std::optional<TaskEnd> end;
  const std::string job = id + "_" + std::to_string(chunk);
  if (!id.empty() && info.accounting) {
    const ProcessOutput p = runRetried({t.sacct(), "--noheader", "--parsable2", "--allocations",
                                        "--jobs=" + job, "--format=State,ExitCode,NodeList"});
    const std::string row = firstLine(p.out);
    const auto b1 = row.find('|'), b2 = row.find('|', b1 == std::string::npos ? b1 : b1 + 1);
    if (p.status == 0 && b2 != std::string::npos) {
      end =
          TaskEnd{row.substr(0, b1), row.substr(b1 + 1, b2 - b1 - 1), row.substr(b2 + 1), "sacct"};
    } else {
      a += "; sacct tells nothing of job " + job;
    }
  }
  if (!end && !id.empty() && !jobComp.empty()) end = jobCompRecord(jobComp, id, chunk);
  std::string ended;
  if (end) {
    ended = "; Slurm: " + end->state + ", exit code " + end->exitCode + ", node " + end->node +
            " (job " + job + ", from " + end->source + ")";
  }
  const std::vector<std::string> lines = logLines(logFile(s, chunk));
  if (lines.empty()) {
    if (end && !end->node.empty() && end->node != "None" && end->node != "(null)" &&
        end->state.rfind("CANCELLED", 0) != 0) {
      blindNodes.insert(end->node);
      return a + ended + "; no log: the task could not write into the scan folder on node " +
             end->node;
    }
    return a + ended + "; no log (the task did not start)";
  }
  for (const auto& l : lines) {
    const auto on = l.find(", on node ");
    if (l.rfind("vantik task: chunk ", 0) == 0 && on != std::string::npos) {
      a += "; ran on node " + l.substr(on + 10);
    }
    if (l.find("pre-flight failed on node ") != std::string::npos) {
      const auto n = l.find("on node ") + 8;
      blindNodes.insert(l.substr(n, l.find(':', n) - n));
    }
    if (l.rfind("slurmstepd", 0) == 0) a += "; Slurm: " + l;
  }
  a += ended + "; its log " + logFile(s, chunk).string() + " ends:";
  for (std::size_t k = lines.size() > 3 ? lines.size() - 3 : 0; k < lines.size(); ++k) {
    a += "\n      " + lines[k];
  }
  return a;
}

// The default plan. Chunks are static: a slot that runs slower than the others (a busy core,
// a slower node) ends its chunk last while the others idle, so one chunk per slot loses as
// much as that slot's delay. With several rounds of equal chunks Slurm gives the next chunk to
// whichever slot frees first, and the loss shrinks to the last round's; each round costs about
// a second of every slot. So: every slot gets the same number of chunks (rounds), as many as
// the rows pay for (kRoundRows per core a round, at most kMaxRounds), no chunk above
// kRowsPerChunk rows nor below kMinChunkRows, and no more chunks than MaxArraySize, kept a
// multiple of the slots when it is cut.
std::size_t defaultChunks(std::size_t rows, std::size_t slots, unsigned cpusPerTask,
                          std::size_t maxArraySize) {
  const std::size_t perRound = slots * kRoundRows * std::max(1u, cpusPerTask);
  const std::size_t rounds = std::clamp<std::size_t>(rows / perRound, 1, kMaxRounds);
  std::size_t k = std::max((rows + kRowsPerChunk - 1) / kRowsPerChunk, slots * rounds);
  k = (k + slots - 1) / slots * slots;
  k = std::min(k, std::max<std::size_t>(1, rows / kMinChunkRows));
  if (k > maxArraySize) k = maxArraySize >= slots ? maxArraySize / slots * slots : maxArraySize;
  return std::max<std::size_t>(1, k);
}

void printWarnings(std::size_t chunks, std::size_t chunkRows, unsigned maxRunning, unsigned slots) {
  const std::size_t running = maxRunning > 0 ? maxRunning : slots;
  if (chunkRows < 100 && chunks > 1) {
    std::fprintf(stderr,
                 "vantik scan: warning: chunks of %zu rows last only seconds, while starting an "
                 "array task costs about a second of a core: fewer chunks (--chunks) run faster\n",
                 chunkRows);
  }
  if (running > 0 && chunks > running && chunks < 4 * running && chunks % running != 0) {
    std::fprintf(stderr,
                 "vantik scan: warning: %zu chunks on %zu tasks at once run in %zu rounds, the "
                 "last one partly idle: choose a multiple of %zu or many more chunks\n",
                 chunks, running, (chunks + running - 1) / running, running);
  }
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
  // A child bash must not run a file the user's environment names.
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "BASH_ENV=", 9) != 0 && std::strncmp(*e, "ENV=", 4) != 0) {
      env.push_back(*e);
    }
  }
  env.push_back(nullptr);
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
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), env.data());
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

fs::path slurmProgramFolder(const fs::path& given) {
  const auto holdsSbatch = [](const fs::path& d) {
    return ::access((d / "sbatch").c_str(), X_OK) == 0;
  };
  if (!given.empty()) {
    fs::path d = fs::absolute(given);
    if (!holdsSbatch(d)) {
      throw std::runtime_error("--slurm-bin " + d.string() + " holds no sbatch program.");
    }
    return d;
  }
  for (const char* d : {"/usr/bin", "/usr/local/bin", "/opt/slurm/bin"}) {
    if (holdsSbatch(d)) return d;
  }
  throw std::runtime_error(
      "No sbatch in /usr/bin, /usr/local/bin or /opt/slurm/bin: name the folder of the Slurm "
      "programs with --slurm-bin.");
}

std::string submitScan(const ScanOptions& given, const SlurmOptions& sGiven) {
  ScanOptions o = given;
  SlurmOptions s = sGiven;
  o.templateDir = fs::absolute(o.templateDir);
  if (o.keepResults) o.keepResults = fs::absolute(*o.keepResults);
  s.scanDir = fs::absolute(s.scanDir).lexically_normal();
  if (s.scanDir.has_filename() == false) s.scanDir = s.scanDir.parent_path();
  if (s.scanDir.string().find('%') != std::string::npos) {
    throw std::runtime_error("The scan folder " + s.scanDir.string() +
                             " holds a %, which sbatch reads as a file name pattern.");
  }
  refuseLineEnds("The scan folder", s.scanDir.string());
  refuseLineEnds("The template folder", o.templateDir.string());
  for (const auto& a : s.sbatchArgs) refuseLineEnds("An --sbatch-arg", a);
  refuseOwnedSbatchArgs(s.sbatchArgs);
  if (o.model.find_first_of("\n\r") != std::string::npos) refuseLineEnds("--model", o.model);

  const Tools tools{slurmProgramFolder(s.slurmBin)};
  {
    // --jobs is the cores of a task on a node, checked against the partition, not this machine.
    ScanOptions local = o;
    local.jobs = 0;
    checkScanOptions(local);
  }
  const ScanPlan plan = planScan(o);  // a bad row is refused before anything is written
  if (plan.rows == 0) throw std::runtime_error("The design " + o.design.string() + " has no rows.");
  if (present(s.scanDir)) {
    throw std::runtime_error(
        "The scan folder " + s.scanDir.string() +
        (present(infoFile(s)) ? " holds a submitted scan already: collect it (--collect), submit "
                                "its failed chunks again (--resubmit-failed), or remove it."
                              : " exists already: a scan folder is made new by --slurm; remove "
                                "it or choose another --scan-dir."));
  }
  const Limits limits = readLimits(tools, s.sbatchArgs);
  ScanInfo info;
  info.rows = plan.rows;
  info.cpusPerTask = std::max(1u, s.cpusPerTask);
  if (info.cpusPerTask > limits.nodeCpus) {
    throw std::runtime_error("--jobs " + std::to_string(info.cpusPerTask) +
                             ": no node of the partition has that many CPUs (at most " +
                             std::to_string(limits.nodeCpus) + "); ask for at most that.");
  }
  if (s.chunks > limits.maxArraySize) {
    throw std::runtime_error("--chunks " + std::to_string(s.chunks) +
                             " is more array tasks than the cluster's MaxArraySize of " +
                             std::to_string(limits.maxArraySize) + " allows; ask for at most " +
                             std::to_string(limits.maxArraySize) + ".");
  }
  const std::size_t slots = std::max<std::size_t>(
      1, s.maxRunning > 0 ? s.maxRunning : limits.totalCpus / info.cpusPerTask);
  std::size_t k = s.chunks;
  if (k == 0) k = defaultChunks(plan.rows, slots, info.cpusPerTask, limits.maxArraySize);
  k = std::max<std::size_t>(1, std::min({k, plan.rows, limits.maxArraySize}));
  info.chunkRows = (plan.rows + k - 1) / k;
  info.chunks = (plan.rows + info.chunkRows - 1) / info.chunkRows;
  info.header = plan.header;
  info.sbatchArgs = s.sbatchArgs;
  info.slurmBin = tools.dir;
  info.accounting = limits.accounting;
  printWarnings(info.chunks, info.chunkRows, s.maxRunning, static_cast<unsigned>(slots));

  if (!s.scanDir.parent_path().empty()) fs::create_directories(s.scanDir.parent_path());
  makeFolder(s.scanDir);
  // The folder is this submission's own from here: a failure removes it whole, so nothing
  // blocks a retry.
  try {
    for (const char* sub : {"chunks", "parts", "logs", "template"}) makeFolder(s.scanDir / sub);
    // The snapshot: the template's files and this program, which every task runs.
    for (const auto& e : fs::directory_iterator(o.templateDir)) {
      if (!e.is_regular_file()) continue;
      copyIntoNewFile(e.path(), s.scanDir / "template" / e.path().filename(), 0644);
    }
    copyIntoNewFile(selfPath(), s.scanDir / "vantik", 0755);
    info.programSum = fileChecksum(s.scanDir / "vantik");
    info.templateSum = folderChecksum(s.scanDir / "template");
    Checksum id;
    id.add(randomText() + info.programSum + info.templateSum + fileChecksum(o.design));
    info.snapshot = id.hex();

    // The chunks hold the design's lines as they are, under its header.
    DesignReader reader(o.design, plan.designText);
    DesignRow row;
    std::string chunk;
    std::size_t index = 0;
    const auto flush = [&] {
      if (!chunk.empty()) createFile(chunkFile(s, index++), chunk);
      chunk.clear();
    };
    while (reader.next(row)) {
      if ((row.row - 1) % info.chunkRows == 0) {
        flush();
        chunk = reader.headerLine() + '\n';
      }
      chunk += row.line + '\n';
    }
    flush();
    if (index != info.chunks) {
      throw std::runtime_error("The design " + o.design.string() + " changed while it was cut " +
                               "into chunks.");
    }
    for (std::size_t i = 0; i < info.chunks; ++i)
      info.chunkSums.push_back(fileChecksum(chunkFile(s, i)));
    createFile(s.scanDir / "array.sh", arrayScript(o, s), 0755);
    createFile(infoFile(s), infoText(info));
    syncFolder(s.scanDir);
    return submit(tools, s, info, "0-" + std::to_string(info.chunks - 1));
  } catch (...) {
    std::error_code ec;
    fs::remove_all(s.scanDir, ec);
    throw;
  }
}

void runTask(const ScanOptions& given, const SlurmOptions& sGiven, std::size_t chunk) {
  ScanOptions o = given;
  SlurmOptions s = sGiven;
  s.scanDir = fs::absolute(s.scanDir);
  const ScanInfo info = readInfo(s);
  if (chunk >= info.chunks) {
    throw std::runtime_error("Chunk " + std::to_string(chunk) + " is not one of the " +
                             std::to_string(info.chunks) + " chunks of " + s.scanDir.string() +
                             ".");
  }
  // Pre-flight: this program and the template are the scan's snapshot.
  const fs::path self = selfPath();
  if (fileChecksum(self) != info.programSum) {
    throw std::runtime_error("pre-flight failed: the program " + self.string() +
                             " is not the one the scan was submitted with.");
  }
  if (folderChecksum(s.scanDir / "template") != info.templateSum) {
    throw std::runtime_error("pre-flight failed: the template snapshot " +
                             (s.scanDir / "template").string() + " changed after submission.");
  }
  if (!info.chunkSums.empty() && fileChecksum(chunkFile(s, chunk)) != info.chunkSums[chunk]) {
    throw std::runtime_error("pre-flight failed: the chunk " + chunkFile(s, chunk).string() +
                             " changed after submission.");
  }
  // The attempt's own name: a requeued or resubmitted task never writes another's file.
  std::string job = "local";
  for (const char* v : {"SLURM_ARRAY_JOB_ID", "SLURM_JOB_ID"}) {
    const char* e = std::getenv(v);
    if (e && *e && std::string(e).find_first_not_of("0123456789") == std::string::npos) {
      job = e;
      break;
    }
  }
  const char* rc = std::getenv("SLURM_RESTART_COUNT");
  const std::string restart =
      rc && *rc && std::string(rc).find_first_not_of("0123456789") == std::string::npos ? rc : "0";
  const fs::path part = partFile(s, chunk);
  const fs::path tmp =
      part.string() + "." + job + "-" + restart + "-" + std::to_string(::getpid()) + ".tmp";
  if (present(tmp)) throw std::runtime_error(tmp.string() + " exists already.");
  const PartSpec layout = specOf(info, chunk);
  o.design = chunkFile(s, chunk);
  o.templateDir = s.scanDir / "template";
  o.out = tmp;
  o.firstRow = layout.firstRow;
  o.progress = false;
  std::error_code ec;
  ScanSummary sum;
  const auto started = std::chrono::steady_clock::now();
  try {
    sum = runScan(o);
    // The part proves itself by its seal; the local scan's record beside it is not kept.
    fs::remove(recordPath(tmp), ec);
    if (sum.interrupted) {
      throw std::runtime_error("interrupted after " + std::to_string(sum.skipped + sum.written) +
                               " of the chunk's " + std::to_string(layout.rows) + " rows.");
    }
    sealPart(tmp, layout);
    if (::rename(tmp.c_str(), part.c_str()) != 0) {
      throw std::runtime_error("Cannot publish the part " + part.string() + ": " + errnoText() +
                               ".");
    }
  } catch (...) {
    fs::remove(tmp, ec);
    fs::remove(recordPath(tmp), ec);
    throw;
  }
  syncFolder(part.parent_path());
  // The wall and CPU time of the task (every thread), for whoever weighs the plan.
  rusage use{};
  ::getrusage(RUSAGE_SELF, &use);
  const double cpu = static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
                     1e-6 * static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::fprintf(stderr,
               "vantik task: chunk %zu done: %zu rows (%zu ok, %zu early-stop, %zu failed) in "
               "%.2f s, %.2f s of CPU\n",
               chunk, sum.written, sum.ok, sum.earlyStop, sum.failed, wall, cpu);
}

std::string resubmitFailed(const ScanOptions&, const SlurmOptions& sGiven) {
  SlurmOptions s = sGiven;
  s.scanDir = fs::absolute(s.scanDir);
  ScanInfo info = readInfo(s);
  const ScanLock lock(s.scanDir);
  if (!s.sbatchArgs.empty()) {
    for (const auto& a : s.sbatchArgs) refuseLineEnds("An --sbatch-arg", a);
    refuseOwnedSbatchArgs(s.sbatchArgs);
    info.sbatchArgs = s.sbatchArgs;
  }
  const Tools tools{s.slurmBin.empty() ? info.slurmBin : slurmProgramFolder(s.slurmBin)};
  // A chunk still running looks incomplete; submitting it again would put two tasks on one
  // chunk.
  const Queue q = readQueue(tools, s);
  if (!q.reachable) {
    throw std::runtime_error("Cannot tell whether the scan's jobs still run: " + describe(q) +
                             ". Nothing was submitted.");
  }
  if (active(q)) {
    throw std::runtime_error("The scan's Slurm jobs are still in the queue (" + describe(q) +
                             "): let them end (--collect --wait) before submitting the failed "
                             "chunks again.");
  }
  std::vector<std::size_t> failed;
  for (const ChunkState& c : checkParts(s, info)) {
    if (c.check.fault.empty()) continue;
    const fs::path part = partFile(s, c.chunk);
    if (present(part)) {
      // Set aside, never deleted: the resubmitted task writes a new part.
      for (unsigned n = 1;; ++n) {
        const fs::path aside = part.string() + ".set-aside-" + std::to_string(n);
        if (present(aside)) continue;
        if (::rename(part.c_str(), aside.c_str()) != 0) {
          throw std::runtime_error("Cannot set the damaged part " + part.string() +
                                   " aside: " + errnoText() + ".");
        }
        std::fprintf(stderr, "vantik scan: chunk %zu: %s; set aside as %s\n", c.chunk,
                     c.check.fault.c_str(), aside.c_str());
        break;
      }
    }
    failed.push_back(c.chunk);
  }
  // Runs of consecutive chunks as ranges: a long list of single indices can pass what sbatch
  // takes in one --array.
  std::string list;
  for (std::size_t k = 0; k < failed.size();) {
    std::size_t e = k;
    while (e + 1 < failed.size() && failed[e + 1] == failed[e] + 1) ++e;
    if (!list.empty()) list += ',';
    list += std::to_string(failed[k]);
    if (e > k) list += "-" + std::to_string(failed[e]);
    k = e + 1;
  }
  if (list.empty()) return "";
  return submit(tools, s, info, list);
}

CollectReport collectScan(const ScanOptions& o, const SlurmOptions& sGiven) {
  SlurmOptions s = sGiven;
  s.scanDir = fs::absolute(s.scanDir);
  const ScanInfo info = readInfo(s);
  const ScanLock lock(s.scanDir);
  const Tools tools{s.slurmBin.empty() ? info.slurmBin : slurmProgramFolder(s.slurmBin)};
  if (s.wait) waitForJobs(tools, s);
  CollectReport r;
  const std::vector<ChunkState> parts = checkParts(s, info);
  std::size_t bad = 0, ok = 0, earlyStop = 0, failed = 0;
  std::uintmax_t bytes = 0;
  for (const auto& c : parts) {
    bad += c.check.fault.empty() ? 0 : 1;
    ok += c.check.ok;
    earlyStop += c.check.earlyStop;
    failed += c.check.failed;
    bytes += c.check.bytes;
  }
  if (bad > 0) {
    r.text = std::to_string(bad) + " of the " + std::to_string(info.chunks) + " chunks of " +
             s.scanDir.string() + " are missing or failed:\n";
    std::set<std::string> blind;
    const fs::path jobComp = info.accounting ? fs::path() : jobCompLog(tools);
    for (const auto& c : parts) {
      if (c.check.fault.empty()) continue;
      const PartSpec layout = specOf(info, c.chunk);
      r.text += "  chunk " + std::to_string(c.chunk) + " (rows " + std::to_string(layout.firstRow) +
                " to " + std::to_string(layout.firstRow + layout.rows - 1) + "): " + c.check.fault +
                chunkAccount(tools, s, info, c.chunk, jobComp, blind) + "\n";
    }
    if (!blind.empty()) {
      std::string nodes;
      for (const auto& n : blind) nodes += (nodes.empty() ? "" : ",") + n;
      r.text += "The node(s) " + nodes +
                " cannot see the scan folder or the program: keep them out with "
                "--sbatch-arg=--exclude=" +
                nodes + ". ";
    }
    const Queue q = readQueue(tools, s);
    if (!q.reachable) {
      r.text += "Cannot tell whether they still run: " + describe(q) + ". ";
    } else if (active(q)) {
      r.text += "The scan's jobs are still in the queue (" + describe(q) +
                "): --collect --wait waits for them. ";
    } else {
      r.text += "Submit them again with --resubmit-failed (it sets damaged parts aside). ";
    }
    r.text += o.out.string() + " is left as it is.";
    return r;
  }
  // Written into a new file of a unique name beside the output and renamed over it, so a
  // reader never sees half a merge and two collects never share a file.
  const fs::path out = fs::absolute(o.out);
  std::string pattern =
      (out.parent_path() / ("." + out.filename().string() + ".collecting-XXXXXX")).string();
  const int raw = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (raw < 0) {
    throw std::runtime_error("Cannot create a temporary file beside " + out.string() + ": " +
                             errnoText() + ".");
  }
  const fs::path tmp = pattern;
  try {
    Fd fd(raw);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    writeAll(fd.fd, info.header + "\n", tmp);
    for (std::size_t i = 0; i < info.chunks; ++i) copyPartRows(partFile(s, i), fd.fd);
    if (::fchmod(fd.fd, 0666 & ~mask) != 0 || ::fsync(fd.fd) != 0) {
      throw std::runtime_error("Cannot write " + tmp.string() + ": " + errnoText() + ".");
    }
    if (::rename(tmp.c_str(), out.c_str()) != 0) {
      throw std::runtime_error("Cannot rename " + tmp.string() + " to " + out.string() + ": " +
                               errnoText() + ".");
    }
  } catch (const std::exception& e) {
    ::unlink(tmp.c_str());
    throw std::runtime_error(std::string(e.what()) + " The merge was given up; " + out.string() +
                             " is left as it was.");
  }
  syncFolder(out.parent_path());
  r.complete = true;
  r.text = "vantik scan: collected " + std::to_string(info.chunks) + " chunks, " +
           std::to_string(info.rows) + " rows, into " + o.out.string() + " (" + std::to_string(ok) +
           " ok, " + std::to_string(earlyStop) + " early-stop, " + std::to_string(failed) +
           " failed)\n";
  if (s.removeParts) {
    for (std::size_t i = 0; i < info.chunks; ++i) ::unlink(partFile(s, i).c_str());
    // The unfinished files of attempts that were killed or lost their node go too; parts set
    // aside by --resubmit-failed stay for whoever wants to look at them.
    std::size_t left = 0, aside = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(s.scanDir / "parts", ec)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("part-", 0) != 0 || !e.is_regular_file(ec) || e.is_symlink(ec)) continue;
      if (name.find(".set-aside-") != std::string::npos) {
        ++aside;
      } else if (name.find(".tmp") != std::string::npos) {
        bytes += e.file_size(ec);
        left += ::unlink(e.path().c_str()) == 0 ? 1 : 0;
      }
    }
    r.text += "vantik scan: removed the parts";
    if (left > 0) r.text += " and " + std::to_string(left) + " unfinished attempt file(s)";
    r.text += " (" + std::to_string(bytes) + " bytes)";
    if (aside > 0) r.text += "; " + std::to_string(aside) + " set-aside part(s) kept";
    r.text += "\n";
  }
  return r;
}

}  // namespace scan
