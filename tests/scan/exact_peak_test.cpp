// The peak times of the scan measures located on the model's flow: tpeak and the rhythm's
// phase of rows of the example job (tests/data/clock) against a tight reference run, for an
// explicit and an implicit method.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>

#include "scan/measures.h"

namespace {

struct Row {
  const char* method;
  double relt, abst;
};

void PrintTo(const Row& r, std::ostream* os) {
  *os << r.method << " relt " << r.relt << " abst " << r.abst;
}

struct Measured {
  driver::Result result;
  std::vector<const scan::Measure*> which;
  std::vector<double> values;
  double at(std::size_t column, std::string_view name) const {
    for (std::size_t k = 0; k < which.size(); ++k)
      if (which[k]->name == name) return values[column * which.size() + k];
    ADD_FAILURE() << "no measure " << name;
    return 0;
  }
};

// A 240 h run of the example job with the method and tolerances of the row, its states kept
// as a scan keeps them, and its measures.
Measured measured(const Row& row, bool keepStates = true) {
  driver::Job job = driver::jobFromFolder(std::string(VANTIK_TEST_DATA) + "/clock", "clock", 240);
  job.settings.ODESolver = row.method;
  job.settings.relt = row.relt;
  job.settings.abst = row.abst;
  Measured m;
  m.which = scan::parseMeasures("tpeak,phase");
  if (keepStates) job.keepStatesHours = scan::statesHoursFor(m.which);
  m.result = driver::runJob(job);
  EXPECT_EQ(m.result.status, driver::Status::Ok) << m.result.message;
  scan::computeMeasures(m.result, job.outputCodes.size(), m.which, m.values);
  return m;
}

const Measured& reference() {
  static const Measured r = measured({"ode45", 1e-12, 1e-14});
  return r;
}

class ExactPeak : public testing::TestWithParam<Row> {};

TEST_P(ExactPeak, TpeakAndPhaseMatchATightReference) {
  const Measured& ref = reference();
  const Measured row = measured(GetParam());
  const Measured recorded = measured(GetParam(), false);
  const std::size_t columns = row.result.data.cols();
  double worstRecorded = 0;
  int compared = 0;
  for (std::size_t c = 0; c < columns; ++c) {
    const double want = ref.at(c, "tpeak");
    // A column whose largest value in the last day lies at an end of the window has no peak
    // inside it: the recorded row stands, in the reference as in the row.
    const double tEnd = ref.result.finalTime;
    if (!(want > tEnd - 24 + 0.5 && want < tEnd - 0.5)) continue;
    ++compared;
    EXPECT_NEAR(row.at(c, "tpeak"), want, 1e-7) << "column " << c + 1;
    if (std::isfinite(ref.at(c, "phase"))) {
      EXPECT_NEAR(row.at(c, "phase"), ref.at(c, "phase"), 1e-7) << "column " << c + 1;
    }
    worstRecorded = std::max(worstRecorded, std::abs(recorded.at(c, "tpeak") - want));
  }
  EXPECT_GT(compared, 10);
  // Without the states the recorded row's time stands, far coarser.
  EXPECT_GT(worstRecorded, 1e-3);
}

INSTANTIATE_TEST_SUITE_P(Methods, ExactPeak,
                         testing::Values(Row{"ode45", 1e-10, 1e-12}, Row{"ode15s", 1e-10, 1e-12}),
                         [](const auto& info) { return std::string(info.param.method); });

}  // namespace

namespace fallback {

// Where the flow cannot say where a peak is, no time is made up: the recorded row's stands.
TEST(ExactPeak, RecordedTimeStandsWhereTheFlowCannotSay) {
  driver::Job job = driver::jobFromFolder(std::string(VANTIK_TEST_DATA) + "/clock", "clock", 240);
  job.settings.relt = 1e-10;
  job.settings.abst = 1e-12;
  job.keepStatesHours = 25;
  // State 1 (output column 1) is halved at 221 h, just before its peak at 221.16 h: its largest
  // value of the last day is the one before the jump, not a zero of its rate.
  job.statePerturbations = {{1, 221, 0.5, 'f'}};
  const driver::Result r = driver::runJob(job);
  ASSERT_EQ(r.status, driver::Status::Ok) << r.message;
  const std::size_t last = r.rows() - 1;
  std::size_t early = 0;
  while (r.time.at(early + 1, 0) < 200) ++early;
  driver::Result without = r;
  without.job.reset();
  struct Case {
    const driver::Result* result;
    std::size_t row, column;
    const char* what;
  };
  const Case cases[] = {{&r, last, 0, "the last row"},
                        {&r, 0, 0, "the first row"},
                        {&r, early, 0, "a row whose states were not kept"},
                        {&r, last - 1, 99, "a column the job does not have"},
                        {&without, last - 1, 0, "a result without its job"}};
  for (const Case& c : cases) {
    EXPECT_TRUE(std::isnan(driver::exactExtremumTime(*c.result, c.row, c.column, true))) << c.what;
  }
  std::vector<double> v;
  scan::computeMeasures(r, 1, scan::parseMeasures("tpeak"), v);
  bool recorded = false;
  for (std::size_t k = 0; k < r.rows(); ++k) recorded = recorded || r.time.at(k, 0) == v[0];
  EXPECT_TRUE(recorded) << "tpeak " << v[0];
  EXPECT_NEAR(v[0], 221, 1e-9);
}

}  // namespace fallback
