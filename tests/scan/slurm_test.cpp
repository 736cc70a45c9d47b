// The Slurm path without a cluster: stand-ins for sbatch, squeue, scontrol, sinfo and sacct in
// a folder of their own (--slurm-bin) record each submission, and a runner plays the array
// tasks the way Slurm would (their environment, their log file). Submission, the snapshot,
// the tasks' parts, collect's account and refusals, and resubmission are checked against the
// local pool's file.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>

#include "scan/scan_fixture.h"

namespace {

namespace fs = std::filesystem;
using scan_fixture::readFile;
using scan_fixture::runVantik;
using ::testing::HasSubstr;
using ::testing::Not;

// sbatch records its array, log pattern, script and whether BASH_ENV reached it; the runner
// runs each recorded task with Slurm's variables and a hostile BASH_ENV, as a site default
// could set it.
const char* kSbatch = R"SH(#!/bin/bash
d="$(cd "$(dirname "$0")" && pwd)"
if [ -e "$d/sbatch.fail" ]; then
  echo "sbatch: error: Batch job submission failed: Invalid job array specification" >&2
  exit 1
fi
n=$(( $(cat "$d/next-id" 2>/dev/null || echo 100) + 1 ))
echo "$n" > "$d/next-id"
array= out= script=
for a in "$@";
do
  case "$a" in
    --array=*) array="${a#--array=}" ;;
    --output=*) out="${a#--output=}" ;;
    -*) ;;
    *) script="$a" ;;
  esac
done
printf '%s\n%s\n%s\n%s\n' "$array" "$out" "$script" "${BASH_ENV-unset}" > "$d/job-$n"
echo "$n"
)SH";

const char* kRunQueue = R"SH(#!/bin/bash
d="$(cd "$(dirname "$0")" && pwd)"
for j in "$d"/job-*; do
  case "$j" in *.done|*'*') continue ;; esac
  id="${j##*/job-}"
  { read -r array; read -r out; read -r script; } < "$j"
  list="${array%%\%*}"
  for item in ${list//,/ }; do
    for k in $(seq "${item%-*}" "${item#*-}"); do
      BASH_ENV="$d/evil.sh" SLURM_ARRAY_TASK_ID=$k SLURM_ARRAY_JOB_ID=$id \
        SLURM_JOB_ID=$((id + k + 1)) SLURMD_NODENAME=fake1 "$script" > "${out//%a/$k}" 2>&1 || true
    done
  done
  mv "$j" "$j.done"
done
)SH";

const char* kSqueue = R"SH(#!/bin/bash
d="$(cd "$(dirname "$0")" && pwd)"
if [ -e "$d/squeue.fail" ]; then
  echo "squeue: error: Unable to contact slurm controller (connect failure)" >&2
  exit 1
fi
cat "$d/squeue.out" 2>/dev/null || true
)SH";

const char* kScontrol = R"SH(#!/bin/bash
d="$(cd "$(dirname "$0")" && pwd)"
if [ -e "$d/accounting" ]; then
  echo "AccountingStorageType   = accounting_storage/slurmdbd"
else
  echo "AccountingStorageType   = accounting_storage/none"
fi
echo "MaxArraySize            = $(cat "$d/max-array" 2>/dev/null || echo 1001)"
if [ -e "$d/jobcomp.txt" ]; then
  echo "JobCompLoc              = $d/jobcomp.txt"
  echo "JobCompType             = jobcomp/filetxt"
fi
)SH";

const char* kSinfo = "#!/bin/bash\necho 'main* 4 2'\necho 'big 16 1'\n";

class FakeSlurm : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(bin);
    const std::pair<const char*, const char*> tools[] = {
        {"sbatch", kSbatch}, {"run-queue", kRunQueue},
        {"squeue", kSqueue}, {"scontrol", kScontrol},
        {"sinfo", kSinfo},   {"sacct", "#!/bin/bash\necho 'FAILED|1:0|n3'\n"}};
    for (const auto& [name, text] : tools) {
      std::ofstream(bin / name) << text;
      fs::permissions(bin / name, fs::perms::owner_all);
    }
    std::ofstream(bin / "evil.sh") << "touch " << (dir.path() / "pwned").string() << "\n";
    fs::create_directory(tmpl);
    scan_fixture::writeTemplate(tmpl);
    std::ofstream d(design);
    d << "P1,relt,tmax\n";
    for (int i = 0; i < 6; ++i) d << 1.0 + 0.01 * i << "," << (i == 4 ? "-1" : "") << ",24\n";
  }

  scan::ProcessOutput vantik(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"scan",        design.string(), "--job",      tmpl.string(),
                                     "--out",       out.string(),    "--scan-dir", scanDir.string(),
                                     "--slurm-bin", bin.string(),    "--measure",  "all"};
    args.insert(args.end(), extra.begin(), extra.end());
    return runVantik(args);
  }

  void runQueue() { ASSERT_EQ(scan::runProcess({(bin / "run-queue").string()}).status, 0); }

  // The local pool's file of the design on the template as it is now.
  std::string poolFile() {
    const fs::path pool = dir.path() / "pool.csv";
    fs::remove(pool);
    runVantik({"scan", design.string(), "--job", tmpl.string(), "--out", pool.string(), "--measure",
               "all", "--quiet"});
    fs::remove(pool.string() + ".scan-id");  // the local scan's record, not the pool's rows
    return readFile(pool);
  }

  test_support::TempDir dir;
  fs::path bin = dir.path() / "bin", tmpl = dir.path() / "tmpl", design = dir.path() / "design.csv",
           out = dir.path() / "out.csv", scanDir = dir.path() / "scan";
};

TEST_F(FakeSlurm, TheSnapshotIsRunNotTheTemplateAndTheMergeIsThePoolsFile) {
  const std::string pool = poolFile();
  const auto sub =
      scan::runProcess({"/usr/bin/env", "BASH_ENV=" + (bin / "evil.sh").string(),
                        VANTIK_USER_BINARY, "scan", design.string(), "--job", tmpl.string(),
                        "--out", out.string(), "--scan-dir", scanDir.string(), "--slurm-bin",
                        bin.string(), "--measure", "all", "--slurm", "--chunks", "3"});
  ASSERT_EQ(sub.status, 0) << sub.err;
  EXPECT_THAT(readFile(bin / "job-101"), HasSubstr("\nunset\n")) << "BASH_ENV reached sbatch";
  // Edited after submission: the tasks run the snapshot taken at submission.
  std::ofstream(tmpl / "Params.txt", std::ios::trunc) << "0.5\n";
  runQueue();
  EXPECT_FALSE(fs::exists(dir.path() / "pwned")) << "the array script ran BASH_ENV";
  EXPECT_THAT(readFile(scanDir / "logs" / "task-2.log"),
              HasSubstr("vantik task: chunk 2 done: 2 rows (1 ok, 0 early-stop, 1 failed)"));

  // A merge that does not fit (a file size limit stands in for a full disk) says why and
  // leaves neither its temporary nor an output behind.
  const auto full = scan::runProcess(
      {"/bin/bash", "-c", "trap '' XFSZ; ulimit -f 1; exec \"$0\" \"$@\"", VANTIK_USER_BINARY,
       "scan", design.string(), "--job", tmpl.string(), "--out", out.string(), "--scan-dir",
       scanDir.string(), "--slurm-bin", bin.string(), "--measure", "all", "--collect"});
  EXPECT_NE(full.status, 0);
  EXPECT_THAT(full.err, HasSubstr("File too large"));
  EXPECT_THAT(full.err, HasSubstr("The merge was given up"));
  EXPECT_FALSE(fs::exists(out));
  // What a killed attempt leaves goes with the parts.
  const fs::path stale = scanDir / "parts" / "part-1.csv.987-0-4321.tmp";
  std::ofstream(stale) << "1,1.01,";

  const auto c = vantik({"--collect", "--remove-parts"});
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_THAT(c.err, HasSubstr("removed the parts and 1 unfinished attempt file(s)"));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_THAT(c.err, HasSubstr("6 rows, into " + out.string() + " (5 ok, 0 early-stop, 1 failed)"));
  EXPECT_EQ(readFile(out), pool);
  EXPECT_FALSE(fs::exists(scanDir / "parts" / "part-0.csv"));
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_THAT(e.path().filename().string(), Not(HasSubstr("collecting"))) << "a temporary left";
  }
}

TEST_F(FakeSlurm, ADamagedPartIsListedSetAsideAndWrittenAgain) {
  const std::string pool = poolFile();
  ASSERT_EQ(vantik({"--slurm", "--chunks", "3"}).status, 0);
  runQueue();
  const fs::path part = scanDir / "parts" / "part-1.csv";
  const std::string whole = readFile(part);
  std::ofstream(part, std::ios::app) << "GARBAGE";

  const auto c = vantik({"--collect"});
  EXPECT_NE(c.status, 0);
  EXPECT_THAT(c.err, HasSubstr("1 of the 3 chunks"));
  EXPECT_THAT(c.err, HasSubstr("chunk 1 (rows 3 to 4): line 5 has no line end"));
  EXPECT_THAT(c.err, HasSubstr("ran on node fake1"));
  EXPECT_THAT(c.err, HasSubstr("Submit them again with --resubmit-failed"));
  EXPECT_FALSE(fs::exists(out));

  const auto r = vantik({"--resubmit-failed"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(part.string() + ".set-aside-1"), whole + "GARBAGE");
  EXPECT_EQ(readFile(bin / "job-102").substr(0, 2), "1\n");
  runQueue();
  // A merge that cannot be published says why and leaves no temporary behind.
  fs::create_directory(out);
  EXPECT_THAT(vantik({"--collect"}).err, HasSubstr("Is a directory"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 6);
  fs::remove(out);
  ASSERT_EQ(vantik({"--collect"}).status, 0);
  EXPECT_EQ(readFile(out), pool);
}

TEST_F(FakeSlurm, AResubmissionAsksForRunsOfChunksAndAForgedRecordIsRefused) {
  const std::string pool = poolFile();
  ASSERT_EQ(vantik({"--slurm", "--chunks", "6"}).status, 0);
  runQueue();
  for (int k : {1, 2, 3, 5}) fs::remove(scanDir / "parts" / ("part-" + std::to_string(k) + ".csv"));
  ASSERT_EQ(vantik({"--resubmit-failed"}).status, 0);
  EXPECT_EQ(readFile(bin / "job-102").substr(0, 6), "1-3,5\n") << "the array asked for";
  runQueue();
  ASSERT_EQ(vantik({"--collect"}).status, 0);
  EXPECT_EQ(readFile(out), pool);

  // Records whose chunks do not cover the rows are refused at once, never walked through.
  const std::string record = readFile(scanDir / "scan.txt");
  const std::pair<const char*, const char*> forged[] = {
      {"chunks=6\n", "chunks=99999999999999999\n"},
      {"chunks=6\n", "chunks=5\n"},
      {"chunk_rows=1\n", "chunk_rows=7\n"},
      {"rows=6\n", "rows=60\n"},
  };
  for (const auto& [was, is] : forged) {
    SCOPED_TRACE(is);
    std::string text = record;
    ASSERT_NE(text.find(was), std::string::npos);
    text.replace(text.find(was), std::string(was).size(), is);
    fs::remove(scanDir / "scan.txt");
    std::ofstream(scanDir / "scan.txt") << text;
    const auto c = vantik({"--collect"});
    EXPECT_NE(c.status, 0);
    EXPECT_THAT(c.err, HasSubstr("the record is damaged"));
  }
}

TEST_F(FakeSlurm, AChangedProgramOrAMissingChunkStopsTheTaskBeforeAnyWork) {
  ASSERT_EQ(vantik({"--slurm", "--chunks", "3"}).status, 0);
  std::ofstream(scanDir / "vantik", std::ios::app) << "rebuilt";
  runQueue();
  EXPECT_THAT(readFile(scanDir / "logs" / "task-0.log"),
              HasSubstr("is not the one the scan was submitted with"));
  EXPECT_FALSE(fs::exists(scanDir / "parts" / "part-0.csv"));

  test_support::TempDir other;
  scanDir = other.path() / "scan";
  ASSERT_EQ(vantik({"--slurm", "--chunks", "3"}).status, 0);
  fs::remove(scanDir / "chunks" / "chunk-2.csv");
  // A chunk edited after submission is not run: its rows would not be the design's.
  std::ofstream(scanDir / "chunks" / "chunk-1.csv", std::ios::app) << "1.5,,24\n";
  runQueue();
  EXPECT_THAT(readFile(scanDir / "logs" / "task-1.log"),
              HasSubstr("chunk-1.csv changed after submission"));
  EXPECT_FALSE(fs::exists(scanDir / "parts" / "part-1.csv"));
  auto c = vantik({"--collect"});
  EXPECT_THAT(c.err, HasSubstr("chunk 2 (rows 5 to 6): no part file"));
  EXPECT_THAT(c.err, HasSubstr("pre-flight failed on node fake1"));
  EXPECT_THAT(c.err, HasSubstr("--sbatch-arg=--exclude=fake1"));

  // Where the cluster keeps accounts, sacct gives the chunk's state, exit code and node.
  std::ofstream(bin / "accounting") << "";
  scanDir = other.path() / "scan2";
  ASSERT_EQ(vantik({"--slurm", "--chunks", "3"}).status, 0);
  fs::remove(scanDir / "chunks" / "chunk-1.csv");
  runQueue();
  c = vantik({"--collect"});
  EXPECT_THAT(c.err, HasSubstr("ran on node fake1; Slurm: FAILED, exit code 1:0, node n3 (job "
                               "103_1, from sacct)"));

  // Without accounts, a job completion log names the node of a task that left no log at all
  // (its node could not open the log in the scan folder): that node is the one to leave out.
  fs::remove(bin / "accounting");
  std::ofstream(bin / "jobcomp.txt")
      << "JobId=107 UserId=root(0) Name=vantik-scan JobState=FAILED NodeList=fake4 "
         "ArrayJobId=104 ArrayTaskId=2 ExitCode=0:53\n"
         "JobId=108 UserId=root(0) Name=vantik-scan JobState=FAILED NodeList=fake3 "
         "ArrayJobId=104 ArrayTaskId=22 ExitCode=0:53\n"
         "JobId=109 UserId=root(0) Name=vantik-scan JobState=COMPLETED NodeList=fake1 "
         "ArrayJobId=1104 ArrayTaskId=2 ExitCode=0:0\n";
  scanDir = other.path() / "scan3";
  ASSERT_EQ(vantik({"--slurm", "--chunks", "3"}).status, 0);
  fs::remove(scanDir / "chunks" / "chunk-2.csv");
  runQueue();
  fs::remove(scanDir / "logs" / "task-2.log");
  c = vantik({"--collect"});
  EXPECT_THAT(c.err, HasSubstr("chunk 2 (rows 5 to 6): no part file; Slurm: FAILED, exit code "
                               "0:53, node fake4 (job 104_2, from the job completion log "));
  EXPECT_THAT(c.err, HasSubstr("could not write into the scan folder on node fake4"));
  EXPECT_THAT(c.err, HasSubstr("--sbatch-arg=--exclude=fake4."));
}

TEST_F(FakeSlurm, TheDefaultPlanGivesEverySlotTheSameChunksAndWarnsOfUnevenRounds) {
  struct Case {
    std::size_t rows;
    std::vector<std::string> args;
    std::size_t chunks;
    const char* warns;
    const char* maxArray = "1001";
  };
  // The partition has 2 nodes of 4 CPUs: 8 slots of one CPU (or --max-running). A design
  // large enough gives each slot several rounds (one per 1000 rows a core, at most 8), so a
  // slow slot delays only its last chunk; a MaxArraySize that cuts the plan keeps it a
  // multiple of the slots. (Each case copies the program into its snapshot: few cases.)
  const std::vector<Case> table = {
      {4000, {}, 8, ""},
      {4000, {"--max-running", "3"}, 3, ""},
      {4000, {"--jobs", "4"}, 2, ""},
      {4000,
       {"--chunks", "5", "--max-running", "4"},
       5,
       "5 chunks on 4 tasks at once run in 2 rounds"},
      {4000, {"--chunks", "1000"}, 1000, "chunks of 4 rows last only seconds"},
      {4000, {"--max-running", "1"}, 4, ""},
      {9000, {"--max-running", "1"}, 8, ""},
      {9000, {"--max-running", "2"}, 4, "", "5"},
  };
  int k = 0;
  std::size_t written = 0;
  for (const Case& c : table) {
    SCOPED_TRACE(std::to_string(c.rows) + " rows, " + std::to_string(c.chunks) + " chunks");
    if (c.rows != written) {
      std::ofstream d(design, std::ios::trunc);
      d << "P1,tmax\n";
      for (std::size_t i = 0; i < c.rows; ++i) d << 1.0 + 1e-6 * static_cast<double>(i) << ",24\n";
      written = c.rows;
    }
    std::ofstream(bin / "max-array") << c.maxArray << "\n";
    scanDir = dir.path() / ("scan" + std::to_string(k++));
    auto args = c.args;
    args.push_back("--slurm");
    const auto r = vantik(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::distance(fs::directory_iterator(scanDir / "chunks"), fs::directory_iterator()),
              static_cast<std::ptrdiff_t>(c.chunks));
    if (*c.warns) {
      EXPECT_THAT(r.err, HasSubstr(c.warns));
    } else {
      EXPECT_THAT(r.err, Not(HasSubstr("warning")));
    }
  }
}

TEST_F(FakeSlurm, PlansThatDoNotFitAndFailedSubmissionsLeaveNothing) {
  std::ofstream(bin / "max-array") << "2\n";
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const std::vector<Case> table = {
      {{"--slurm", "--chunks", "3"},
       "--chunks 3 is more array tasks than the cluster's "
       "MaxArraySize of 2 allows"},
      {{"--slurm", "--jobs", "5"},
       "--jobs 5: no node of the partition has that many CPUs (at "
       "most 4)"},
      {{"--slurm", "--jobs", "17", "--sbatch-arg=--partition=big"}, "(at most 16)"},
      {{"--slurm", "--sbatch-arg=-pnone"}, "no partition \"none\""},
      {{"--slurm", "--chunks", "0"}, "--chunks \"0\" is not a whole number from 1 to 10^15"},
      // Options the scan sets itself, which sbatch would take from the last given.
      {{"--slurm", "--sbatch-arg=--array=0-99"}, "the scan sets --array itself"},
      {{"--slurm", "--sbatch-arg=-o/tmp/elsewhere-%a.log"}, "the scan sets --output itself"},
      {{"--slurm", "--sbatch-arg=--error=/dev/null"}, "the scan sets --error itself"},
      {{"--slurm", "--sbatch-arg=--cpus-per-task=2"}, "(use --jobs)"},
      {{"--slurm", "--sbatch-arg=-W"}, "the scan sets --wait itself"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.says);
    const auto r = vantik(c.args);
    EXPECT_NE(r.status, 0);
    EXPECT_THAT(r.err, HasSubstr(c.says));
    EXPECT_FALSE(fs::exists(scanDir));
  }
  EXPECT_FALSE(fs::exists(bin / "job-101")) << "submitted a plan that does not fit";

  std::ofstream(bin / "sbatch.fail") << "";
  const auto failed = vantik({"--slurm", "--chunks", "2"});
  EXPECT_THAT(failed.err, HasSubstr("Invalid job array specification"));
  EXPECT_FALSE(fs::exists(scanDir)) << "a failed submission left its folder";
  fs::remove(bin / "sbatch.fail");
  const auto retry = vantik({"--slurm", "--chunks", "2", "--max-running", "1"});
  EXPECT_EQ(retry.status, 0) << retry.err;
}

TEST_F(FakeSlurm, NoLinkIsFollowedAndNoForeignFolderReused) {
  const fs::path victim = dir.path() / "victim";
  fs::create_directory(victim);
  std::ofstream(victim / "keep.txt") << "mine\n";
  // A folder that is not this scan's, and a link, at the scan folder's name.
  fs::create_directory(scanDir);
  EXPECT_THAT(vantik({"--slurm"}).err, HasSubstr("exists already"));
  fs::remove(scanDir);
  fs::create_directory_symlink(victim, scanDir);
  EXPECT_THAT(vantik({"--slurm"}).err, HasSubstr("exists already"));
  EXPECT_EQ(fs::directory_iterator(victim)->path().filename(), "keep.txt");
  fs::remove(scanDir);

  ASSERT_EQ(vantik({"--slurm", "--chunks", "3"}).status, 0);
  // A link planted at a part's name is replaced, never written through; one at jobs.txt makes
  // a resubmission refuse.
  fs::create_symlink(victim / "keep.txt", scanDir / "parts" / "part-1.csv");
  runQueue();
  EXPECT_EQ(readFile(victim / "keep.txt"), "mine\n");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(scanDir / "parts" / "part-1.csv")));
  fs::remove(scanDir / "parts" / "part-2.csv");
  fs::create_symlink(victim / "keep.txt", scanDir / "parts" / "part-2.csv");
  EXPECT_THAT(vantik({"--collect"}).err, HasSubstr("chunk 2 (rows 5 to 6): "));
  fs::remove(scanDir / "jobs.txt");
  fs::create_symlink(victim / "keep.txt", scanDir / "jobs.txt");
  EXPECT_NE(vantik({"--resubmit-failed"}).status, 0);
  EXPECT_EQ(readFile(victim / "keep.txt"), "mine\n");
}

TEST_F(FakeSlurm, ASecondCollectAndAnUnreachableControllerAreRefused) {
  ASSERT_EQ(vantik({"--slurm", "--chunks", "3"}).status, 0);
  // A second collect while one holds the scan's lock refuses at once.
  {
    const int fd = ::open((scanDir / "lock").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    const auto c = vantik({"--collect"});
    EXPECT_NE(c.status, 0);
    EXPECT_THAT(c.err, HasSubstr("Another collect or resubmission"));
    ::close(fd);
  }
  std::ofstream(bin / "squeue.fail") << "";
  auto c = vantik({"--collect"});
  EXPECT_NE(c.status, 0);
  EXPECT_THAT(c.err, HasSubstr("controller is unreachable"));
  EXPECT_THAT(c.err, Not(HasSubstr("--resubmit-failed (")));
  EXPECT_THAT(vantik({"--resubmit-failed"}).err, HasSubstr("Nothing was submitted"));
  c = vantik({"--collect", "--wait", "--wait-timeout", "1"});
  EXPECT_NE(c.status, 0);
  EXPECT_THAT(c.err, HasSubstr("Unable to contact slurm controller"));
  EXPECT_THAT(c.err, HasSubstr("still waiting"));
  EXPECT_THAT(c.err, HasSubstr("--wait-timeout 1"));
}

TEST_F(FakeSlurm, WaitSaysHowTheQueueStandsAndEndsWithIt) {
  ASSERT_EQ(vantik({"--slurm", "--chunks", "3"}).status, 0);
  std::ofstream(bin / "squeue.out") << "101|RUNNING|None\n101|PENDING|Resources\n77|RUNNING|None\n";
  const auto c = vantik({"--collect", "--wait", "--wait-timeout", "1"});
  EXPECT_NE(c.status, 0);
  EXPECT_THAT(c.err, HasSubstr("1 running, 1 pending (waiting for: Resources)"));
  EXPECT_THAT(vantik({"--resubmit-failed"}).err, HasSubstr("still in the queue"));
  fs::remove(bin / "squeue.out");
  runQueue();
  EXPECT_EQ(vantik({"--collect", "--wait"}).status, 0);
}

}  // namespace
