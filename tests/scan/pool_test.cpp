// The library and its pool: a job read from a folder leaves the folder as it was, a job run
// on any thread among others gives the tables it gives alone, and the pool hands every result
// once, to one call-back at a time, within its bound on jobs given out ahead.
#include "scan/pool.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <set>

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
  job.settings.ODESolver = "ode45";
  job.params.resize(50);
  r = driver::runJob(job);
  EXPECT_EQ(r.status, driver::Status::Failed);
  EXPECT_EQ(r.rows(), 0u);
  // A run that could not fit in its share of the memory is refused before it integrates.
  r = driver::runJob(driver::jobFromFolder(dir.path(), "", 12), nullptr, 1e-12);
  EXPECT_EQ(r.status, driver::Status::Failed);
  EXPECT_NE(r.message.find("cannot fit in memory"), std::string::npos) << r.message;
  EXPECT_THROW(driver::jobFromFolder(dir.path() / "none", "", 1), std::runtime_error);
  fs::remove(dir.path() / "States.txt");
  try {
    driver::jobFromFolder(dir.path(), "", 1);
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("States.txt is missing"), std::string::npos) << e.what();
  }
}

}  // namespace
