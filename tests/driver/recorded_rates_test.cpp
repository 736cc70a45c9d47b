// The recorded rates belong to the recorded states: every row of Data.txt, refined points
// included, holds the observables of an evaluation at exactly that row's time and state.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>

#include "context/simulation_context.h"
#include "model/equations.h"
#include "support/clock_data.h"
#include "support/test_support.h"

using test_support::runProgram;
using test_support::TempDir;

namespace {

std::vector<std::vector<double>> readRows(const std::string& text) {
  std::vector<std::vector<double>> rows;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<double> row;
    const char* p = line.c_str();
    char* end = nullptr;
    for (double v = std::strtod(p, &end); end != p; v = std::strtod(p, &end)) {
      row.push_back(v);
      p = end;
    }
    rows.push_back(row);
  }
  return rows;
}

TEST(RecordedRates, MatchARecomputationAtEveryRefinedRow) {
  // The 23 states in state order, then every rate code.
  std::vector<int> codes = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                            13, 14, 15, 16, 17, 18, 19, 52, 56, 60, 64};
  for (int c = 20; c <= 51; ++c) codes.push_back(c);
  for (int c : {53, 54, 55, 57, 58, 59, 61, 62, 63, 65, 66, 67}) codes.push_back(c);
  std::string ops;
  for (int c : codes) ops += std::to_string(c) + "\n";

  TempDir dir;
  dir.copyData("clock/Params.txt", "Params.txt");
  dir.copyData("clock/States.txt", "States.txt");
  dir.copyData("clock/LD.txt", "LD.txt");
  dir.write("clock.ops", ops);
  dir.write("Settings.txt", "solver=ode45\nrelt=1e-6\nabst=1e-8\nmaxStep=0.5\nrefine=4\n");
  auto out = runProgram(dir.path(), {"clock", "36"});
  ASSERT_EQ(out.exitStatus, 0);
  ASSERT_FALSE(dir.exists("ReturnMsg.txt")) << *dir.read("ReturnMsg.txt");
  auto times = readRows(*dir.read("Time.txt"));
  auto data = readRows(*dir.read("Data.txt"));
  ASSERT_EQ(times.size(), data.size());
  ASSERT_GT(data.size(), 100u);

  clock_data::setUpContext(clock_data::readJob("clock"),
                           std::vector<double>(codes.begin(), codes.end()));
  auto& c = context::ctx();

  Eigen::VectorXd y(23), dydt(23);
  for (std::size_t r = 0; r < data.size(); ++r) {
    ASSERT_EQ(data[r].size(), codes.size());
    for (int k = 0; k < 23; ++k) y[k] = data[r][k];
    model::equations(times[r][0], y, dydt);
    for (std::size_t j = 23; j < codes.size(); ++j) {
      // Data.txt rounds to 6 decimals; an evaluation elsewhere would differ by far more.
      ASSERT_NEAR(data[r][j], c.OUTPUT[j], 2e-5 + 2e-5 * std::abs(c.OUTPUT[j]))
          << "row " << r + 1 << " (t = " << times[r][0] << "), code " << codes[j];
    }
  }
}

}  // namespace
