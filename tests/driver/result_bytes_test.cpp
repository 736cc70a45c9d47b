// The result files of whole runs on the clock jobs of tests/data, byte for byte: every output
// code (state values and every rate), a temperature schedule, with and without a parameter
// perturbation, over explicit and implicit methods. The expected digests were taken from the
// program as it was before the right-hand side stopped computing the outputs and copying the
// parameters at every evaluation, so any change of a recorded digit shows here.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "driver/job.h"
#include "support/test_support.h"

namespace {

struct BytesCase {
  const char* dir;
  const char* method;
  double tmax;
  double refine;
  bool perturbed;        // parameter 7 doubled from 10 h to 15 h
  std::uint64_t digest;  // FNV-1a over the result files, in name order, each name included
};

void PrintTo(const BytesCase& c, std::ostream* os) { *os << c.dir << " " << c.method; }

std::uint64_t fnv1a(std::uint64_t h, const std::string& bytes) {
  for (unsigned char ch : bytes) {
    h ^= ch;
    h *= 1099511628211ULL;
  }
  return h;
}

class ResultBytes : public ::testing::TestWithParam<BytesCase> {};

TEST_P(ResultBytes, EveryResultFileIsUnchanged) {
  const BytesCase& c = GetParam();
  driver::Job job = driver::jobFromFolder(test_support::dataFile(c.dir), "", c.tmax);
  job.settings.ODESolver = c.method;
  job.settings.refine = c.refine;
  job.outputCodes.clear();
  for (int code = 1; code <= 67; ++code) job.outputCodes.push_back(code);
  // A temperature schedule and, in some cases, parameter 7 (the production of transcript 2)
  // doubled for 5 h.
  if (c.perturbed) job.paramPerturbations.push_back({7, 10.0, 15.0, 2.0, 'f'});
  job.hasTemp = true;
  job.temp = context::Table(0, 2);
  job.temp.appendRow(std::vector<double>{0, 20});
  job.temp.appendRow(std::vector<double>{12.5, 25});
  const driver::Result r = driver::runJob(job);
  ASSERT_EQ(r.status, driver::Status::Ok) << r.message;

  test_support::TempDir out;
  driver::writeResultFiles(r, out.path());
  std::uint64_t h = 14695981039346656037ULL;
  for (const std::string& name : out.files()) h = fnv1a(fnv1a(h, name), *out.read(name));
  EXPECT_EQ(h, c.digest) << std::hex << "digest 0x" << h;
}

INSTANTIATE_TEST_SUITE_P(
    ClockJobs, ResultBytes,
    ::testing::Values(BytesCase{"clock", "ode45", 48, 1, false, 0x2baeaf96f68325b5},
                      BytesCase{"clock", "ode45", 48, 4, false, 0x49ad03487186cb52},
                      BytesCase{"clock", "ode113", 48, 1, false, 0x74271ad559bde7c6},
                      BytesCase{"clock", "ode15s", 48, 1, false, 0x917042c456357334},
                      BytesCase{"clock-stiff", "ode15s", 48, 1, false, 0xe9e723560d24e56b},
                      BytesCase{"clock-stiff", "ode23tb", 48, 1, false, 0x48faa11a2adf69aa},
                      BytesCase{"clock", "ode45", 48, 1, true, 0x3647f23a7fd5d771},
                      BytesCase{"clock", "ode45", 48, 4, true, 0x8cdb9fc6f20f4442},
                      BytesCase{"clock", "ode23", 48, 1, true, 0x4a70e48a866bc50c},
                      BytesCase{"clock", "ode113", 48, 1, true, 0xc3ad1421d83342a5},
                      BytesCase{"clock", "ode15s", 48, 1, true, 0xf7f099f624ee3585},
                      BytesCase{"clock", "ode23t", 48, 1, true, 0x92b7133e3b3d7c3f},
                      BytesCase{"clock-stiff", "ode15s", 48, 1, true, 0x4a01c15cfdc7d43c},
                      BytesCase{"clock-stiff", "ode23s", 24, 1, true, 0x77a63b861c4c2408},
                      BytesCase{"clock-stiff", "ode23tb", 48, 1, true, 0x5dec2051df1856a2}));

}  // namespace
