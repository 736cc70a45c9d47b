// Set-up shared by the clock model tests: reading the clock job's data files once.
#include "clock_fixture.h"

#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "support/test_support.h"

namespace clock_fixture {

namespace {

std::ifstream open(const std::string& name) {
  std::ifstream in(test_support::dataFile(name));
  if (!in) throw std::runtime_error("Cannot open test data file " + name + ".");
  return in;
}

}  // namespace

const std::vector<double>& params() {
  // The file is read on the first call only, and later calls return the same vector. If the
  // reading throws, the static stays uninitialised and the next call tries again.
  static const std::vector<double> p = [] {
    std::ifstream in = open("clock/Params.txt");
    std::vector<double> v;
    // Reading stops at the end of the file or at the first token that is not a number, so the
    // count below catches both a short file and a garbled one.
    for (double x; in >> x;) v.push_back(x);
    if (v.size() != 103) throw std::runtime_error("clock/Params.txt does not hold 103 numbers.");
    return v;
  }();
  return p;
}

const std::vector<ReferenceRow>& reference() {
  static const std::vector<ReferenceRow> rows = [] {
    std::ifstream in = open("clock/reference-ld240.tsv");
    std::vector<ReferenceRow> v;
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream fields(line);
      ReferenceRow r{0.0, Eigen::VectorXd(23)};
      fields >> r.t;
      for (int k = 0; k < 23; ++k) fields >> r.y(k);
      // A failed read leaves the stream failed, so one test after the loop covers the time and all
      // 23 states.
      if (!fields) throw std::runtime_error("A short row in clock/reference-ld240.tsv.");
      v.push_back(std::move(r));
    }
    // 240 h in steps of 0.1 h, both ends included: 240 / 0.1 + 1 = 2401.
    if (v.size() != 2401) throw std::runtime_error("clock/reference-ld240.tsv is not 2401 rows.");
    return v;
  }();
  return rows;
}

// The switch times belong to the new phase: t = 12 gives 0, t = 24 gives 1, and t = 30 wraps to 6
// and gives 1.
double lightAt(double t) { return std::fmod(t, 24.0) < 12.0 ? 1.0 : 0.0; }

void resetContext(const std::vector<double>& p, double light) {
  context::SimulationContext& c = context::ctx();
  c.HAS_LD = 1;
  c.LD_DEF.reset(0, 2);
  const double row[] = {0.0, light};
  c.LD_DEF.appendRow(row);
  c.HAS_TEMP = 0;
  c.TEMP_DEF.reset(0, 2);
  c.PARAM_VALS = p;
  c.PARAM_PET.clear();
  c.OPREQUIRED.clear();
  c.OUTPUT.clear();
  c.P.clear();
  c.LD_VAL.clear();
  c.TEMP_VAL.reset();
}

// Call this after resetContext, which clears both vectors.
void request(const std::vector<double>& codes) {
  context::ctx().OPREQUIRED = codes;
  context::ctx().OUTPUT.assign(codes.size(), 0.0);
}

Eigen::VectorXd eval(const Eigen::VectorXd& y, double t) {
  Eigen::VectorXd dydt;
  model::equations(t, y, dydt);
  return dydt;
}

}  // namespace clock_fixture
