// The Slurm path on the private four-node cluster of scripts/slurm.sh (started by a CTest
// fixture when the machine can host it): ten chunks with one failing job and one failing
// array task, the failed chunk listed with its node and log and submitted again, and the merged
// output byte for byte the pool's. The checks read the output files, never the exit codes Slurm
// records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "scan/scan_fixture.h"

namespace {

namespace fs = std::filesystem;
using scan_fixture::readFile;
using scan_fixture::runVantik;
using ::testing::HasSubstr;
using ::testing::Not;

// Points SLURM_CONF at the private cluster; false when it is not running.
bool clusterUp(std::string& why) {
  const char* dir = std::getenv("VANTIK_SLURM_DIR");
  if (!dir) {
    why = "VANTIK_SLURM_DIR is not set (the test runs under CTest, after its fixture)";
    return false;
  }
  const fs::path conf = fs::path(dir) / "slurm.conf";
  if (!fs::exists(fs::path(dir) / "slurmctld.pid")) {
    why = "the private Slurm cluster is not running: scripts/slurm.sh start needs root on Debian";
    return false;
  }
  setenv("SLURM_CONF", conf.c_str(), 1);
  const auto p = scan::runProcess({"sinfo", "--noheader", "--Node", "--format=%t"});
  if (p.status != 0 || p.out.find("idle") == std::string::npos) {
    why = "sinfo does not show the private node idle: " + p.out + p.err;
    return false;
  }
  return true;
}

TEST(SlurmCluster, TenChunksAFailureAndAResubmissionGiveThePoolsFile) {
  std::string why;
  if (!clusterUp(why)) GTEST_SKIP() << "Slurm path not tested: " << why;

  test_support::TempDir dir;
  // A template folder whose name would run a command if it reached a shell unquoted.
  const fs::path tmpl = dir.path() / "tmpl 'q' $(touch pwned) \"x\"";
  fs::create_directory(tmpl);
  scan_fixture::writeTemplate(tmpl);
  const fs::path design = dir.path() / "design.csv";
  {
    std::ofstream d(design);
    d << "P1,relt,tmax\n";
    for (int i = 0; i < 40; ++i) d << 1.0 + 0.005 * i << "," << (i == 17 ? "-1" : "") << ",24\n";
  }
  const fs::path pool = dir.path() / "pool.csv";
  const auto local = runVantik({"scan", design.string(), "--job", tmpl.string(), "--out",
                                pool.string(), "--measure", "all", "--jobs", "4", "--quiet"});
  ASSERT_TRUE(fs::exists(pool)) << local.err;
  EXPECT_THAT(readFile(pool), HasSubstr("18,1.085,-1,24,failed,"));

  // Array task 6 cannot keep row 25's result files (a file stands where its folder goes): the
  // task fails.
  const fs::path scanDir = dir.path() / "scan";
  const fs::path out = dir.path() / "slurm.csv";
  const fs::path keep = dir.path() / "keep";
  fs::create_directories(keep);
  std::ofstream(keep / "25") << "in the way\n";
  const std::vector<std::string> common = {
      "scan",           design.string(), "--job", tmpl.string(), "--out",
      out.string(),     "--measure",     "all",   "--scan-dir",  scanDir.string(),
      "--keep-results", keep.string(),   "--wait"};
  auto args = common;
  for (const char* a :
       {"--slurm", "--chunks", "10", "--max-running", "6", "--sbatch-arg=--time=10"}) {
    args.push_back(a);
  }
  const auto first = runVantik(args);
  EXPECT_FALSE(fs::exists(out)) << "merged with a chunk missing";
  EXPECT_THAT(first.err, HasSubstr("1 of the 10 chunks"));
  EXPECT_THAT(first.err, HasSubstr("chunk 6 (rows 25 to 28)"));
  for (int k = 0; k < 10; ++k) {
    EXPECT_EQ(fs::is_regular_file(scanDir / "parts" / ("part-" + std::to_string(k) + ".csv")),
              k != 6)
        << "part " << k;
  }

  EXPECT_THAT(first.err, HasSubstr("no part file; ran on node "));
  EXPECT_THAT(first.err, HasSubstr("task-6.log ends:"));

  fs::remove(keep / "25");
  args = common;
  args.push_back("--resubmit-failed");
  const auto second = runVantik(args);
  ASSERT_TRUE(fs::exists(out)) << second.err;
  EXPECT_EQ(readFile(out), readFile(pool));
  EXPECT_THAT(second.err,
              HasSubstr("40 rows, into " + out.string() + " (39 ok, 0 early-stop, 1 failed)"));
  EXPECT_FALSE(fs::exists(dir.path() / "pwned"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

fs::path slurmScript() {
  return fs::path(VANTIK_TEST_DATA).parent_path().parent_path() / "scripts" / "slurm.sh";
}

// Ends a daemon of the private cluster by its pid file.
void killDaemon(const std::string& pidFile, int signal = SIGKILL) {
  std::ifstream f(fs::path(std::getenv("VANTIK_SLURM_DIR")) / pidFile);
  pid_t pid = 0;
  ASSERT_TRUE(f >> pid) << pidFile;
  ASSERT_EQ(::kill(pid, signal), 0) << pidFile;
}

void revive() {
  const auto r = scan::runProcess({slurmScript().string(), "revive"});
  ASSERT_EQ(r.status, 0) << r.err;
}

// A design of tasks lasting a few seconds each, its pool file and the Slurm options for it.
struct LongScan {
  test_support::TempDir dir;
  fs::path tmpl = dir.path() / "tmpl", design = dir.path() / "design.csv",
           out = dir.path() / "slurm.csv";
  std::string pool;
  explicit LongScan(int rows) {
    fs::create_directory(tmpl);
    scan_fixture::writeTemplate(tmpl);
    std::ofstream d(design);
    d << "P1,tmax\n";
    for (int i = 0; i < rows; ++i) d << 1.0 + 0.001 * i << ",4800\n";
    d.close();
    const fs::path p = dir.path() / "pool.csv";
    runVantik({"scan", design.string(), "--job", tmpl.string(), "--out", p.string(), "--quiet"});
    pool = readFile(p);
  }
  std::vector<std::string> args(std::vector<std::string> extra) const {
    std::vector<std::string> a = {"scan",        design.string(), "--job",
                                  tmpl.string(), "--out",         out.string()};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
};

// The nodes running one of the scan's tasks now.
std::string runningNodes() {
  return scan::runProcess({"squeue", "--noheader", "--states=RUNNING", "--format=%N"}).out;
}

// While it lives, lets every pending task of the cluster held back by its begin time start at
// once: Slurm holds a task it requeues for a while, longer than a test should wait.
class ReleaseRequeued {
 public:
  ReleaseRequeued()
      : m_thread([this] {
          while (!m_stop.load()) {
            const std::string ids = scan::runProcess({"squeue", "--noheader", "--array",
                                                      "--states=PENDING", "--format=%i %r"})
                                        .out;
            std::istringstream lines(ids);
            std::string id, reason;
            while (lines >> id >> reason) {
              if (reason == "BeginTime") {
                scan::runProcess({"scontrol", "update", "JobId=" + id, "StartTime=now"});
              }
            }
            for (int k = 0; k < 10 && !m_stop.load(); ++k) {
              std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
          }
        }) {}
  ~ReleaseRequeued() {
    m_stop = true;
    m_thread.join();
  }

 private:
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

TEST(SlurmCluster, ANodeLostWhileItsTasksRunLeavesWholePartsOnly) {
  std::string why;
  if (!clusterUp(why)) GTEST_SKIP() << "Slurm path not tested: " << why;
  const LongScan scan(160);
  ASSERT_EQ(runVantik(scan.args({"--slurm", "--chunks", "8"})).status, 0);
  for (int k = 0; k < 300 && runningNodes().find("n2") == std::string::npos; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  killDaemon("slurmd-n2.pid");
  // Slurm marks the node down and requeues its tasks while the old ones may still write: each
  // attempt writes a file of its own, so whichever publishes, the part is whole.
  const ReleaseRequeued release;
  auto c = runVantik(scan.args({"--collect", "--wait", "--wait-timeout", "120"}));
  if (c.status != 0) {
    EXPECT_THAT(c.err, HasSubstr("chunk"));
    c = runVantik(scan.args({"--resubmit-failed", "--wait", "--sbatch-arg=--exclude=n2"}));
  }
  revive();
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_TRUE(readFile(scan.out) == scan.pool) << "not the pool's file";
}

TEST(SlurmCluster, AControllerKilledDuringCollectWaitIsWaitedForNotReadAsTheEnd) {
  std::string why;
  if (!clusterUp(why)) GTEST_SKIP() << "Slurm path not tested: " << why;
  const LongScan scan(120);
  ASSERT_EQ(runVantik(scan.args({"--slurm", "--chunks", "3"})).status, 0);
  scan::ProcessOutput c;
  std::thread collect([&] { c = runVantik(scan.args({"--collect", "--wait"})); });
  // Ended while the tasks run (SIGTERM: a controller that loses its state forgets the jobs
  // and hands their ids out again, which is Slurm's matter, not collect's).
  for (int k = 0; k < 300 && runningNodes().empty(); ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  killDaemon("slurmctld.pid", SIGTERM);
  // Long enough for squeue to fail (the cluster's MessageTimeout is 4 s) and collect to say so.
  std::this_thread::sleep_for(std::chrono::seconds(7));
  revive();
  collect.join();
  EXPECT_THAT(c.err, HasSubstr("controller is unreachable"));
  EXPECT_THAT(c.err, HasSubstr("still waiting"));
  if (c.status != 0) {
    EXPECT_THAT(c.err, HasSubstr("Submit them again with --resubmit-failed"));
    c = runVantik(scan.args({"--resubmit-failed", "--wait"}));
  }
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_TRUE(readFile(scan.out) == scan.pool) << "not the pool's file";
}

}  // namespace

// The node state sinfo shows for one node ("" when sinfo fails).
std::string nodeState(const std::string& node) {
  auto s =
      scan::runProcess({"sinfo", "--noheader", "--Node", "--nodes=" + node, "--format=%t"}).out;
  s.erase(s.find_last_not_of(" \n") + 1);
  return s;
}

// Waits up to 30 s for the process to end.
bool gone(pid_t pid) {
  for (int k = 0; k < 300 && ::kill(pid, 0) == 0; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return ::kill(pid, 0) != 0;
}

pid_t pidIn(const std::string& pidFile) {
  std::ifstream f(fs::path(std::getenv("VANTIK_SLURM_DIR")) / pidFile);
  pid_t pid = 0;
  f >> pid;
  return pid;
}

TEST(SlurmCluster, ANodeThatCannotSeeTheScanFolderIsNamedAndCanBeLeftOut) {
  std::string why;
  if (!clusterUp(why)) GTEST_SKIP() << "Slurm path not tested: " << why;
  const char* conf = std::getenv("SLURM_CONF");
  test_support::TempDir dir;
  const fs::path scans = dir.path() / "scans", empty = dir.path() / "empty";
  fs::create_directories(scans);
  fs::create_directories(empty);
  // n4's slurmd again, in a mount namespace of its own where an empty folder hides the scan
  // folder's parent: its tasks cannot see the scan folder.
  const pid_t old = pidIn("slurmd-n4.pid");
  ASSERT_GT(old, 0);
  ASSERT_EQ(::kill(old, SIGTERM), 0);
  ASSERT_TRUE(gone(old));
  const auto blind = scan::runProcess({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                       "mount --bind \"$0\" \"$1\" && exec slurmd -f \"$2\" -N n4",
                                       empty.string(), scans.string(), conf});
  ASSERT_EQ(blind.status, 0) << blind.err;
  for (int k = 0; k < 300 && nodeState("n4") != "idle"; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(nodeState("n4"), "idle");

  fs::path tmpl = dir.path() / "tmpl", design = dir.path() / "design.csv";
  fs::create_directory(tmpl);
  scan_fixture::writeTemplate(tmpl);
  {
    std::ofstream d(design);
    d << "P1,tmax\n";
    for (int i = 0; i < 48; ++i) d << 1.0 + 0.002 * i << ",24\n";
  }
  const fs::path pool = dir.path() / "pool.csv", out = dir.path() / "slurm.csv";
  runVantik({"scan", design.string(), "--job", tmpl.string(), "--out", pool.string(), "--quiet"});
  const std::vector<std::string> common = {
      "scan",       design.string(),        "--job", tmpl.string(), "--out", out.string(),
      "--scan-dir", (scans / "s").string(), "--wait"};
  auto args = common;
  // Every node of the partition has one task at least: one chunk per CPU.
  for (const char* a : {"--slurm", "--chunks", "16"}) args.push_back(a);
  const auto first = runVantik(args);
  const auto back = [&] {
    // n4's hidden slurmd ends; the plain one takes its place.
    const pid_t p = pidIn("slurmd-n4.pid");
    if (p > 0 && ::kill(p, SIGTERM) == 0) gone(p);
    revive();
  };
  if (first.status == 0) back();
  ASSERT_NE(first.status, 0) << "every chunk passed, none ran on n4: " << first.err;
  EXPECT_FALSE(fs::exists(out));
  EXPECT_THAT(first.err, HasSubstr("could not write into the scan folder on node n4"));
  EXPECT_THAT(first.err, HasSubstr("--sbatch-arg=--exclude=n4"));
  EXPECT_THAT(first.err, Not(HasSubstr("on node n1")));
  args = common;
  for (const char* a : {"--resubmit-failed", "--sbatch-arg=--exclude=n4"}) args.push_back(a);
  const auto second = runVantik(args);
  back();
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(readFile(out) == readFile(pool)) << "not the pool's file";
}

// True while the process runs (a zombie, ended but not reaped, does not count).
bool running(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.substr(close + 2, 1) != "Z";
}

// A second, one-node cluster in a folder and on ports of its own: its controller killed and
// every pid file gone while a job runs, as a killed benchmark or test run leaves it. The next
// start ends those leftovers (the daemons, the job step and its job), found by the folder's
// paths; two processes that only look like them (a "slurmd" of another configuration, a shell
// with this SLURM_CONF in its environment) are left alone. Stop then cancels a running job
// before it ends the daemons, so nothing of the cluster outlives it.
TEST(SlurmCluster, StartAndStopEndTheLeftoversOfTheirOwnClusterOnly) {
  std::string why;
  if (!clusterUp(why)) GTEST_SKIP() << "Slurm path not tested: " << why;
  // The fixture's cluster takes its controller's port and the next four; this one the two
  // after them.
  int port = 0;
  {
    std::ifstream conf(fs::path(std::getenv("VANTIK_SLURM_DIR")) / "slurm.conf");
    std::string line;
    while (std::getline(conf, line)) {
      if (line.rfind("SlurmctldPort=", 0) == 0) port = std::atoi(line.c_str() + 14);
    }
  }
  ASSERT_GT(port, 0) << "the fixture's slurm.conf names no SlurmctldPort";

  test_support::TempDir dir;
  const fs::path own = dir.path() / "cluster", conf = own / "slurm.conf";
  setenv("VANTIK_SLURM_DIR", own.c_str(), 1);
  setenv("VANTIK_SLURM_PORT", std::to_string(port + 5).c_str(), 1);
  setenv("SLURM_CONF", conf.c_str(), 1);
  const auto script = slurmScript().string();
  const auto sh = [](const std::string& text) { return scan::runProcess({"bash", "-c", text}); };
  const auto runJob = [&](const fs::path& pidFile) {
    const auto sub =
        scan::runProcess({"sbatch", "--parsable", "--output=/dev/null",
                          "--wrap=echo $$ > " + pidFile.string() + "; exec sleep 300"});
    ASSERT_EQ(sub.status, 0) << sub.err;
    for (int k = 0; k < 200 && !fs::exists(pidFile); ++k)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(fs::exists(pidFile)) << "the job did not start";
  };
  auto start = scan::runProcess({script, "start", "--nodes", "1"});
  ASSERT_EQ(start.status, 0) << start.err;

  const fs::path firstJob = dir.path() / "job1.pid";
  runJob(firstJob);
  std::string jobPid;
  std::ifstream(firstJob) >> jobPid;
  // The look-alikes: a program named slurmd started for another cluster's configuration, and
  // a shell with this cluster's SLURM_CONF in its environment.
  fs::create_directories(dir.path() / "bin");
  // It waits on a FIFO of its own, so it has no child to end with it.
  ASSERT_EQ(sh("mkfifo '" + (dir.path() / "fifo").string() + "'").status, 0);
  std::ofstream(dir.path() / "bin" / "slurmd")
      << "#!/bin/bash\nread -r -t 300 _ <>'" << (dir.path() / "fifo").string() << "'\n";
  fs::permissions(dir.path() / "bin" / "slurmd", fs::perms::owner_all);
  const auto decoys = sh("'" + (dir.path() / "bin" / "slurmd").string() + "' -f " +
                         (dir.path() / "other.conf").string() +
                         " >/dev/null 2>&1 & echo $!; bash -c 'sleep 300' >/dev/null 2>&1 & "
                         "echo $!");
  std::istringstream d(decoys.out);
  std::string decoy1, decoy2;
  d >> decoy1 >> decoy2;
  ASSERT_FALSE(decoy2.empty()) << decoys.err;

  std::string ctld;
  std::ifstream(own / "slurmctld.pid") >> ctld;
  ASSERT_EQ(sh("kill -9 " + ctld + "; rm -f '" + own.string() + "'/*.pid '" + own.string() +
               "'/munge/munged.pid")
                .status,
            0);
  start = scan::runProcess({script, "start", "--nodes", "1"});
  EXPECT_EQ(start.status, 0) << start.err;
  EXPECT_THAT(start.err, HasSubstr("ending what is left of the cluster in " + own.string()));
  EXPECT_FALSE(running(jobPid)) << "the earlier cluster's job outlived the new start";
  EXPECT_TRUE(running(decoy1) && running(decoy2)) << "a process not of the cluster was ended";

  const fs::path secondJob = dir.path() / "job2.pid";
  runJob(secondJob);
  std::ifstream(secondJob) >> jobPid;
  const auto stop = scan::runProcess({script, "stop"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_FALSE(running(jobPid)) << "a job outlived stop";
  EXPECT_TRUE(running(decoy1) && running(decoy2)) << "a process not of the cluster was ended";
  sh("kill " + decoy1 + " " + decoy2);
}
