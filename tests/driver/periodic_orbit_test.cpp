// Tests of the periodic-orbit search: the missing and malformed seed files, the three outcomes,
// and the clock model's entrained orbit in LD 12:12 refined from a forward run of 24 hours
// (also the program's own result files of a tight run across the light switch) and checked
// against a forward integration from its first row.
#include "driver/periodic_orbit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "context/simulation_context.h"
#include "driver/result_files.h"
#include "inputs/steps.h"
#include "model/equations.h"
#include "solvers/integrate.h"
#include "solvers/solver_error.h"
#include "support/test_support.h"

namespace {

using solvers::Matrix;
using solvers::Vector;
using ::testing::HasSubstr;

// ---- The search in a working directory -----------------------------------------------------

// Runs each test in a fresh temporary working directory.
class OrbitSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    m_old = std::filesystem::current_path();
    std::filesystem::current_path(m_dir.path());
    auto& c = context::ctx();
    c = context::SimulationContext{};
    solvers::clearLastWarning();
  }
  void TearDown() override { std::filesystem::current_path(m_old); }

  std::string returnMsg() const { return m_dir.read("ReturnMsg.txt").value_or("<none>"); }

  test_support::TempDir m_dir;
  std::filesystem::path m_old;
};

TEST_F(OrbitSearch, MissingSeedFilesEndTheRunWithoutAReportLine) {
  context::ctx().OPREQUIRED = {1, 2};
  try {
    driver::periodicOrbitSearch("1000");
    ADD_FAILURE() << "ran without Time.txt";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("Time.txt was not found"));
  }
  m_dir.write("Time.txt", "0\n1\n");
  try {
    driver::periodicOrbitSearch("1000");
    ADD_FAILURE() << "ran without Data.txt";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("Data.txt was not found"));
  }
  EXPECT_FALSE(m_dir.exists("Time.txt"));  // read and deleted before Data.txt was missed
  EXPECT_FALSE(m_dir.exists("ReturnMsg.txt"));
}

TEST_F(OrbitSearch, MalformedDataIsAnErrorAndStays) {
  context::ctx().OPREQUIRED = {1, 2, 3};
  m_dir.write("Time.txt", "0\n1\n");
  m_dir.write("Data.txt", "1 2 3\n4 5\n");
  EXPECT_THROW(driver::periodicOrbitSearch("1000"), std::runtime_error);
  EXPECT_FALSE(m_dir.exists("Time.txt"));
  EXPECT_TRUE(m_dir.exists("Data.txt"));
  EXPECT_FALSE(m_dir.exists("ReturnMsg.txt"));
}

// A seed whose times and rows differ in number (the method refuses it), and a sound seed in a
// run without a light-dark schedule (the right-hand side fails): the seed comes back unchanged.
TEST_F(OrbitSearch, AnErrorOfTheMethodOrOfTheModelFallsBackToTheSeed) {
  struct Case {
    const char* name;
    const char* time;
    const char* data;
    std::size_t times;
    std::size_t rows;
  };
  const char* twoRows = "1.000000\t2.000000\t\n3.000000\t4.000000\t\n";
  for (const Case& k : {Case{"counts differ", "0.000000\n1.000000\n2.000000\n", twoRows, 3, 2},
                        Case{"no light schedule", "0.000000\n24.000000\n", twoRows, 2, 2},
                        Case{"empty seed", "", "", 0, 0}}) {
    context::ctx() = context::SimulationContext{};
    context::ctx().OPREQUIRED = {1, 2};
    m_dir.write("Time.txt", k.time);
    m_dir.write("Data.txt", k.data);
    solvers::warning("earlier:warning", "left over from before the search");
    driver::periodicOrbitSearch("1000");
    EXPECT_EQ(returnMsg(), "Limit cycle not found! Using seed instead.") << k.name;
    EXPECT_FALSE(m_dir.exists("Time.txt"));
    EXPECT_FALSE(m_dir.exists("Data.txt"));
    const auto& c = context::ctx();
    ASSERT_EQ(c.TIME_POINTS.rows(), k.times) << k.name;
    ASSERT_EQ(c.RESULTS.rows(), k.rows) << k.name;
    ASSERT_EQ(c.RESULTS.cols(), 2u) << k.name;
    if (k.rows == 0) continue;
    EXPECT_EQ(c.TIME_POINTS.at(1, 0), k.times == 3 ? 1 : 24) << k.name;
    EXPECT_EQ(c.RESULTS.at(1, 0), 3) << k.name;
    EXPECT_EQ(c.RESULTS.at(1, 1), 4) << k.name;
  }
}

// ---- The clock model --------------------------------------------------------------------

constexpr double kDay = 24;

// Loads the example job's model files and light-dark schedule into the context (the readers
// delete their copies in the working directory) and returns its entrained state.
Vector loadClockJob(const test_support::TempDir& dir) {
  for (const char* f : {"clock.ops", "Params.txt", "States.txt", "LD.txt"}) {
    dir.copyData(std::string("clock/") + f);
  }
  const std::vector<double> s = inputs::modelFilesStep("clock");
  inputs::environmentStep();
  context::ctx().OUTPUT.assign(context::ctx().OPREQUIRED.size(), 0.0);
  return Eigen::Map<const Vector>(s.data(), static_cast<Eigen::Index>(s.size()));
}

struct Trajectory {
  std::vector<double> t;
  std::vector<Vector> y;
};

// Integrates the clock model with ode45 from y0 over [t0, t1], collecting every output point.
Trajectory forwardRun(const Vector& y0, double t0, double t1, double relTol, double absTol) {
  Trajectory tr;
  solvers::Options o;
  o.RelTol = relTol;
  o.AbsTol = absTol;
  o.MaxStep = 0.5;
  o.outputFcn = [&tr](double t, const Vector& y, std::string_view flag) {
    if (flag != "done") {
      tr.t.push_back(t);
      tr.y.push_back(y);
    }
    return 0;
  };
  solvers::solve("ode45", model::equations, t0, t1, y0, o);
  return tr;
}

// Writes rows of a trajectory as the seed, in the result files' format.
void writeSeed(const Trajectory& tr, std::size_t every = 1) {
  context::Table time(0, 1), data(0, static_cast<std::size_t>(tr.y.front().size()));
  for (std::size_t k = 0; k < tr.t.size(); k += every) {
    time.appendRow(std::vector<double>{tr.t[k]});
    data.appendRow(std::vector<double>(tr.y[k].data(), tr.y[k].data() + tr.y[k].size()));
  }
  if ((tr.t.size() - 1) % every != 0) {  // always end on the last time
    time.appendRow(std::vector<double>{tr.t.back()});
    data.appendRow(
        std::vector<double>(tr.y.back().data(), tr.y.back().data() + tr.y.back().size()));
  }
  driver::writeColumn("Time.txt", time);
  driver::writeMatrix("Data.txt", data);
}

Vector resultRow(std::size_t r) {
  const auto row = context::ctx().RESULTS.row(r);
  return Eigen::Map<const Vector>(row.data(), static_cast<Eigen::Index>(row.size()));
}

// The seed is a forward run of one day from the entrained state, from a state displaced from
// it (which is no orbit), or every tenth point of the first (too coarse a mesh, refined around
// the light switches); each is refined into the entrained orbit.
struct OrbitSeed {
  const char* name;
  double scale;       // the forward run starts at this multiple of the entrained state
  std::size_t every;  // only every so many output points make the seed
};

class ClockOrbit : public OrbitSearch, public ::testing::WithParamInterface<OrbitSeed> {};

TEST_P(ClockOrbit, OneDaySeedIsRefinedIntoTheEntrainedOrbit) {
  const Vector y0 = loadClockJob(m_dir);
  ASSERT_EQ(context::ctx().OPREQUIRED.size(), 23u);
  const Trajectory seed = forwardRun(GetParam().scale * y0, 0, kDay, 1e-6, 1e-8);
  writeSeed(seed, GetParam().every);
  const std::size_t seedRows = (seed.t.size() + GetParam().every - 1) / GetParam().every;

  solvers::warning("earlier:warning", "left over from before the search: cleared");
  driver::periodicOrbitSearch("1000");
  EXPECT_EQ(returnMsg(), "Limit cycle found successfully!") << solvers::lastWarning().message;
  EXPECT_FALSE(m_dir.exists("Time.txt"));
  EXPECT_FALSE(m_dir.exists("Data.txt"));

  const auto& c = context::ctx();
  const std::size_t N = c.TIME_POINTS.rows();
  ASSERT_GE(N, 2u);
  ASSERT_EQ(c.RESULTS.rows(), N);
  ASSERT_EQ(c.RESULTS.cols(), 23u);
  if (GetParam().every > 1) {
    EXPECT_GT(N, seedRows + 1) << "the coarse mesh was not refined";
  }
  EXPECT_EQ(c.TIME_POINTS.at(0, 0), 0);
  EXPECT_EQ(c.TIME_POINTS.at(N - 1, 0), kDay);
  const Vector first = resultRow(0), last = resultRow(N - 1);
  const Vector scale = first.cwiseAbs().cwiseMax(1e-3);  // AbsTol / RelTol of the defaults
  const auto weighted = [&scale](const Vector& d) {
    return d.cwiseQuotient(scale).cwiseAbs().maxCoeff();
  };
  EXPECT_LT(weighted(first - last), 1e-6);
  EXPECT_LT(weighted(first - y0), 1e-2) << "not the entrained orbit";

  // A forward integration from the first row passes through every mesh point of the orbit.
  Vector y = first;
  double worst = 0;
  for (std::size_t k = 1; k < N; ++k) {
    y = forwardRun(y, c.TIME_POINTS.at(k - 1, 0), c.TIME_POINTS.at(k, 0), 1e-8, 1e-10).y.back();
    worst = std::max(worst, weighted(y - resultRow(k)));
  }
  EXPECT_LT(worst, 1e-3) << "largest weighted deviation from the forward integration";
}

INSTANTIATE_TEST_SUITE_P(Seeds, ClockOrbit,
                         ::testing::Values(OrbitSeed{"entrained", 1.0, 1},
                                           OrbitSeed{"displaced", 1.3, 1},
                                           OrbitSeed{"coarse", 1.0, 10}),
                         [](const auto& info) { return std::string(info.param.name); });

struct BadSeed {
  const char* name;
  double end;         // the seed covers [0, end] of the forward run
  double stretch;     // the seed's states are multiplied by this
  std::size_t every;  // only every so many output points make the seed
  const char* nmax;
  std::string_view outcome;
};

class ClockFallback : public OrbitSearch, public ::testing::WithParamInterface<BadSeed> {};

TEST_P(ClockFallback, GivesTheSeedBackUnchanged) {
  const BadSeed& k = GetParam();
  const Vector y0 = loadClockJob(m_dir);
  Trajectory seed = forwardRun(y0, 0, k.end, 1e-6, 1e-8);
  for (Vector& v : seed.y) v *= k.stretch;
  writeSeed(seed, k.every);
  const std::string timeText = m_dir.read("Time.txt").value();
  const std::string dataText = m_dir.read("Data.txt").value();

  driver::periodicOrbitSearch(k.nmax);
  EXPECT_EQ(returnMsg(), k.outcome);
  // Written back, the tables give the seed files byte for byte.
  driver::writeColumn("Time.txt", context::ctx().TIME_POINTS);
  driver::writeMatrix("Data.txt", context::ctx().RESULTS);
  EXPECT_EQ(m_dir.read("Time.txt").value(), timeText);
  EXPECT_EQ(m_dir.read("Data.txt").value(), dataText);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClockFallback,
    ::testing::Values(BadSeed{"wrong_interval", 12, 1, 1, "1000", driver::kOrbitNotFound},
                      BadSeed{"far_from_any_orbit", kDay, 10, 1, "1000", driver::kOrbitNotFound},
                      BadSeed{"negative_states", kDay, -1, 1, "1000", driver::kOrbitNotFound},
                      BadSeed{"mesh_cap_too_small", kDay, 1, 10, "35", driver::kOrbitNotConverged}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

std::vector<std::vector<double>> numberLines(const std::string& text) {
  std::vector<std::vector<double>> rows;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::vector<double> row;
    const std::string line = text.substr(start, end - start);
    const char* p = line.c_str();
    char* q = nullptr;
    for (double v = std::strtod(p, &q); q != p; v = std::strtod(p, &q)) {
      row.push_back(v);
      p = q;
    }
    rows.push_back(row);
    start = end + 1;
  }
  return rows;
}

void writeClockJob(const test_support::TempDir& dir, const std::string& settings) {
  for (const char* f : {"clock.ops", "Params.txt", "States.txt", "LD.txt"}) {
    dir.copyData(std::string("clock/") + f);
  }
  dir.write("Settings.txt", settings);
}

// The whole program: a forward run of one day writes the seed; a run with solver=bvp4c turns
// it into the orbit; a second search, seeded with that orbit, finds it again.
TEST(OrbitSearchProgram, ForwardDayThenTwoSearches) {
  test_support::TempDir dir;
  writeClockJob(dir, "solver=ode45\nrelt=1e-6\nabst=1e-8\nmaxStep=0.5\nrefine=1\n");
  auto out = test_support::runProgram(dir.path(), {"clock", "24"});
  ASSERT_EQ(out.exitStatus, 0) << out.stderrText;
  ASSERT_FALSE(dir.exists("ReturnMsg.txt")) << *dir.read("ReturnMsg.txt");

  for (int search = 1; search <= 2; ++search) {
    writeClockJob(dir, "solver=bvp4c\nNMax=1000\n");
    out = test_support::runProgram(dir.path(), {"clock", "24"});
    ASSERT_EQ(out.exitStatus, 0) << out.stderrText;
    EXPECT_EQ(dir.read("ReturnMsg.txt").value_or(""), "Limit cycle found successfully!")
        << "search " << search;
    const auto times = numberLines(dir.read("Time.txt").value_or(""));
    const auto data = numberLines(dir.read("Data.txt").value_or(""));
    ASSERT_GE(times.size(), 2u);
    ASSERT_EQ(times.size(), data.size());
    EXPECT_EQ(times.front(), std::vector<double>{0});
    EXPECT_EQ(times.back(), std::vector<double>{kDay});
    ASSERT_EQ(data.front().size(), 23u);
    for (std::size_t j = 0; j < 23; ++j) {
      EXPECT_NEAR(data.front()[j], data.back()[j], 2e-6) << "state " << j + 1;
    }
  }
}

// A forward run of 24 h under LD 12:12 at tight tolerances, whose own Time.txt and Data.txt seed
// the search with the same inputs: the orbit is found, its first and last rows agree, the light
// switch at 12 h is a mesh point, and a tight forward run from its first row, integrated
// piecewise up to the switch's left limit and on from it, passes through its mesh points.
TEST(OrbitSearchProgram, ForwardRunAcrossASwitchSeedsTheSearch) {
  test_support::TempDir dir;
  writeClockJob(dir, "solver=ode45\nrelt=1e-9\nabst=1e-11\nmaxStep=0.25\nrefine=1\n");
  auto out = test_support::runProgram(dir.path(), {"clock", "24"});
  ASSERT_EQ(out.exitStatus, 0) << out.stderrText;
  ASSERT_FALSE(dir.exists("ReturnMsg.txt")) << *dir.read("ReturnMsg.txt");

  writeClockJob(dir, "solver=bvp4c\nNMax=1000\n");
  out = test_support::runProgram(dir.path(), {"clock", "24"});
  ASSERT_EQ(out.exitStatus, 0) << out.stderrText;
  ASSERT_EQ(dir.read("ReturnMsg.txt").value_or(""), "Limit cycle found successfully!");
  const auto times = numberLines(dir.read("Time.txt").value_or(""));
  const auto data = numberLines(dir.read("Data.txt").value_or(""));
  ASSERT_GE(times.size(), 3u);
  ASSERT_EQ(times.size(), data.size());
  std::vector<double> t;
  std::vector<Vector> y;
  for (std::size_t k = 0; k < times.size(); ++k) {
    if (times[k].empty()) continue;  // the line after the last line end
    ASSERT_EQ(data[k].size(), 23u) << "row " << k + 1;
    t.push_back(times[k][0]);
    y.push_back(Eigen::Map<const Vector>(data[k].data(), 23));
  }
  EXPECT_EQ(t.front(), 0);
  EXPECT_EQ(t.back(), kDay);
  EXPECT_NE(std::find(t.begin(), t.end(), 12.0), t.end()) << "the switch is no mesh point";
  EXPECT_TRUE(std::is_sorted(t.begin(), t.end()));
  EXPECT_EQ(std::adjacent_find(t.begin(), t.end()), t.end()) << "a repeated time";
  const Vector scale = y.front().cwiseAbs().cwiseMax(1e-3);
  const auto weighted = [&scale](const Vector& d) {
    return d.cwiseQuotient(scale).cwiseAbs().maxCoeff();
  };
  EXPECT_LT(weighted(y.front() - y.back()), 1e-5);

  // The tight forward run, sampled at the mesh times; the result files hold six decimals.
  test_support::TempDir work;
  const std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(work.path());
  context::ctx() = context::SimulationContext{};
  loadClockJob(work);
  std::filesystem::current_path(old);
  double worst = 0;
  Vector state = y.front();
  std::size_t next = 1;
  for (const auto& [a, b] : {std::pair{0.0, std::nextafter(12.0, 0.0)}, std::pair{12.0, kDay}}) {
    solvers::Options o;
    o.RelTol = 1e-10;
    o.AbsTol = 1e-12;
    o.MaxStep = 0.25;
    while (next < t.size() && t[next] <= b) o.sampleTimes.push_back(t[next++]);
    std::size_t k = next - o.sampleTimes.size();
    o.sampleFcn = [&](double, const Vector& yk) {
      worst = std::max(worst, weighted(yk - y[k]));
      ++k;
    };
    state = solvers::solve("ode45", model::equations, a, b, state, o).yLast;
  }
  EXPECT_EQ(next, t.size());
  EXPECT_LT(worst, 1e-3) << "largest weighted deviation from the forward run";
}

// A parameter perturbation of the .pmpt file (parameter 1 raised by a fifth from 6 h to 8 h)
// makes f jump at its start and end too: the search keeps them and the light switch as mesh
// points, from a seed that has none of them.
TEST(OrbitSearchProgram, PerturbationEdgesAreMeshPoints) {
  test_support::TempDir dir;
  dir.write("clock.pmpt", "1 6 8 1.2 f\n");
  // A seed that steps straight across the jumps: only the search puts them into the mesh.
  writeClockJob(dir,
                "solver=ode45\nrelt=1e-6\nabst=1e-8\nmaxStep=0.5\nrefine=1\nbreakpoints=off\n");
  auto out = test_support::runProgram(dir.path(), {"clock", "24"});
  ASSERT_EQ(out.exitStatus, 0) << out.stderrText;
  for (const auto& row : numberLines(dir.read("Time.txt").value_or(""))) {
    ASSERT_TRUE(row.empty() || (row[0] != 6 && row[0] != 8 && row[0] != 12)) << row[0];
  }
  writeClockJob(dir, "solver=bvp4c\nNMax=1000\n");
  out = test_support::runProgram(dir.path(), {"clock", "24"});
  ASSERT_EQ(out.exitStatus, 0) << out.stderrText;
  ASSERT_EQ(dir.read("ReturnMsg.txt").value_or(""), "Limit cycle found successfully!");
  std::vector<double> t;
  for (const auto& row : numberLines(dir.read("Time.txt").value_or(""))) {
    if (!row.empty()) t.push_back(row[0]);
  }
  for (double edge : {6.0, 8.0, 12.0}) {
    EXPECT_NE(std::find(t.begin(), t.end(), edge), t.end()) << edge << " h is no mesh point";
  }
}

}  // namespace
