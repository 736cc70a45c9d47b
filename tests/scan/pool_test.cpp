// The library and its pool: a job read from a folder leaves the folder as it was, a job run
// on any thread among others gives the tables it gives alone, and the pool hands every result
// once, to one call-back at a time, within its bound on jobs given out ahead.
#include "scan/pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "context/memory_budget.h"
#include "scan/scan_fixture.h"

namespace {

namespace fs = std::filesystem;

std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    files[e.path().filename().string()] = scan_fixture::readFile(e.path());
  }
  return files;
}

driver::Job variant(const driver::Job& base, int k) {
  driver::Job job = base;
  job.params[0] *= 1 + 0.01 * k;
  job.tmax = 12 + k % 5;
  job.settings.ODESolver = k % 2 ? "ode45" : "ode15s";
  return job;
}

TEST(Pool, JobsOnManyThreadsGiveTheirResultsAlone) {
  test_support::TempDir dir;
  scan_fixture::writeTemplate(dir.path());
  std::ofstream(dir.path() / "clock.stpt") << "3 6 2 f\n";
  const auto before = snapshot(dir.path());
  const driver::Job base = driver::jobFromFolder(dir.path(), "", 0);
  EXPECT_EQ(snapshot(dir.path()), before);
  EXPECT_EQ(base.model, "clock");
  ASSERT_EQ(base.statePerturbations.size(), 1u);

  std::vector<driver::Job> jobs;
  std::vector<driver::Result> alone;
  for (int k = 0; k < 24; ++k) {
    jobs.push_back(variant(base, k));
    alone.push_back(driver::runJob(jobs.back()));
    ASSERT_EQ(alone.back().status, driver::Status::Ok) << alone.back().message;
  }

  std::set<std::size_t> seen;
  int inside = 0;
  bool overlapped = false;
  std::mutex m;
  scan::PoolOptions o;
  o.threads = 6;
  o.maxAhead = 8;
  scan::runPool(
      jobs,
      [&](std::size_t index, driver::Result& r) {
        {
          std::lock_guard lock(m);
          overlapped = overlapped || ++inside > 1;
        }
        EXPECT_TRUE(seen.insert(index).second) << "index " << index << " twice";
        EXPECT_EQ(r.time.data(), alone[index].time.data()) << "job " << index;
        EXPECT_EQ(r.data.data(), alone[index].data.data()) << "job " << index;
        EXPECT_EQ(r.ld.data(), alone[index].ld.data()) << "job " << index;
        EXPECT_EQ(r.finalState, alone[index].finalState) << "job " << index;
        std::lock_guard lock(m);
        --inside;
      },
      o);
  EXPECT_EQ(seen.size(), jobs.size());
  EXPECT_FALSE(overlapped);
}

TEST(Pool, AFailureInACallBackStopsThePoolAndComesBack) {
  test_support::TempDir dir;
  scan_fixture::writeTemplate(dir.path());
  const driver::Job base = driver::jobFromFolder(dir.path(), "clock", 6);
  std::size_t given = 0;
  const scan::NextJob next = [&]() -> std::optional<driver::Job> {
    if (given == 1000) return std::nullopt;
    ++given;
    return base;
  };
  scan::PoolOptions o;
  o.threads = 3;
  EXPECT_THROW(
      scan::runPool(
          next, [](std::size_t, driver::Result&) { throw std::runtime_error("disk full"); }, o),
      std::runtime_error);
  EXPECT_LT(given, 1000u);
}

TEST(Pool, RunJobReportsBadJobsAsFailedResults) {
  test_support::TempDir dir;
  scan_fixture::writeTemplate(dir.path());
  driver::Job job = driver::jobFromFolder(dir.path(), "", 12);
  job.settings.ODESolver = "bvp4c";
  driver::Result r = driver::runJob(job);
  EXPECT_EQ(r.status, driver::Status::Failed);
  EXPECT_NE(r.message.find("bvp4c"), std::string::npos);
  EXPECT_FALSE(scan::limitedByMemory(r));
  job.settings.ODESolver = "ode45";
  job.params.resize(50);
  r = driver::runJob(job);
  EXPECT_EQ(r.status, driver::Status::Failed);
  EXPECT_EQ(r.rows(), 0u);
  // A run that could not fit in its share of the memory is refused before it integrates.
  r = driver::runJob(driver::jobFromFolder(dir.path(), "", 12), nullptr, 1e-12);
  EXPECT_EQ(r.status, driver::Status::Failed);
  EXPECT_NE(r.message.find("cannot fit in memory"), std::string::npos) << r.message;
  EXPECT_TRUE(scan::limitedByMemory(r)) << "the pool would not run it again alone";
  // A run that fills its share's tables stops early, and is known for it the same way. (A
  // sixth parameter of -50 makes the solution grow without bound.)
  driver::Job blowUp = driver::jobFromFolder(dir.path(), "", 24);
  blowUp.params[5] = -50;
  blowUp.settings.maxStep = 0.5;
  blowUp.settings.refine = 1;
  const double share = 5e5 / static_cast<double>(context::tableBudget());
  r = driver::runJob(blowUp, nullptr, share);
  EXPECT_EQ(r.status, driver::Status::EarlyStop) << r.message;
  EXPECT_TRUE(scan::limitedByMemory(r)) << r.message;
  EXPECT_THROW(driver::jobFromFolder(dir.path() / "none", "", 1), std::runtime_error);
  fs::remove(dir.path() / "States.txt");
  try {
    driver::jobFromFolder(dir.path(), "", 1);
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("States.txt is missing"), std::string::npos) << e.what();
  }
}

// A stand-in for driver::runJob that records who ran beside whom: job k is its tmax, and it
// needs the share of the memory its first parameter names; given less it fails the way the
// driver reports a run its budget cannot hold.
struct FakeRuns {
  std::mutex m;
  int running = 0;
  std::vector<std::pair<double, double>> calls;  // (job, share)
  std::vector<int> besideAlone;                  // jobs running when a share-1 run started
  std::chrono::milliseconds pause{2};

  driver::Result operator()(const driver::Job& job, const std::atomic<bool>*, double share) {
    {
      std::lock_guard lock(m);
      calls.emplace_back(job.tmax, share);
      if (share == 1.0) besideAlone.push_back(running);
      ++running;
    }
    std::this_thread::sleep_for(job.tmax == 0 ? pause * 15 : pause);
    driver::Result r;
    r.finalTime = job.tmax;
    if (share < job.params[0]) {
      r.message = "The run cannot fit in memory: ... the memory budget of this run allows.";
      r.memoryLimited = true;
    } else if (job.params[1] < 0) {
      r.message = "RelTol must be a positive number, not -1.";
    } else {
      r.status = driver::Status::Ok;
    }
    std::lock_guard lock(m);
    --running;
    return r;
  }
};

std::vector<driver::Job> fakeJobs(const std::vector<std::pair<double, double>>& needAndRelt) {
  std::vector<driver::Job> jobs;
  for (std::size_t k = 0; k < needAndRelt.size(); ++k) {
    driver::Job j;
    j.tmax = static_cast<double>(k);
    j.params = {needAndRelt[k].first, needAndRelt[k].second};
    jobs.push_back(j);
  }
  return jobs;
}

TEST(Pool, AJobItsShareCannotHoldRunsAgainAloneWithTheWholeBudget) {
  // Every fourth job needs the whole budget; job 6 fails for a reason of its own.
  std::vector<std::pair<double, double>> needAndRelt;
  for (int k = 0; k < 16; ++k) needAndRelt.emplace_back(k % 4 == 1 ? 1.0 : 0.1, k == 6 ? -1 : 1);
  const auto jobs = fakeJobs(needAndRelt);
  FakeRuns runs;
  scan::PoolOptions o;
  o.threads = 4;
  o.run = std::ref(runs);
  std::vector<driver::Status> status(jobs.size(), driver::Status::EarlyStop);
  scan::runPool(
      jobs, [&](std::size_t k, driver::Result& r) { status[k] = r.status; }, o);
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    EXPECT_EQ(status[k], k == 6 ? driver::Status::Failed : driver::Status::Ok) << "job " << k;
    std::vector<double> shares;
    for (const auto& [job, share] : runs.calls) {
      if (job == static_cast<double>(k)) shares.push_back(share);
    }
    // A job the budget held ran once on its quarter; one it refused ran again, alone.
    const std::vector<double> expected =
        k % 4 == 1 ? std::vector<double>{0.25, 1.0} : std::vector<double>{0.25};
    EXPECT_EQ(shares, expected) << "job " << k;
  }
  EXPECT_EQ(runs.besideAlone, std::vector<int>(4, 0)) << "a share-1 run had others beside it";
}

TEST(Pool, TheMemoryIsSharedAmongTheJobsThatRunAtOnce) {
  struct Case {
    unsigned threads;
    std::size_t jobs;
    double share;
  } cases[] = {{32, 1, 1.0}, {8, 3, 1.0 / 3}, {2, 10, 0.5}, {100000, 2, 0.5}, {1, 4, 1.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads, " + std::to_string(c.jobs) + " jobs");
    FakeRuns runs;
    scan::PoolOptions o;
    o.threads = c.threads;
    o.run = std::ref(runs);
    scan::runPool(
        fakeJobs(std::vector<std::pair<double, double>>(c.jobs, {0.0, 1.0})),
        [](std::size_t, driver::Result&) {}, o);
    ASSERT_EQ(runs.calls.size(), c.jobs);
    for (const auto& call : runs.calls) EXPECT_EQ(call.second, c.share);
  }
}

TEST(Pool, JobsGivenOutAheadOfTheLowestUnfinishedStayWithinTheBound) {
  // Job 0 takes fifteen times as long as the others, which would run far ahead of it unbounded.
  FakeRuns runs;
  scan::PoolOptions o;
  o.threads = 4;
  o.maxAhead = 5;
  o.run = std::ref(runs);
  std::mutex m;
  std::set<std::size_t> finished;
  std::size_t lowest = 0, issued = 0, widest = 0;
  const scan::NextJob next = [&]() -> std::optional<driver::Job> {
    if (issued == 40) return std::nullopt;
    std::lock_guard lock(m);
    widest = std::max(widest, issued - lowest + 1);
    driver::Job j;
    j.tmax = static_cast<double>(issued++);
    j.params = {0.0, 1.0};
    return j;
  };
  scan::runPool(
      next,
      [&](std::size_t k, driver::Result&) {
        std::lock_guard lock(m);
        finished.insert(k);
        while (finished.count(lowest) > 0) ++lowest;
      },
      o);
  EXPECT_EQ(lowest, 40u);
  EXPECT_EQ(widest, o.maxAhead);  // reached while job 0 ran, never passed
}

TEST(Pool, AnExceptionFromTheJobStreamEndsThePoolWithItsMessage) {
  FakeRuns runs;
  scan::PoolOptions o;
  o.threads = 3;
  o.run = std::ref(runs);
  std::size_t given = 0;
  const scan::NextJob next = [&]() -> std::optional<driver::Job> {
    if (given == 5) throw std::runtime_error("The design d.csv cannot be read: I/O error.");
    driver::Job j;
    j.tmax = static_cast<double>(++given);
    j.params = {0.0, 1.0};
    return j;
  };
  std::size_t done = 0;
  try {
    scan::runPool(
        next, [&](std::size_t, driver::Result&) { ++done; }, o);
    ADD_FAILURE() << "the stream's end was taken for the design's";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "The design d.csv cannot be read: I/O error.");
  }
  EXPECT_LE(done, 5u);
}

TEST(Pool, MoreThreadsThanTheMachineGivesAreRefused) {
  EXPECT_NO_THROW(scan::checkThreads(32, "--jobs"));
  EXPECT_NO_THROW(scan::checkThreads(scan::mostThreads(), "--jobs"));
  try {
    scan::checkThreads(100000, "--jobs");
    ADD_FAILURE() << "not refused";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("--jobs 100000: more worker threads than this machine"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
