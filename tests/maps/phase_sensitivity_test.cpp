// The phase of entrainment's sensitivities: the peak shift of a forced linear oscillator against
// its closed form, its refusals on small systems where the derivative does not exist, and the
// clock's entrained orbit against central differences of the peak phase the orbit analysis
// finds with a parameter moved up and down.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "maps/parameters.h"
#include "maps/sensitivity.h"
#include "support/test_support.h"

using namespace analysis;

namespace {

constexpr double kPi = std::numbers::pi;

/// x'' + c x' + k x = cos(w t), parameters (c, k), y = (x, x'). Its periodic orbit is
/// x = A cos(w t - phi) with A = 1 / sqrt(D), D = (k - w^2)^2 + (c w)^2, phi = atan2(c w, k - w^2).
struct Oscillator {
  double c, k, T;
  double w() const { return 2 * kPi / T; }
  double D() const { return std::pow(k - w() * w(), 2) + std::pow(c * w(), 2); }
  double phi() const { return std::atan2(c * w(), k - w() * w()); }
  Orbit orbit() const {
    Orbit o;
    o.period = T;
    o.y0.resize(2);
    o.y0 << std::cos(-phi()) / std::sqrt(D()), -w() * std::sin(-phi()) / std::sqrt(D());
    return o;
  }
  /// The problem with output x + g c x' (g = 0: x alone; g = 1: an output that depends on c).
  maps::PeakShiftProblem problem(double g) const {
    maps::PeakShiftProblem p;
    const Oscillator o = *this;
    p.f = [o](double t, const Vector& y, Vector& dy) {
      dy.resize(2);
      dy << y[1], -o.c * y[1] - o.k * y[0] + std::cos(o.w() * t);
    };
    p.jacobian = [o](double, const Vector&, Matrix& J) {
      J.resize(2, 2);
      J << 0, 1, -o.k, -o.c;
    };
    p.dfdp = [](double, const Vector& y) {
      Matrix B(2, 2);
      B << 0, 0, -y[1], -y[0];
      return B;
    };
    p.output = [o, g](double, const Vector& y, int k, double dp) {
      return y[0] + g * (o.c + (k == 0 ? dp : 0)) * y[1];
    };
    p.scales = Vector::Constant(2, 1.0);
    p.scales << c, k;
    return p;
  }
};

TEST(PeakShift, ForcedLinearOscillatorMatchesItsClosedForm) {
  // Resonance below, near and above the forcing; the output x, and x + c x' whose peak also
  // moves with c directly (by -1 / (1 + (c w)^2) h per unit of c); a breakpoint 0.01 h after the
  // peak (f does not jump there), which the stencil must shrink to stay clear of.
  const struct {
    Oscillator o;
    double g;
    double breakpointAfter;  // NaN: none
  } cases[] = {{{0.5, 0.02, 24}, 0, NAN}, {{0.2, 0.07, 24}, 0, NAN}, {{1.5, 0.3, 24}, 0, NAN},
               {{0.5, 0.02, 24}, 1, NAN}, {{0.3, 4.0, 5}, 1, NAN},   {{0.5, 0.02, 24}, 0, 0.01}};
  // The explicit pass over all columns at once, and the implicit one column by column (its
  // global error at RelTol 1e-10 some twenty times larger).
  for (const auto& [method, accuracy] : {std::pair{"ode45", 1e-7}, std::pair{"ode15s", 2e-6}})
    for (const auto& [o, g, after] : cases) {
      const double w = o.w(), D = o.D();
      const double tPeak = std::fmod((o.phi() - g * std::atan(o.c * w)) / w + 2 * o.T, o.T);
      const double dtdc = (o.k - w * w) / D - g / (1 + o.c * o.c * w * w), dtdk = -o.c / D;
      Integration in;
      in.method = method;
      if (!std::isnan(after)) in.breakpoints = {tPeak + after, tPeak + o.T + after};
      const maps::PeakShift s = maps::peakShift(o.problem(g), o.orbit(), tPeak, in);
      EXPECT_NEAR(s.step, std::isnan(after) ? o.T / 1200 : after / 2.5, 1e-12 * o.T);
      const double tol = accuracy * (std::abs(dtdc) + std::abs(dtdk));
      EXPECT_NEAR(s.dtdp[0], dtdc, tol) << method << " c " << o.c << " k " << o.k << " g " << g;
      EXPECT_NEAR(s.dtdp[1], dtdk, tol) << method << " c " << o.c << " k " << o.k << " g " << g;
      // The orbit's response at the peak: d/dk of (A cos(w t - phi), -A w sin(w t - phi)).
      const double h = 1e-6;
      Oscillator up = o, down = o;
      up.k += h;
      down.k -= h;
      const auto at = [&](const Oscillator& q) {
        const double th = w * s.peak - q.phi();
        return Vector{{std::cos(th) / std::sqrt(q.D()), -w * std::sin(th) / std::sqrt(q.D())}};
      };
      EXPECT_LT((s.dy.col(1) - (at(up) - at(down)) / (2 * h)).norm(), 1e-6 * s.dy.col(1).norm());
    }
}

TEST(PeakShift, RefusesWhereThePeakTimeHasNoDerivative) {
  // x' = L(t) - a x under 12 h of light in 24: x peaks at lights-off, a corner set by the
  // switch.
  const double a = 0.3;
  maps::PeakShiftProblem corner;
  const auto light = [](double t) { return std::fmod(t, 24.0) < 12 ? 1.0 : 0.0; };
  corner.f = [&](double t, const Vector& y, Vector& dy) {
    dy = Vector::Constant(1, light(t) - a * y[0]);
  };
  corner.jacobian = [&](double, const Vector&, Matrix& J) { J = Matrix::Constant(1, 1, -a); };
  corner.dfdp = [](double, const Vector& y) { return Matrix::Constant(1, 1, -y[0]); };
  corner.output = [](double, const Vector& y, int, double) { return y[0]; };
  corner.scales = Vector::Constant(1, a);
  Orbit o;
  o.period = 24;
  const double e = std::exp(-12 * a);
  o.y0 = Vector::Constant(1, (1 - e) * e / a / (1 - e * e));  // x(24) = x(0)
  Integration in;
  in.breakpoints = {0, 12, 24, 36, 48};
  try {
    maps::peakShift(corner, o, 12, in);
    ADD_FAILURE() << "a peak on a switch was given a derivative";
  } catch (const std::runtime_error& err) {
    EXPECT_NE(std::string(err.what()).find("corner"), std::string::npos) << err.what();
  }
  // x'' = -x taken as 2 pi periodic: every orbit is periodic (M = I), the response not unique.
  maps::PeakShiftProblem free;
  free.f = [](double, const Vector& y, Vector& dy) { dy = Vector{{y[1], -y[0]}}; };
  free.jacobian = [](double, const Vector&, Matrix& J) { J = Matrix{{0, 1}, {-1, 0}}; };
  free.dfdp = [](double, const Vector& y) { return Matrix{{0}, {-y[0]}}; };
  free.output = [](double, const Vector& y, int, double) { return y[0]; };
  free.scales = Vector::Constant(1, 1.0);
  Orbit c;
  c.period = 2 * kPi;
  c.y0 = Vector{{1, 0}};
  try {
    maps::peakShift(free, c, 0, Integration{});
    ADD_FAILURE() << "a family of periodic orbits was given a unique response";
  } catch (const std::runtime_error& err) {
    EXPECT_NE(std::string(err.what()).find("multiplier at 1"), std::string::npos) << err.what();
  }
}

const ClockJob& clockJob() {
  static const ClockJob job = readClockJob(test_support::dataFile("clock"));
  return job;
}

/// The entrained phase of output column 1 with parameter k at `value`, from the orbit analysis
/// started on the unperturbed orbit's state at lights-on (so that a short transient settles).
double entrainedPhase(const OrbitAnalysis& base, int k, double value) {
  ClockJob job = clockJob();
  job.params[static_cast<std::size_t>(k)] = value;
  job.states = base.orbit.y0;
  job.codes = {job.codes[0]};  // the other columns' peaks are not needed
  OrbitRequest rq;
  rq.transientCycles = 5;
  rq.transientGiven = true;
  rq.samples = 240;  // the table only brackets the peak, which is then located exactly
  return analyseOrbit(job, rq).columns[0].phase;
}

TEST(PhaseSensitivity, EntrainedClockAgreesWithCentralDifferencesOfThePeakPhase) {
  const maps::PhaseSensitivityResult r = maps::phaseSensitivities(clockJob(), OrbitRequest{}, 0);
  ASSERT_EQ(r.parameters.size(), 103u);
  EXPECT_NEAR(r.phase, 5.1636, 1e-4);
  EXPECT_EQ(r.phase, r.orbit.columns[0].phase);
  for (std::size_t i = 1; i < r.parameters.size(); ++i)
    ASSERT_GE(std::abs(r.parameters[i - 1].relative), std::abs(r.parameters[i].relative));
  // The strongest and one from the middle of the ranking, by steps of 1e-3 of each (they agree
  // to about 2e-6, as do the next strongest).
  for (const std::size_t rank : {0, 20}) {
    const maps::PhaseSensitivity& s = r.parameters[rank];
    const double h = 1e-3 * s.value;
    const double fd = (entrainedPhase(r.orbit, s.index, s.value + h) -
                       entrainedPhase(r.orbit, s.index, s.value - h)) /
                      (2 * h);
    EXPECT_NEAR(s.dPhasedP, fd, 1e-4 * std::abs(fd)) << s.name << " value " << s.value;
    EXPECT_DOUBLE_EQ(s.relative, s.value * s.dPhasedP);
  }
  const std::string csv = maps::phaseSensitivityCsv(r);
  EXPECT_EQ(
      csv.rfind("param,name,value,dphase_dP,relative\n" +
                    std::to_string(r.parameters[0].index + 1) + "," + r.parameters[0].name + ",",
                0),
      0u);
}

TEST(PhaseSensitivity, RefusesAColumnTheJobLacksAndARunNotEntrained) {
  EXPECT_THROW(maps::phaseSensitivities(clockJob(), OrbitRequest{}, 23), std::invalid_argument);
  // Constant darkness is no schedule to entrain to: refused by the orbit analysis, naming why.
  ClockJob dark = clockJob();
  dark.ld = {{0, 0}};
  try {
    maps::phaseSensitivities(dark, OrbitRequest{}, 0);
    ADD_FAILURE() << "constant darkness gave a phase of entrainment";
  } catch (const std::runtime_error& err) {
    EXPECT_NE(std::string(err.what()).find("schedule"), std::string::npos) << err.what();
  }
}

}  // namespace
