// vantik describe, run, schedule and --version through the real program: a run leaves its job
// folder as it was and writes the file program's numbers under named columns.
#include "app/tidy_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <tuple>

#include "scan/slurm.h"
#include "support/test_support.h"

using test_support::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// The Vantik tests start the built program through vantik() and judge it by exit status, output
// text and the files it leaves, while the JobFolder test calls the library directly. snapshot()
// and numbers() turn folders and tables into plain values, so that a run can be compared exactly
// with its own input folder or with the files another program wrote. Inputs and results live in
// temporary folders created inside each test, so no test depends on what another left behind.
scan::ProcessOutput vantik(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {VANTIK_USER_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return scan::runProcess(argv);
}

// Pairs each file name with its whole content, so one == shows an added, a removed or a changed
// file. The comparison is ordered, so it relies on files() listing an unchanged folder the same
// way twice.
std::vector<std::pair<std::string, std::string>> snapshot(const TempDir& dir) {
  std::vector<std::pair<std::string, std::string>> all;
  for (const std::string& f : dir.files()) all.emplace_back(f, *dir.read(f));
  return all;
}

// Rows may differ in width and an empty line gives an empty row, so callers check the sizes before
// they index.
std::vector<std::vector<double>> numbers(const std::string& text, char sep) {
  std::vector<std::vector<double>> rows;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::vector<double> row;
    std::istringstream fields(line);
    for (std::string f; std::getline(fields, f, sep);) {
      // An empty field is dropped, not read as 0: "1,,2" gives two numbers, and a width check on
      // the row then fails. Text that is no number would come out as 0.
      if (!f.empty()) row.push_back(std::strtod(f.c_str(), nullptr));
    }
    rows.push_back(row);
  }
  return rows;
}

TEST(VantikRun, WritesTheFileProgramsNumbersUnderNamedColumnsAndLeavesTheJob) {
  TempDir job, out, ref;
  test_support::writeClockJob(job);
  // Taken before the run, so a result written into the job folder or a rewritten input shows in
  // the comparison after it.
  const auto before = snapshot(job);
  const std::string dir = (out.path() / "new" / "deeper").string();  // created when missing
  const auto r = vantik({"run", job.path().string(), "--tmax", "48", "--out", dir});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(snapshot(job), before);

  test_support::writeClockJob(ref);
  // Seventeen significant digits bring every finite double back exactly, which is what lets the
  // cells below be compared with == and no tolerance.
  ref.write("Settings.txt", *ref.read("Settings.txt") + "digits=17\n");
  ASSERT_EQ(test_support::runProgram(ref.path(), {"clock", "48"}).exitStatus, 0);
  const auto time = numbers(*ref.read("Time.txt"), '\t');
  const auto data = numbers(*ref.read("Data.txt"), '\t');
  const auto light = numbers(*ref.read("LD.txt"), '\t');

  std::ifstream csvIn(dir + "/run.csv");
  std::stringstream csv;
  csv << csvIn.rdbuf();
  std::string header;
  // Moves the stream past the header, which numbers() would otherwise turn into a row of zeros.
  std::getline(csv, header);
  EXPECT_THAT(header, StartsWith("time,light,tx1,tx2,tx3,prot4,"));
  EXPECT_THAT(header, HasSubstr(",activator,"));
  std::string rest((std::istreambuf_iterator<char>(csv)), std::istreambuf_iterator<char>());
  const auto rows = numbers(rest, ',');
  ASSERT_EQ(rows.size(), time.size());
  for (std::size_t k = 0; k < rows.size(); ++k) {
    // Time and light come first, so column j of Data.txt is column 2 + j here. The assertion also
    // stops the test before a short row is indexed.
    ASSERT_EQ(rows[k].size(), 2 + data[k].size());
    ASSERT_EQ(rows[k][0], time[k][0]) << "row " << k;
    ASSERT_EQ(rows[k][1], light[k][0]) << "row " << k;
    for (std::size_t j = 0; j < data[k].size(); ++j) ASSERT_EQ(rows[k][2 + j], data[k][j]);
  }
  std::ifstream jsonIn(dir + "/run.json");
  std::stringstream json;
  json << jsonIn.rdbuf();
  EXPECT_THAT(json.str(), HasSubstr("\"status\": \"ok\""));
  EXPECT_THAT(json.str(), HasSubstr("\"Params.txt\": \"fnv1a64:"));
  EXPECT_THAT(json.str(), HasSubstr("\"warnings\": []"));
}

TEST(VantikRun, OverridesByNameEqualOverridesByNumberAndARunPastTheScheduleWarns) {
  TempDir job, a, b;
  test_support::writeClockJob(job);
  // The light ends at 24 h and the runs go on to 30 h, which is what brings out the warning.
  job.write("LD.txt", "0 1\n12 0\n24 1\n");
  ASSERT_EQ(vantik({"run", job.path().string(), "--tmax", "30", "--out", a.path().string(), "--set",
                    "P13=0.4", "--set", "S14=1.5"})
                .status,
            0);
  // v_s3 is another key for P13 and activator for S14, so this run must give the same run.csv,
  // byte for byte.
  const auto r = vantik({"run", job.path().string(), "--tmax", "30", "--out", b.path().string(),
                         "--set", "v_s3=0.4", "--set", "activator=1.5"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(a.read("run.csv"), b.read("run.csv"));
  EXPECT_THAT(r.err, HasSubstr("LD.txt's last row is at 24 h"));
  EXPECT_THAT(*b.read("run.json"), HasSubstr("last row is at 24 h"));
  EXPECT_THAT(*b.read("run.json"), HasSubstr("\"v_s3\": \"0.4\""));
}

TEST(VantikRun, RefusesBeforeAnyWork) {
  TempDir job, out;
  test_support::writeClockJob(job);
  // A plain file sits where the first case asks for its output folder.
  out.write("file", "x");
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  // The last case is refused as ambiguous: a bare 13 could mean parameter 13 or state 13.
  const Case cases[] = {
      {{"--out", (out.path() / "file").string()}, "output folder"},
      {{"--set", "nothing=1"}, "no such quantity"},
      {{"--set", "P13"}, "KEY=VALUE"},
      {{"--set", "solver=rk4"}, "names no integration method"},
      {{"--set", "P200=1"}, "P200"},
      {{"--set", "13=1"}, "give P13 for the parameter or S13"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"run", job.path().string(), "--tmax", "24"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The --out case brings its own folder. The others get a usable one, so the --set argument is
    // the only thing wrong with them.
    if (c.args[0] != "--out") args.insert(args.end(), {"--out", out.path().string()});
    const auto r = vantik(args);
    EXPECT_NE(r.status, 0) << c.says;
    EXPECT_THAT(r.err, HasSubstr(c.says));
    EXPECT_FALSE(out.exists("run.csv")) << c.says;
  }
}

TEST(VantikPlot, DrawsARunAndAnActogramOrSaysWhyNot) {
  TempDir job, out;
  test_support::writeClockJob(job);
  ASSERT_EQ(
      vantik({"run", job.path().string(), "--tmax", "96", "--out", out.path().string()}).status, 0);
  // Run before gnuplot is looked for, because both outcomes have a message to check: the missing
  // program, or else the unknown column.
  const auto bad = vantik({"plot", out.path().string(), "--columns", "tx1,nothing"});
  EXPECT_NE(bad.status, 0);
  const bool gnuplot = std::system("command -v gnuplot >/dev/null 2>&1") == 0;
  if (!gnuplot) {
    EXPECT_THAT(bad.err, HasSubstr("gnuplot is not installed"));
    GTEST_SKIP() << "gnuplot is not installed";
  }
  EXPECT_THAT(bad.err, HasSubstr("no column \"nothing\""));
  const auto r = vantik({"plot", out.path().string(), "--columns", "tx1,activator"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(out.exists("run.png"));
  // A PNG file starts with one non-ASCII byte and then the letters PNG, so the comparison starts
  // at index 1.
  EXPECT_EQ(out.read("run.png")->substr(1, 3), "PNG");
  const auto a = vantik({"plot", out.path().string(), "--actogram", "tx1"});
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_TRUE(out.exists("actogram-tx1.png"));
  EXPECT_FALSE(out.exists(".plot.dat"));
}

// The Python module hands jobs to the scans and analyses as folders: a job written and read
// back must be the same job, to the last bit.
TEST(JobFolder, AJobWrittenAndReadBackIsTheSameJob) {
  TempDir dir, copy;
  test_support::writeClockJob(dir);
  dir.write("Settings.txt",
            *dir.read("Settings.txt") + "breakpoints=off\ndigits=12\njacobian=exact\n");
  // Two rows in each perturbation file, differing in every field, so swapped rows or columns would
  // show.
  dir.write("clock.pmpt", "13 10.25 20 0.5 f\n2 5 6 0.1 a\n");
  dir.write("clock.stpt", "14 30 0.1 a\n3 40.5 2 f\n");
  dir.write("Temp.txt", "0 20\n12 25.5\n");
  dir.write("Vern.txt", "first line\nsecond\n");
  driver::Job job = driver::jobFromFolder(dir.path(), "", 48);
  job.params[0] = 0.1 + 0.2;  // a number with no short decimal form
  // Rounded to 0.333333 on the way out, this would read back as another double and fail the exact
  // comparison.
  job.states[3] = 1.0 / 3.0;
  app::writeJobFolder(job, copy.path());
  const driver::Job back = driver::jobFromFolder(copy.path(), "", 48);
  EXPECT_EQ(back.params, job.params);
  EXPECT_EQ(back.states, job.states);
  EXPECT_EQ(back.outputCodes, job.outputCodes);
  EXPECT_EQ(back.ld.data(), job.ld.data());
  EXPECT_EQ(back.ldValues, job.ldValues);
  EXPECT_EQ(back.temp.data(), job.temp.data());
  EXPECT_EQ(back.vern, job.vern);
  EXPECT_EQ(back.settings.ODESolver, job.settings.ODESolver);
  EXPECT_EQ(back.settings.relt, job.settings.relt);
  EXPECT_EQ(back.settings.maxStep, job.settings.maxStep);
  EXPECT_EQ(back.settings.breakpoints, job.settings.breakpoints);
  EXPECT_EQ(back.settings.digits, job.settings.digits);
  EXPECT_EQ(back.settings.jacobian, job.settings.jacobian);
  ASSERT_EQ(back.paramPerturbations.size(), 2u);
  ASSERT_EQ(back.statePerturbations.size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) {
    const auto &a = back.paramPerturbations[k], &b = job.paramPerturbations[k];
    // The tuples of references compare all five fields at once, without needing an == on the
    // perturbation type.
    EXPECT_EQ(std::tie(a.param, a.on, a.off, a.size, a.type),
              std::tie(b.param, b.on, b.off, b.size, b.type));
    const auto &c = back.statePerturbations[k], &d = job.statePerturbations[k];
    EXPECT_EQ(std::tie(c.state, c.time, c.size, c.type), std::tie(d.state, d.time, d.size, d.type));
  }
}

TEST(VantikDescribe, ListsNamesRolesAndTheJobsValues) {
  TempDir job;
  test_support::writeClockJob(job);
  // Renames one state for this job. The new name must reach output 14 too, while S19 keeps its
  // built-in name.
  job.write("clock.names", "S14 Bmal1\n");
  const auto r = vantik({"describe", job.path().string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("kind\tid\tname\tvalue\trole\n"));
  EXPECT_THAT(r.out, HasSubstr("state\tS14\tBmal1\t"));
  EXPECT_THAT(r.out, HasSubstr("state\tS19\trepressor\t"));
  EXPECT_THAT(r.out, HasSubstr("param\tP13\tv_s3\t0.5532\tmaximal production rate of state 3"));
  EXPECT_THAT(r.out, HasSubstr("output\t20\tprod_tx1\tnot recorded\t"));
  EXPECT_THAT(r.out, HasSubstr("output\t14\tBmal1\tcolumn 14\t"));
  // Without a job there are no values to show, so the value is a dash and S14 is back to its
  // built-in name.
  const auto plain = vantik({"describe"});
  EXPECT_THAT(plain.out, HasSubstr("state\tS14\tactivator\t-\t"));
}

TEST(VantikSchedule, WritesLdLinesAndVersionPrints) {
  const auto r = vantik({"schedule", "jetlag", "--days", "3", "--shift-h", "-6", "--shift-day", "1",
                         "--pulse", "40,1,2"});
  ASSERT_EQ(r.status, 0) << r.err;
  // A delay of 6 h from day 1: a longer night, then the moved cycle; the pulse laid over it.
  EXPECT_EQ(r.out, "0 1\n12 0\n30 1\n40 2\n41 1\n42 0\n54 1\n66 0\n72 0\n");
  EXPECT_NE(vantik({"schedule", "ld"}).status, 0);
  EXPECT_THAT(vantik({"schedule", "ld", "--hours", "24", "--photoperiod", "30"}).err,
              HasSubstr("photoperiod"));
  const auto v = vantik({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_THAT(v.out, HasSubstr("0."));
}

}  // namespace
