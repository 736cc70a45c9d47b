// The rhythm estimators on noisy cosines (amplitude 1, period 24 h, peak at ZT 5, sampled every
// 0.1 h for 10 days, LD 12:12): the time to measure one series, and as counters each
// estimator's largest period error over 8 seeds, the trusted period's and the peak ZT's, and
// how many seeds were judged entrained. Then the rhythm of every column of a 480 h run of the
// example job, with every estimator and as the scan measures it (the others skipped when peak
// to peak is already as precise as they can be).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "analysis/rhythm.h"
#include "driver/job.h"

namespace {

struct Series {
  std::vector<double> t, v, light;
};

Series noisyCosine(double sd, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> noise(0, sd);
  Series s;
  for (int k = 0; k <= 2400; ++k) {
    const double t = 0.1 * k;
    s.t.push_back(t);
    s.v.push_back(std::cos(2 * std::numbers::pi * (t - 5) / 24) + noise(gen));
    s.light.push_back(std::fmod(t + 1e-9, 24) < 12 ? 1 : 0);
  }
  return s;
}

void NoisyCosine(benchmark::State& state) {
  const double sd = std::pow(10.0, -static_cast<double>(state.range(0)));
  std::vector<Series> series;
  for (unsigned seed = 1; seed <= 8; ++seed) series.push_back(noisyCosine(sd, seed));
  double worst[4] = {0, 0, 0, 0}, trusted = 0, zt = 0;
  int entrained = 0;
  std::size_t k = 0;
  for (auto _ : state) {
    const Series& s = series[k++ % series.size()];
    const analysis::LightTimes lt = analysis::findLightsOn(s.t, s.light);
    analysis::RhythmOptions o;
    o.schedulePeriod = lt.period;
    o.lightsOn = lt.zt0;
    const analysis::Rhythm r = analysis::measureRhythm(s.t, s.v, o);
    benchmark::DoNotOptimize(r.period);
    if (k <= series.size()) {
      for (const analysis::PeriodEstimate& e : r.estimates) {
        double& w = worst[static_cast<int>(e.method)];
        w = std::max(w, std::abs(e.period - 24));
      }
      trusted = std::max(trusted, std::abs(r.period - 24));
      zt = std::max(zt, std::abs(r.phase - 5));
      entrained += r.entrained.value_or(false) ? 1 : 0;
    }
  }
  state.SetLabel("noise sd " + std::to_string(sd));
  state.counters["err_peak_to_peak_h"] = worst[0];
  state.counters["err_cosine_fit_h"] = worst[1];
  state.counters["err_autocorrelation_h"] = worst[2];
  state.counters["err_trusted_h"] = trusted;
  state.counters["err_peak_zt_h"] = zt;
  state.counters["entrained_of_8"] = entrained;
}
BENCHMARK(NoisyCosine)->DenseRange(1, 3)->Unit(benchmark::kMillisecond);

void ClockRunColumns(benchmark::State& state) {
  static const driver::Result run = [] {
    return driver::runJob(
        driver::jobFromFolder(std::string(VANTIK_BENCH_DATA) + "/clock", "clock", 480));
  }();
  const std::size_t n = run.rows();
  std::vector<double> t(n), v(n), light(n);
  for (std::size_t k = 0; k < n; ++k) t[k] = run.time.at(k, 0), light[k] = run.ld.at(k, 0);
  const analysis::LightTimes lt = analysis::findLightsOn(t, light);
  analysis::RhythmOptions o;
  o.schedulePeriod = lt.period;
  o.lightsOn = lt.zt0;
  o.everyEstimator = state.range(0) != 0;
  for (auto _ : state) {
    for (std::size_t c = 0; c < run.data.cols(); ++c) {
      for (std::size_t k = 0; k < n; ++k) v[k] = run.data.at(k, c);
      benchmark::DoNotOptimize(analysis::measureRhythm(t, v, o).period);
    }
  }
  state.SetLabel(o.everyEstimator ? "every estimator" : "as the scan measures");
  state.counters["columns"] = static_cast<double>(run.data.cols());
  state.counters["rows"] = static_cast<double>(n);
}
BENCHMARK(ClockRunColumns)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
