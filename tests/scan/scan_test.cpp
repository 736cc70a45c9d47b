// Scans end to end: a design of 200 jobs through the pool against the same jobs run one by one
// through vantik_03_b, a row that fails alone, designs refused before any job runs, and a
// resumed scan that gives the file an uninterrupted one gives.
#include "scan/scan.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include "scan/scan_fixture.h"

// POSIX leaves the declaration of this variable to the program. It hands the test's own
// environment to the process started with posix_spawn.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using scan_fixture::column;
using scan_fixture::readCsv;
using scan_fixture::readFile;
using test_support::TempDir;
using ::testing::HasSubstr;

// Six decimals, so that a number from the CSV and one from a printed result file can be compared
// as text: 1.23456789 gives 1.234568. A text longer than 63 characters is cut by snprintf and does
// not overrun the buffer.
std::string fixed(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%f", v);
  return buf;
}

// Seventeen significant digits are enough to read back the same double, so the design and the job
// folder written by hand carry identical values.
std::string g17(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// Reads numbers across line ends into one flat list and stops at the first text that is not a
// number. A missing file gives an empty list, so callers check sizes where it matters.
std::vector<double> numbersOf(const fs::path& file) {
  std::ifstream f(file);
  std::vector<double> v;
  double x = 0;
  while (f >> x) v.push_back(x);
  return v;
}

// One design row of the 200: two parameters, a state, a tolerance, a method, the duration
// and, for every fourth row, a light pulse inside the first dark interval.
struct RowSpec {
  // Kept as text so that the same characters go into the design and the job files. An empty string
  // stands for an empty design cell, which leaves the template's value in place.
  std::string p1, p7, s3, relt, solver, tmax, start, hours, light, digits;
};

// Depends on i alone, so the design and the comparison job can each call it and get the same row.
// The different moduli mix changed and empty cells.
RowSpec rowSpec(int i) {
  RowSpec r;
  // The factor runs from 0.8 to just under 1.2. For i = 1, 37 % 100 is 37, so the factor is 0.948
  // and P1 about 1.0134. Each third row leaves the cell empty.
  if (i % 3 != 0) r.p1 = g17(1.069 * (0.8 + 0.4 * ((i * 37) % 100) / 100.0));
  if (i % 5 != 1) r.p7 = g17(0.5 + 0.01 * (i % 17));
  if (i % 7 == 2) r.s3 = g17(0.5 + 0.05 * (i % 11));
  // Odd rows leave the tolerance empty, for which writeRowJob writes 1e-6. Even rows alternate
  // between a looser and a tighter value.
  if (i % 2 == 0) r.relt = i % 4 == 0 ? "1e-5" : "3e-7";
  const char* solvers[] = {"ode45", "ode23", "ode113"};
  r.solver = solvers[i % 3];
  // Uses the same remainder as the method, so ode45 runs for 18 h, ode23 for 20 h and ode113 for
  // 22 h.
  r.tmax = std::to_string(18 + 2 * (i % 3));
  if (i % 4 == 3) {
    // Starts lie from 13.3 to 16.1 h. As i % 4 is 3 in this branch, each pulse lasts 1.25 h and
    // ends by 17.35 h, before even the shortest run of 18 h is over.
    r.start = g17(13.3 + 0.7 * (i % 5));
    r.hours = g17(0.5 + 0.25 * (i % 4));
    r.light = i % 8 == 3 ? "1" : "0.5";
  }
  return r;
}

// The job folder vantik_03_b reads for a row: the template's files with the row's changes
// written out by hand (the pulse as the two rows that open and close it in the dark interval).
void writeRowJob(const fs::path& tmpl, const fs::path& dir, const RowSpec& r) {
  // Takes over whatever the template holds, optional inputs included. The folder must exist and
  // hold none of these files yet, since copy_file without an option fails on an existing target.
  for (const auto& e : fs::directory_iterator(tmpl))
    fs::copy_file(e.path(), dir / e.path().filename());
  // Read from the template and not from the copy, which the next statement empties.
  std::vector<double> p = numbersOf(tmpl / "Params.txt");
  std::ofstream params(dir / "Params.txt", std::ios::trunc);
  for (std::size_t k = 0; k < p.size(); ++k) {
    // The list counts from 0, so index 0 is P1 and index 6 is P7. In the same way index 2 is S3 in
    // the states below.
    if (k == 0 && !r.p1.empty()) {
      params << r.p1 << "\n";
    } else if (k == 6 && !r.p7.empty()) {
      params << r.p7 << "\n";
    } else {
      params << g17(p[k]) << "\n";
    }
  }
  std::vector<double> s = numbersOf(tmpl / "States.txt");
  std::ofstream states(dir / "States.txt", std::ios::trunc);
  for (std::size_t k = 0; k < s.size(); ++k) {
    states << (k == 2 && !r.s3.empty() ? r.s3 : g17(s[k])) << "\n";
  }
  // Replaces the copied settings completely. The fixed values, and 1e-6 for an empty tolerance,
  // therefore have to agree with what the scan uses for the same row, or the two results would
  // drift apart.
  std::ofstream settings(dir / "Settings.txt", std::ios::trunc);
  settings << "solver=" << r.solver << "\nrelt=" << (r.relt.empty() ? "1e-6" : r.relt)
           << "\nabst=1e-8\nmaxStep=0.5\nrefine=1\n";
  if (!r.digits.empty()) settings << "digits=" << r.digits << "\n";
  if (!r.start.empty()) {
    std::vector<double> ld = numbersOf(tmpl / "LD.txt");
    // The pulse's end becomes a row of its own: a start of 13.3 and a length of 1.25 give 14.55.
    const double start = std::stod(r.start), end = start + std::stod(r.hours);
    std::ofstream out(dir / "LD.txt", std::ios::trunc);
    for (std::size_t k = 0; k + 1 < ld.size(); k += 2) {
      // Finds the first switch after the one at exactly 12 h and puts the pulse in front of it,
      // which keeps the times rising. Switches at 12 and 24 with a pulse from 13.3 to 14.55 give
      // 12, 13.3, 14.55, 24. The schedule must have a row at or before 12, so that an earlier row
      // exists to look back at.
      if (ld[k] > 12 && ld[k - 2] == 12)
        out << r.start << " " << r.light << "\n" << g17(end) << " 0\n";
      out << g17(ld[k]) << " " << g17(ld[k + 1]) << "\n";
    }
  }
}

// The order of the fields must match kDesignHeader. Row 0 changes neither P1 nor S3 and has no
// pulse, so its line is ",0.5,,1e-5,ode45,18,,,". The digits are not written, as the header has no
// column for them.
std::string designLine(const RowSpec& r) {
  return r.p1 + "," + r.p7 + "," + r.s3 + "," + r.relt + "," + r.solver + "," + r.tmax + "," +
         r.start + "," + r.hours + "," + r.light;
}
// The three pulse columns stand together because a design that names only some of them is refused.
const char* kDesignHeader = "P1,P7,S3,relt,solver,tmax,pulse_start,pulse_hours,pulse_light";

// A temporary folder with a template, a design and an output path. dir comes first because the
// paths below are built from it.
struct Scan {
  TempDir dir;
  fs::path tmpl = dir.path() / "template";
  fs::path design = dir.path() / "design.csv";
  fs::path out = dir.path() / "results.csv";

  Scan() {
    fs::create_directory(tmpl);
    scan_fixture::writeTemplate(tmpl);
  }
  void writeDesign(const std::string& text) const { std::ofstream(design) << text; }
  // Sets no duration: a test must either give the design a tmax column or set o.tmax itself.
  scan::ScanOptions options() const {
    scan::ScanOptions o;
    o.design = design;
    o.templateDir = tmpl;
    o.out = out;
    o.jobs = 4;
    o.progress = false;
    return o;
  }
};

TEST(Scan, TwoHundredJobsEqualTheProgramRunOneByOne) {
  Scan s;
  std::string design = std::string(kDesignHeader) + "\n";
  for (int i = 0; i < 200; ++i) design += designLine(rowSpec(i)) + "\n";
  s.writeDesign(design);
  scan::ScanOptions o = s.options();
  o.measures = "all";
  const scan::ScanSummary sum = scan::runScan(o);
  EXPECT_EQ(sum.rows, 200u);
  EXPECT_EQ(sum.ok, 200u);

  const auto rows = readCsv(s.out);
  ASSERT_EQ(rows.size(), 201u);
  const auto& h = rows[0];
  // Default names, which fit because writeTemplate puts no names file into the template.
  const model::Names names;
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE("design row " + std::to_string(i + 1));
    const auto& row = rows[static_cast<std::size_t>(i) + 1];
    ASSERT_EQ(row.size(), h.size());
    EXPECT_EQ(row[0], std::to_string(i + 1));
    EXPECT_EQ(row[column(h, "status")], "ok") << row[column(h, "message")];

    // A folder for each job keeps the result files of one row from being taken for those of
    // another.
    const fs::path job = s.dir.path() / ("job" + std::to_string(i));
    fs::create_directory(job);
    writeRowJob(s.tmpl, job, rowSpec(i));
    const auto run = test_support::runProgram(job, {"clock", rowSpec(i).tmax});
    ASSERT_EQ(run.exitStatus, 0) << run.stderrText;
    // The exit status alone is not taken as success: a run that left a message file counts as
    // failed here.
    ASSERT_FALSE(fs::exists(job / "ReturnMsg.txt")) << readFile(job / "ReturnMsg.txt");

    const std::vector<double> times = numbersOf(job / "Time.txt");
    const std::vector<double> data = numbersOf(job / "Data.txt");
    // Data.txt was read as one flat list with 23 numbers to each time. The indexing below relies
    // on this, so a mismatch ends the test.
    ASSERT_EQ(data.size(), 23 * times.size());
    EXPECT_EQ(row[column(h, "rows")], std::to_string(times.size()));
    EXPECT_EQ(fixed(std::stod(row[column(h, "t_end")])), fixed(times.back()));
    const std::size_t last = times.size() - 1;
    for (int k = 1; k <= 23; ++k) {
      const double end = std::stod(row[column(h, names.state(k) + "_end")]);
      // Row `last` starts at 23 * last, and state k is at offset k - 1 within it.
      EXPECT_EQ(fixed(end), fixed(data[23 * last + k - 1])) << "state " << k;

      // The measures from the printed files, to their last printed digit.
      std::vector<double> v(times.size());
      for (std::size_t r = 0; r < times.size(); ++r) v[r] = data[23 * r + k - 1];
      // The output code recorded in each column of Data.txt, in order: column 20 holds code 52,
      // for instance. The measure columns are named after the code, the end columns after the
      // state.
      const int codes[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                           13, 14, 15, 16, 17, 18, 19, 52, 56, 60, 64};
      const std::string o = names.output(codes[k - 1]) + "_";
      EXPECT_EQ(fixed(std::stod(row[column(h, o + "min")])),
                fixed(*std::min_element(v.begin(), v.end())));
      EXPECT_EQ(fixed(std::stod(row[column(h, o + "max")])),
                fixed(*std::max_element(v.begin(), v.end())));
      // The trapezoid rule over the printed rows. Dividing by the last time gives the mean because
      // the run starts at 0, and the tolerance leaves room for the rounding of the printed values.
      double integral = 0;
      for (std::size_t r = 1; r < v.size(); ++r)
        integral += 0.5 * (v[r] + v[r - 1]) * (times[r] - times[r - 1]);
      EXPECT_NEAR(std::stod(row[column(h, o + "mean")]), integral / times.back(), 1e-6);
      // The peak time lies between the printed rows either side of the largest printed
      // values of the last 24 h (located on the flow between them), and within that day.
      const double tpeak = std::stod(row[column(h, o + "tpeak")]);
      double best = -INFINITY;
      // The first row of the last 24 h, with 1e-9 allowed for rounding. These runs last 18 to 22
      // h, so the limit is negative and the whole run counts.
      std::size_t from = 0;
      while (times[from] < times.back() - 24 - 1e-9) ++from;
      for (std::size_t r = from; r < v.size(); ++r) best = std::max(best, v[r]);
      std::size_t first = v.size(), lastBest = 0;
      for (std::size_t r = from; r < v.size(); ++r) {
        // Rows that agree to six decimals cannot be told apart in the printed file, so the first
        // and the last of them are both kept.
        if (fixed(v[r]) != fixed(best)) continue;
        first = std::min(first, r);
        lastBest = r;
      }
      ASSERT_LT(first, v.size());
      // The true peak may lie between rows, so one row is allowed on each side: with equal largest
      // values at rows 40 and 41 it must fall between rows 39 and 42. The bounds are held within
      // the last day and within the run.
      EXPECT_GE(tpeak, std::max(times[first > 0 ? first - 1 : 0], times[from]) - 1e-6)
          << o << "tpeak";
      EXPECT_LE(tpeak, times[std::min(lastBest + 1, v.size() - 1)] + 1e-6) << o << "tpeak";
    }
  }
}

TEST(Scan, AFailingRowIsARowWithItsMessage) {
  Scan s;
  // A tolerance of -1 is a finite number, so it passes the check of the design and fails only when
  // its job runs. Rows 1 and 3 each leave one cell empty and must still succeed.
  s.writeDesign("P1,relt\n1.0,\n1.1,-1\n,1e-5\n");
  scan::ScanOptions o = s.options();
  o.tmax = 12;
  const scan::ScanSummary sum = scan::runScan(o);
  EXPECT_EQ(sum.ok, 2u);
  EXPECT_EQ(sum.failed, 1u);
  const auto rows = readCsv(s.out);
  ASSERT_EQ(rows.size(), 4u);
  const auto& h = rows[0];
  EXPECT_EQ(rows[1][column(h, "status")], "ok");
  EXPECT_EQ(rows[2][column(h, "status")], "failed");
  EXPECT_THAT(rows[2][column(h, "message")], HasSubstr("RelTol must be a positive number, not -1"));
  EXPECT_EQ(rows[2][column(h, "rows")], "0");
  // A failed row keeps all its columns, with nothing in those that need a result, so the header
  // fits every row.
  EXPECT_EQ(rows[2][column(h, model::Names().state(1) + "_end")], "");
  EXPECT_EQ(rows[3][column(h, "status")], "ok");
  EXPECT_EQ(rows[3][column(h, "t_end")], "12");
}

TEST(Scan, OutputCodesInTheMeasureListChooseTheColumns) {
  Scan s;
  s.writeDesign("P1\n1.0\n1.1\n");
  scan::ScanOptions o = s.options();
  o.tmax = 30;
  o.measures = "all";
  scan::runScan(o);
  const auto all = readCsv(s.out);
  const model::Names names;
  const std::string c52 = names.output(52), c2 = names.output(2);
  // The columns are grouped by output code, and the measures repeat within each group. Both follow
  // the order of the list, however the codes and measures are mixed in it.
  const std::vector<std::string> wanted{c52 + "_tpeak", c52 + "_max", c2 + "_tpeak", c2 + "_max"};
  // A code by number, by O<c> or by name chooses the same column.
  for (const std::string& list :
       std::vector<std::string>{"tpeak,52,max,2", "tpeak,O52,max," + c2}) {
    SCOPED_TRACE(list);
    // Another list of measures makes another header, and a scan refuses to resume onto a file
    // whose header differs.
    fs::remove(s.out);
    o.measures = list;
    scan::runScan(o);
    const auto some = readCsv(s.out);
    const auto& h = some[0];
    EXPECT_EQ(std::vector<std::string>(h.end() - 4, h.end()), wanted);
    for (std::size_t r = 1; r < 3; ++r) {
      for (const std::string& name : wanted) {
        // Compared as text: leaving out other columns must not change a single digit of those that
        // remain.
        EXPECT_EQ(some[r][column(h, name)], all[r][column(all[0], name)]) << name;
      }
    }
  }
  // Covers a code that does not exist, in both spellings, one code chosen twice, also under two
  // spellings, and a word that is neither a measure nor an output name.
  for (const char* bad : {"99", "2,2", "peak", "O99", "2,O2"}) {
    fs::remove(s.out);
    o.measures = bad;
    EXPECT_THROW(scan::runScan(o), std::runtime_error) << bad;
    EXPECT_FALSE(fs::exists(s.out));
  }
}

TEST(Scan, ColumnsFollowTheNamesFileOfTheTemplate) {
  Scan s;
  s.writeDesign("P1\n1.0\n");
  // One line renames a state and the other an output code. The state's new name must appear in its
  // end column and also be accepted in the list of measures.
  std::ofstream(s.tmpl / "clock.names") << "S14 Bmal1\nO2 tx2_level\n";
  scan::ScanOptions o = s.options();
  o.tmax = 12;
  o.measures = "max,Bmal1,tx2_level";
  scan::runScan(o);
  const auto rows = readCsv(s.out);
  const auto& h = rows[0];
  EXPECT_NE(std::find(h.begin(), h.end(), "Bmal1_end"), h.end());
  EXPECT_EQ(std::vector<std::string>(h.end() - 2, h.end()),
            (std::vector<std::string>{"Bmal1_max", "tx2_level_max"}));
  EXPECT_EQ(rows[1][column(h, "status")], "ok");
}

TEST(Scan, BadDesignsAreRefusedBeforeAnyJobRuns) {
  struct Case {
    std::string design;
    bool tmaxGiven;
    std::string message;
  } cases[] = {
      {"P1,colour\n1,red\n", true, "column 2 \"colour\": no such column"},
      {"P1,relt\n1,1e-6\n2,1e-6\n3,abc\n", true,
       "row 3 (line 4), column relt: \"abc\" is not a finite number"},
      {"P104\n1\n", true, "column 1 \"P104\": the template's Params.txt holds 103 parameters"},
      {"S24\n1\n", true, "column 1 \"S24\": the template's States.txt holds 23 states"},
      {"P1,P1\n1,2\n", true, "the column \"P1\" appears twice"},
      {"pulse_start,pulse_hours\n1,2\n", true, "needs the three columns"},
      {"pulse_start,pulse_hours,pulse_light\n13,1,\n", true,
       "row 1 (line 2), column pulse_hours: a pulse needs"},
      {"pulse_start,pulse_hours,pulse_light\n13,-1,1\n", true,
       "column pulse_hours: a pulse lasts more than 0 hours"},
      {"solver\node45\nbvp4c\n", true,
       "row 2 (line 3), column solver: \"bvp4c\" names no integration method"},
      {"P1\n1\n2,3\n", true, "row 2 (line 3): 2 fields, but the header names 1 columns"},
      {"P1\n\"1\n", true, "row 1 (line 2): a quoted field is not closed"},
      {"P1\n1\n", false, "no tmax column, and no duration given"},
      {"breakpoints\non\nmaybe\n", true,
       "row 2 (line 3), column breakpoints: \"maybe\" is neither"},
      {"solver,jacobian\node15s,exact\node15s,symbolic\n", true,
       "row 2 (line 3), column jacobian: \"symbolic\" is neither differences nor exact"},
      {"digits\n6\n6.5\n", true, "row 2 (line 3), column digits: \"6.5\" is not a whole number"},
      {"tmax,P1\n12,1\n,2\n", false, "row 2 (line 3), column tmax: empty, and no duration given"},
      {"tmax\n1e999\n", false, "row 1 (line 2), column tmax: \"1e999\" is not a finite number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.design);
    Scan s;
    s.writeDesign(c.design);
    scan::ScanOptions o = s.options();
    if (c.tmaxGiven) o.tmax = 12;
    try {
      scan::runScan(o);
      // ADD_FAILURE only records the failure, so a design that was wrongly accepted still reaches
      // the check on the output below.
      ADD_FAILURE() << "not refused";
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
      EXPECT_THAT(e.what(), HasSubstr(s.design.string()));
    }
    EXPECT_FALSE(fs::exists(s.out));
  }
}

TEST(Scan, TheProgramReportsARefusalOnStandardError) {
  Scan s;
  s.writeDesign("P1,relt\n1,zz\n");
  // The same kind of refusal as above, seen from outside: it must arrive as a message and a
  // nonzero exit status.
  const auto r = scan_fixture::runVantik({"scan", s.design.string(), "--job", s.tmpl.string(),
                                          "--out", s.out.string(), "--tmax", "12"});
  EXPECT_NE(r.status, 0);
  EXPECT_THAT(r.err, HasSubstr("row 1 (line 2), column relt: \"zz\" is not a finite number"));
  EXPECT_FALSE(fs::exists(s.out));
  const auto help = scan_fixture::runVantik({"scan", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("--keep-results"));
}

TEST(Scan, AResumedScanGivesTheUninterruptedFile) {
  Scan s;
  std::string design = "P1,tmax\n";
  // Even rows run for 18 h and odd ones for 12 h, so jobs that run side by side take unequal time
  // while the rows must still come out in design order.
  for (int i = 0; i < 300; ++i) design += g17(0.9 + 0.001 * i) + "," + (i % 2 ? "12" : "18") + "\n";
  s.writeDesign(design);
  scan::runScan(s.options());
  const std::string whole = readFile(s.out);

  // Cut after row 117 and half of row 118, as a kill in the middle of a write leaves it.
  std::size_t cut = 0;
  // Steps over 118 line ends, those of the header and of rows 1 to 117, so `cut` is the first byte
  // of row 118. The 40 bytes kept after it are the torn row.
  for (int k = 0; k < 118; ++k) cut = whole.find('\n', cut) + 1;
  std::ofstream(s.out, std::ios::trunc) << whole.substr(0, cut + 40);
  const scan::ScanSummary sum = scan::runScan(s.options());
  EXPECT_EQ(sum.skipped, 117u);
  // Rows 118 to 300, the torn one among them.
  EXPECT_EQ(sum.written, 183u);
  EXPECT_EQ(readFile(s.out), whole);

  // A scan stopped by its cancel flag keeps a prefix of the rows and resumes after them.
  fs::remove(s.out);
  std::atomic<bool> cancel{false};
  // Waits for 5000 bytes so that the flag falls in the middle of the scan. It also ends when the
  // flag is already set, which the main thread does after the scan in case the file never grows
  // that far.
  std::thread stopper([&] {
    std::error_code ec;
    // file_size fails (with ec set) until the scan has made the file.
    while (!cancel && (fs::file_size(s.out, ec) < 5000 || ec)) std::this_thread::yield();
    cancel = true;
  });
  scan::ScanOptions o = s.options();
  o.cancel = &cancel;
  scan::ScanSummary first;
  // An exception must not skip the join below, because destroying a thread that was not joined
  // ends the program.
  try {
    first = scan::runScan(o);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  cancel = true;
  stopper.join();
  // The scan may finish before the flag is seen, so all 300 rows are allowed here.
  EXPECT_LE(first.written, 300u);
  // rfind with position 0 looks only at the start, so it returns 0 exactly when the whole file
  // begins with these bytes.
  EXPECT_EQ(whole.rfind(readFile(s.out), 0), 0u) << "not a prefix of the whole file";
  const scan::ScanSummary second = scan::runScan(s.options());
  EXPECT_EQ(second.skipped, first.written);
  EXPECT_EQ(readFile(s.out), whole);

  // Another scan's output is refused, not appended to.
  s.writeDesign("P2\n1\n");
  EXPECT_THROW(scan::runScan(s.options()), std::runtime_error);
  EXPECT_EQ(readFile(s.out), whole);
}

TEST(Scan, CtrlCStopsTheProgramCleanlyAndTheSameCommandResumes) {
  Scan s;
  std::string design = "P1\n";
  // Enough rows that the scan is still at work when the signal is sent.
  for (int i = 0; i < 3000; ++i) design += g17(0.9 + 0.0001 * i) + "\n";
  s.writeDesign(design);
  const std::vector<std::string> args = {VANTIK_USER_BINARY,
                                         "scan",
                                         s.design.string(),
                                         "--job",
                                         s.tmpl.string(),
                                         "--out",
                                         s.out.string(),
                                         "--tmax",
                                         "24",
                                         "--jobs",
                                         "2"};
  std::vector<char*> argv;
  // These pointers lead into the strings of `args`, which must stay unchanged until the process
  // has started. The null pointer added below marks the end of the list.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const fs::path err = s.dir.path() / "stderr.txt";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard error goes to a file, so it can be read after the process has ended and no pipe has
  // to be emptied meanwhile.
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT, 0644);
  pid_t pid = 0;
  // Started directly and not through runVantik, because the test needs the process id to send the
  // signal. posix_spawn returns an error number, with 0 for success.
  ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // Ctrl-C once some rows are written (unless the program has ended already).
  std::error_code ec;
  int status = 0;
  // Stays 0 while the process runs. If waitpid returns the id, the process has ended by itself and
  // is already collected, so the assertion below stops the test before it would signal that id.
  pid_t ended = 0;
  while ((fs::file_size(s.out, ec) < 20000 || ec) &&
         (ended = waitpid(pid, &status, WNOHANG)) == 0) {
    std::this_thread::yield();
  }
  ASSERT_EQ(ended, 0) << "the scan ended before Ctrl-C: " << readFile(err);
  kill(pid, SIGINT);
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal";
  // By shell convention 128 plus the signal number, which is 2 for SIGINT. The program has to exit
  // with this code itself and not die from the signal.
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_THAT(readFile(err), HasSubstr("interrupted"));
  const std::string cut = readFile(s.out);
  // The last line is complete: an orderly stop leaves no half row, unlike the kill imitated in the
  // test above.
  EXPECT_EQ(cut.back(), '\n');

  // Drops the program's path, which runVantik adds again, so this is the same command as before.
  const auto again =
      scan_fixture::runVantik(std::vector<std::string>(args.begin() + 1, args.end()));
  EXPECT_EQ(again.status, 0) << again.err;
  const std::string whole = readFile(s.out);
  EXPECT_EQ(whole.rfind(cut, 0), 0u) << "the resumed file does not continue the cut one";
  // One line end for the header and one for each of the 3000 rows, so no row is missing or written
  // twice at the seam.
  EXPECT_EQ(std::count(whole.begin(), whole.end(), '\n'), 3001);
}

TEST(Scan, KeptResultsAreTheProgramsFiles) {
  Scan s;
  // Every optional input (perturbations of a parameter and of states, a temperature schedule,
  // Vern.txt lines) and numbers of nine significant digits.
  std::ofstream(s.tmpl / "clock.pmpt") << "3 10 20 2 f\n";
  std::ofstream(s.tmpl / "clock.stpt") << "5 12 0.5 f\n2 20 1 a\n";
  std::ofstream(s.tmpl / "Temp.txt") << "0 20\n15 25\n";
  // The second line has no line end, so the copies compared below must agree in that detail as
  // well.
  std::ofstream(s.tmpl / "Vern.txt") << "v1\nv2";
  s.writeDesign("P1,digits\n1.1,9\n");
  scan::ScanOptions o = s.options();
  o.tmax = 30;
  o.keepResults = s.dir.path() / "kept";
  scan::runScan(o);
  const fs::path job = s.dir.path() / "job";
  fs::create_directory(job);
  // The unset fields leave S3, P7 and the light schedule as the template has them, matching a
  // design that changes only P1 and the digits.
  RowSpec r;
  r.p1 = "1.1";
  r.solver = "ode45";
  r.digits = "9";
  writeRowJob(s.tmpl, job, r);
  ASSERT_EQ(test_support::runProgram(job, {"clock", "30"}).exitStatus, 0);
  ASSERT_FALSE(fs::exists(job / "ReturnMsg.txt")) << readFile(job / "ReturnMsg.txt");
  for (const char* f :
       {"Time.txt", "Data.txt", "LD.txt", "ParamVals.txt", "Temp.txt", "Vern.txt"}) {
    ASSERT_TRUE(fs::exists(job / f)) << f;
    // Row 1's folder is compared byte for byte with the program's own files, without the rounding
    // that the comparisons of the 200 jobs allow.
    EXPECT_EQ(readFile(*o.keepResults / "1" / f), readFile(job / f)) << f;
  }
}

}  // namespace
