// The orbit, prc and rhythm subcommands of vantik on real job folders: what they write, that
// the job is left as it was, and clear refusals with nothing half-written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "scan/csv.h"
#include "scan/slurm.h"
#include "support/test_support.h"

using test_support::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Runs the command-line binary as a process of its own, with args placed after its path, so a test
// judges exit status, standard output and standard error just as a shell would see them.
scan::ProcessOutput vantik(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {VANTIK_USER_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return scan::runProcess(argv);
}

/// The clock job of tests/data, with its Params.txt changed where `edit` says.
void writeJobFolder(const TempDir& dir, const std::vector<std::pair<int, double>>& edit = {}) {
  // These four copies and the Params.txt written at the end make five files, the number a later
  // test counts to show that nothing was added.
  for (const char* f : {"Settings.txt", "States.txt", "LD.txt", "clock.ops"})
    dir.copyData(std::string("clock/") + f);
  std::ifstream in(test_support::dataFile("clock/Params.txt"));
  std::vector<double> p;
  for (double x; in >> x;) p.push_back(x);
  // Keys count from 1 while the vector counts from 0: the edit {81, 0} sets p[80] to zero. The
  // index is not checked, so a key must lie between 1 and the number of values read.
  for (const auto& [k, v] : edit) p[static_cast<std::size_t>(k - 1)] = v;
  std::ostringstream out;
  // Seventeen significant digits bring a double back unchanged from text, so the parameters that
  // were not edited are exactly those of the test data.
  out.precision(17);
  for (double x : p) out << x << "\n";
  dir.write("Params.txt", out.str());
}

/// Every file of the folder with its content.
std::vector<std::pair<std::string, std::string>> snapshot(const TempDir& dir) {
  // Pairs of name and content, so comparing two snapshots shows a file that was added or removed
  // as well as one that was changed. The comparison relies on files() listing the folder in the
  // same order both times.
  std::vector<std::pair<std::string, std::string>> all;
  for (const std::string& f : dir.files()) all.emplace_back(f, *dir.read(f));
  return all;
}

// Runs the free orbit into a separate folder, where the job must stay untouched, then the
// entrained orbit into the job folder itself. The two fill opposite phase fields: phase_ct is a
// number and phase_zt NaN for the first, and phase_ct is NaN for the second.
TEST(Commands, OrbitWritesItsSummaryAndTableAndLeavesTheJobAsItWas) {
  TempDir job, out;
  writeJobFolder(job);
  const auto before = snapshot(job);
  const auto r = vantik({"orbit", job.path().string(), "--free", "--out", out.path().string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(snapshot(job), before);
  EXPECT_THAT(r.out, HasSubstr("Free-running orbit at constant light 0: period 24.4998"));
  EXPECT_EQ(out.files(), (std::vector<std::string>{"orbit-columns.csv", "orbit-summary.csv",
                                                   "orbit-summary.tsv", "orbit.tsv"}));
  const std::string summary = *out.read("orbit-summary.tsv");
  EXPECT_EQ(summary.substr(0, summary.find('\n')), "measure\tvalue");
  // The leading newline ties each key to the start of a line, so "period" cannot match inside
  // another key. Where no newline ends the pattern, later digits are left open: 24.4998 accepts
  // whatever follows it, and period_error need only be present.
  for (const char* line : {"\nperiod\t24.4998", "\nperiod_error\t", "\nperiod_shooting\t24.4998",
                           "\nmultiplier_1_re\t", "\nmultiplier_2_im\t0", "\ncolumn_1_code\t1\n",
                           "\ncolumn_1_phase_ct\t0\n", "\ncolumn_23_amplitude\t0\n"})
    EXPECT_THAT(summary, HasSubstr(line));
  const std::string table = *out.read("orbit.tsv");
  EXPECT_EQ(table.substr(0, 13), "time\ttx1\ttx2\t");
  // One newline ends the header and 2401 end the data rows.
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 2402);

  // The tidy tables: one row of the orbit's figures (the same period to the last digit), one
  // row per output column by name; NaN where a field is not the free orbit's.
  const auto csv = [](const std::string& text) {
    // Splits at every comma without regard to quotes, which suits these tables only while no field
    // holds a comma. An empty field at the end of a line is dropped, so such a row would come out
    // shorter than its header and fail the width checks below.
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      rows.emplace_back();
      std::istringstream fields(line);
      for (std::string f; std::getline(fields, f, ',');) rows.back().push_back(f);
    }
    return rows;
  };
  const auto field = [](const std::vector<std::vector<std::string>>& rows, std::size_t row,
                        const std::string& name) {
    // Finds the column by its name in row 0, so the tests do not depend on column order; row 1 is
    // the first data row. A missing name records a failure and yields an empty string instead of
    // reading past the header.
    const auto& h = rows.at(0);
    const auto at = std::find(h.begin(), h.end(), name);
    EXPECT_NE(at, h.end()) << name;
    return at == h.end() ? std::string()
                         : rows.at(row).at(static_cast<std::size_t>(at - h.begin()));
  };
  const auto orbit = csv(*out.read("orbit-summary.csv"));
  ASSERT_EQ(orbit.size(), 2u);
  ASSERT_EQ(orbit[1].size(), orbit[0].size());
  // The summary's 15 digits are the tidy row's round-trip period, rounded.
  char period[32];
  std::snprintf(period, sizeof period, "%.15g", std::stod(field(orbit, 1, "period")));
  EXPECT_THAT(summary, HasSubstr("\nperiod\t" + std::string(period) + "\n"));
  EXPECT_EQ(field(orbit, 1, "free_running"), "1");
  EXPECT_EQ(field(orbit, 1, "stable"), "1");
  EXPECT_EQ(field(orbit, 1, "schedule_cycles"), "NaN");
  EXPECT_EQ(field(orbit, 1, "marker"), "tx1");
  EXPECT_EQ(field(orbit, 1, "multiplier_2_im"), "0");
  const auto columns = csv(*out.read("orbit-columns.csv"));
  // A header and 23 output columns, so columns[c] is the row of output column c, counted from 1.
  ASSERT_EQ(columns.size(), 24u);
  EXPECT_EQ(columns[0][1], "name");
  for (std::size_t c = 1; c <= 23; ++c) EXPECT_EQ(columns[c].size(), columns[0].size()) << c;
  EXPECT_EQ(field(columns, 1, "name"), "tx1");
  EXPECT_EQ(field(columns, 14, "name"), "activator");
  EXPECT_EQ(field(columns, 1, "phase_ct"), "0");
  EXPECT_EQ(field(columns, 1, "phase_zt"), "NaN");

  // The entrained orbit, into the job folder: its phase of entrainment.
  const auto e = vantik({"orbit", job.path().string()});
  ASSERT_EQ(e.status, 0) << e.err;
  EXPECT_THAT(*job.read("orbit-summary.tsv"), HasSubstr("\ncolumn_1_phase_zt\t5.16"));
  EXPECT_THAT(*job.read("orbit-columns.csv"), HasSubstr("\n1,tx1,1,"));
  EXPECT_EQ(field(csv(*job.read("orbit-columns.csv")), 1, "phase_ct"), "NaN");
  EXPECT_EQ(field(csv(*job.read("orbit-summary.csv")), 1, "schedule_cycles"), "1");
}

// Each case must end with a nonzero status, an error holding the given words, and a folder
// identical to the one before the call. The last part checks the order of refusals: the output
// folder is tried before the orbit is searched for.
TEST(Commands, OrbitRefusesWhatHasNoOrbitAndWritesNothing) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, double>> params;  // edits of Params.txt
    const char* ld;                              // LD.txt, or nullptr for the job's
    std::vector<std::string> args;
    const char* words;
  };
  // The light rows are made to fail one rule at a time. In "uneven cycles" the light comes on at
  // 0, 24 and 50 h, so the cycles last 24 and 26 h. In "changed pattern" it comes on evenly at 0,
  // 24, 48 and 72 h, but the second light phase ends at 38 h, 14 h after its start instead of 12,
  // and the message names that time.
  const Case cases[] = {
      // No transcription of the regulated genes: every rhythm dies out.
      {"steady state",
       {{1, 0}, {7, 0}, {13, 0}, {81, 0}},
       nullptr,
       {"--free"},
       "does not oscillate"},
      {"constant light", {}, "0 0\n", {}, "the light is constant at 0"},
      {"one cycle", {}, "0 1\n12 0\n", {}, "comes on only once (at 0 h)"},
      {"uneven cycles", {}, "0 1\n12 0\n24 1\n36 0\n50 1\n62 0\n", {}, "24 h and 50 h"},
      {"changed pattern", {}, "0 1\n12 0\n24 1\n38 0\n48 1\n60 0\n72 1\n", {}, "at 38 h"},
      {"bad method", {}, nullptr, {"--free", "--method", "ode99"}, "ode99"},
      // A tolerance the collocation cannot meet within its mesh cap: the search fails.
      {"failed search",
       {},
       nullptr,
       {"--free", "--bvp-relt", "1e-12"},
       "The collocation search for the free-running orbit failed: bvp4c could not meet"},
  };
  for (const Case& c : cases) {
    TempDir job;
    writeJobFolder(job, c.params);
    if (c.ld) job.write("LD.txt", c.ld);
    // Taken after LD.txt is replaced; taken earlier, the test's own edit would count as something
    // the command wrote.
    const auto before = snapshot(job);
    std::vector<std::string> args = {"orbit", job.path().string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = vantik(args);
    EXPECT_NE(r.status, 0) << c.name;
    EXPECT_THAT(r.err, HasSubstr(c.words)) << c.name;
    EXPECT_EQ(snapshot(job), before) << c.name << ": something was written";
  }
  // An output folder that cannot be made (under a file) is refused before any search: the
  // refusal names the folder, not the job's lack of an orbit; nothing is written anywhere.
  TempDir job;
  writeJobFolder(job, {{1, 0}, {7, 0}, {13, 0}, {81, 0}});
  for (const char* name : {"orbit", "prc"}) {
    const std::string command = name;
    std::vector<std::string> args{command, job.path().string(), "--out",
                                  (job.path() / "Params.txt" / "out").string()};
    if (command == "orbit") args.push_back("--free");
    const auto r = vantik(args);
    EXPECT_NE(r.status, 0) << command;
    EXPECT_THAT(r.err, HasSubstr("Cannot create the output folder")) << command;
    // The edited parameters give a job with no rhythm, which the first case above reports as "does
    // not oscillate". The absence of that word shows that the folder was refused before the search
    // had a say.
    EXPECT_THAT(r.err, Not(HasSubstr("oscillate"))) << command;
    EXPECT_EQ(job.files().size(), 5u) << command;
  }
}

TEST(Commands, PrcWritesOneTableOfBothCurves) {
  TempDir job;
  writeJobFolder(job);
  const auto r = vantik({"prc", job.path().string(), "--phases", "12", "--pulse-hours", "0.5"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("type 1"));
  const std::string table = *job.read("prc.tsv");
  EXPECT_EQ(table.substr(0, table.find('\n')),
            "ct\ttime_h\tiprc\tiprc_shift_h\tdirect_shift_h\tnew_phase_ct");
  // The header and one row for each of the 12 phases asked for.
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 13);
  EXPECT_THAT(job.files(), Not(testing::Contains(HasSubstr(".tmp"))));

  // Into a folder that is made for it, CT 0 at a marker chosen by name; the report names it.
  TempDir root;
  // Neither "new" nor "prc" exists yet, so the command has to make both levels.
  const auto out = root.path() / "new" / "prc";
  const auto m = vantik({"prc", job.path().string(), "--phases", "4", "--cycles", "2", "--marker",
                         "activator", "--out", out.string()});
  ASSERT_EQ(m.status, 0) << m.err;
  EXPECT_THAT(m.out, HasSubstr("CT 0 at the peak of activator"));
  EXPECT_TRUE(std::filesystem::is_regular_file(out / "prc.tsv"));
  // Markers that must be refused, with the error repeating each one as it was typed.
  for (const char* bad : {"nothing_of_that_name", "O40", "0"}) {
    const auto b = vantik({"prc", job.path().string(), "--marker", bad, "--out", out.string()});
    EXPECT_NE(b.status, 0) << bad;
    EXPECT_THAT(b.err, HasSubstr(std::string("--marker ") + bad)) << bad;
  }
}

// Each case first simulates 480 h, or 20 days, with the file program, then has rhythm classify the
// files that run left. The last part gives rhythm a folder without results and then one with a
// malformed number.
TEST(Commands, RhythmOfFinishedRunsInLightDarkDarknessAndAtRest) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, double>> params;
    const char* ld;
    std::vector<std::string> words;
  };
  // The first case keeps the job's own light schedule. The other two replace it with constant
  // light 0, and the last also zeroes four parameters, so the series settles and its period is
  // printed as a dash.
  const Case cases[] = {
      {"LD 12:12",
       {},
       nullptr,
       {"# light-dark schedule: lights on every ", "1\ttx1\t1\toscillating\t24.000",
        "\tyes\toscillating, period 24.0000 h, entrained"}},
      {"darkness",
       {},
       "0 0\n",
       {"no light-dark schedule", "1\ttx1\t1\toscillating\t24.4",
        "free-running (no light schedule)"}},
      {"at rest",
       {{1, 0}, {7, 0}, {13, 0}, {81, 0}},
       "0 0\n",
       {"1\ttx1\t1\tsteady\t-\t", "steady state at"}},
  };
  for (const Case& c : cases) {
    TempDir job;
    writeJobFolder(job, c.params);
    if (c.ld) job.write("LD.txt", c.ld);
    const auto run = test_support::runProgram(job.path(), {"clock", "480"});
    ASSERT_EQ(run.exitStatus, 0) << c.name << ": " << run.stderrText;
    // The text after the check is evaluated only when the check fails, so the file is read only if
    // it exists.
    ASSERT_FALSE(job.exists("ReturnMsg.txt")) << c.name << ": " << *job.read("ReturnMsg.txt");
    // Taken after the simulation so that its result files are included: rhythm without --out must
    // report on standard output and leave the folder alone.
    const auto before = snapshot(job);
    const auto r = vantik({"rhythm", job.path().string()});
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
    for (const std::string& w : c.words) EXPECT_THAT(r.out, HasSubstr(w)) << c.name;
    EXPECT_EQ(snapshot(job), before) << c.name;
  }
  TempDir empty;
  const auto r = vantik({"rhythm", empty.path().string()});
  EXPECT_NE(r.status, 0);
  EXPECT_THAT(r.err, HasSubstr("Time.txt"));
  empty.write("Time.txt", "0\n1\n2\n");
  // "2x" begins with a valid number, so this checks that a field is read to its end and not
  // accepted as 2. The error counts lines and fields from 1.
  empty.write("Data.txt", "1\t\n2x\t\n3\t\n");
  const auto bad = vantik({"rhythm", empty.path().string()});
  EXPECT_NE(bad.status, 0);
  EXPECT_THAT(bad.err, HasSubstr("Data.txt, line 2, field 1: \"2x\" is not a finite number"));
}

/// The rows of a CSV text, each split into its fields (quotes honoured).
std::vector<std::vector<std::string>> csvRows(const std::string& text) {
  // Text is cut into lines before quotes are looked at, so a quoted field may hold commas but not
  // a line break.
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) rows.push_back(scan::splitCsvLine(line));
  return rows;
}

// Simulates one job in two ways and requires rhythm to give matching tables for both result
// folders. A second job, whose light schedule ends before the run does, then checks the warning.
TEST(Commands, RhythmReadsAVantikRunAndWritesItsTableAsCsv) {
  TempDir job, root;
  writeJobFolder(job);
  const auto run = root.path() / "run";
  const auto ran = vantik({"run", job.path().string(), "--tmax", "480", "--out", run.string()});
  ASSERT_EQ(ran.status, 0) << ran.err;
  // The same job through the file program, whose 6-decimal files give nearly the same rhythm.
  const auto files = test_support::runProgram(job.path(), {"clock", "480"});
  ASSERT_EQ(files.exitStatus, 0) << files.stderrText;

  // Filled in the order of the loop below: tables[0] comes from the vantik run and tables[1] from
  // the file program's job folder.
  std::vector<std::vector<std::vector<std::string>>> tables;
  for (const auto& dir : {run, job.path()}) {
    // Named after the source folder, so the second table does not overwrite the first.
    const auto out = root.path() / "tables" / dir.filename();
    const auto r = vantik({"rhythm", dir.string(), "--out", out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("\n1\ttx1\t"));
    EXPECT_THAT(r.err, Not(HasSubstr("warning")));
    std::ifstream f(out / "rhythm.csv");
    const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The "#" lines belong to the printed report; the CSV must hold only the header and the rows.
    EXPECT_EQ(text.find('#'), std::string::npos);
    tables.push_back(csvRows(text));
  }
  const auto& tidy = tables[0];
  const auto& fromFiles = tables[1];
  ASSERT_EQ(tidy.size(), 24u);
  ASSERT_EQ(fromFiles.size(), 24u);
  EXPECT_EQ(tidy[0], fromFiles[0]);
  const auto& h = tidy[0];
  // A name that is not in the header gives h.size(), one past the last field, which is what the
  // assertion below rules out for repeats_cycles.
  const auto col = [&](const char* name) {
    return static_cast<std::size_t>(std::find(h.begin(), h.end(), name) - h.begin());
  };
  ASSERT_LT(col("repeats_cycles"), h.size());
  for (std::size_t c = 1; c <= 23; ++c) {
    SCOPED_TRACE("column " + std::to_string(c));
    ASSERT_EQ(tidy[c].size(), h.size());
    ASSERT_EQ(fromFiles[c].size(), h.size());
    for (const char* same : {"column", "name", "kind", "entrained", "period_method"})
      EXPECT_EQ(tidy[c][col(same)], fromFiles[c][col(same)]) << same;
    EXPECT_EQ(tidy[c][col("code")], "NaN");  // run.csv names its columns, it lists no codes
    // A series with no rhythm (the constant transcripts) has NaN for its period in both.
    if (fromFiles[c][col("period_h")] == "NaN")
      EXPECT_EQ(tidy[c][col("period_h")], "NaN");
    else
      EXPECT_NEAR(std::stod(tidy[c][col("period_h")]), std::stod(fromFiles[c][col("period_h")]),
                  1e-3);
  }
  // The loop shows only that the two tables agree, which two equally wrong ones would also do.
  // These checks fix actual values: 24 h for column 1, no period for column 20, and a code that
  // only the file program's folder supplies.
  EXPECT_NEAR(std::stod(fromFiles[1][col("period_h")]), 24, 1e-3);
  EXPECT_EQ(fromFiles[20][col("period_h")], "NaN");
  EXPECT_EQ(fromFiles[14][col("name")], "activator");
  EXPECT_EQ(fromFiles[14][col("code")], "14");

  // A run past its LD.txt's last row: run.json says so, and so does rhythm.
  TempDir shortLd;
  writeJobFolder(shortLd);
  std::string ld;
  // Ten days of 12 h light and 12 h dark. The last pass, day 9, writes rows at 216 and 228 h, so a
  // run of 300 h goes 72 h beyond the schedule.
  for (int day = 0; day < 10; ++day)
    ld += std::to_string(24 * day) + " 1\n" + std::to_string(24 * day + 12) + " 0\n";
  shortLd.write("LD.txt", ld);
  const auto past = root.path() / "past";
  ASSERT_EQ(
      vantik({"run", shortLd.path().string(), "--tmax", "300", "--out", past.string()}).status, 0);
  const auto w = vantik({"rhythm", past.string()});
  ASSERT_EQ(w.status, 0) << w.err;
  EXPECT_THAT(w.err, HasSubstr("warning: The run lasts 300 h but LD.txt's last row is at 228 h"));
  EXPECT_THAT(w.out, HasSubstr("# warning (run.json): The run lasts 300 h"));
}

}  // namespace

/// A mutant job of tests/data/mutants copied into dir.
void writeMutant(const TempDir& dir, const std::string& name) {
  // The second argument drops the mutant's subfolder from the name, so the files lie at the top of
  // dir like those of an ordinary job.
  for (const char* f : {"Settings.txt", "States.txt", "LD.txt", "clock.ops", "Params.txt"})
    dir.copyData("mutants/" + name + "/" + f, f);
}

// Mutants of the clock: each gets its class, or a refusal naming what stands in the way within
// its budget; an orbit is written only where a forward run confirms it.
struct MutantCase {
  // The args start with the subcommand and leave out the job folder, which exists only once the
  // test makes it.
  const char* mutant;
  std::vector<std::string> args;
  const char* words;
};

void expectRefused(const MutantCase& c) {
  TempDir job;
  writeMutant(job, c.mutant);
  const auto before = snapshot(job);
  std::vector<std::string> args = c.args;
  // The folder goes right after the subcommand: {"orbit", "--free"} becomes orbit, folder, --free.
  // The list must therefore hold at least the subcommand.
  args.insert(args.begin() + 1, job.path().string());
  const auto r = vantik(args);
  // The last argument is part of the label because one mutant serves several cases: p6m50 appears
  // as "orbit", "--free" and "prc".
  const std::string name = std::string(c.mutant) + " " + c.args.back();
  EXPECT_NE(r.status, 0) << name;
  EXPECT_THAT(r.err, HasSubstr(c.words)) << name;
  EXPECT_EQ(snapshot(job), before) << name << ": something was written";
}

TEST(Commands, MutantsThatHaveNoEntrainedOrbitAreRefusedByClass) {
  // In the first message, 4 schedule cycles of 24 h make 96 h, and 6 clock cycles in them average
  // 16 h each. The transients 4 and 9 lie one below their minimums, 5 under a schedule and 10 with
  // --free.
  const MutantCase cases[] = {
      {"p13x0.5",
       {"orbit"},
       "Locked to the 24 h schedule, not entrained 1:1: the state at lights-on repeats every 4 "
       "cycles (96 h), with 6 clock cycles in them"},
      {"p13x0.6", {"orbit"}, "Not entrained by the 24 h schedule: over the last 20 cycles"},
      {"p13x0.68", {"orbit"}, "Not entrained by the 24 h schedule: over the last 20 cycles"},
      {"p13x0.705", {"orbit"}, "Not entrained by the 24 h schedule: over the last 20 cycles"},
      // Params line 6 at -50: the solution blows up; each analysis stops at its budget.
      {"p6m50", {"orbit"}, "The forward run over the transient ran past its budget"},
      {"p6m50", {"orbit", "--free"}, "The forward run over the transient ran past its budget"},
      {"p6m50", {"prc"}, "The forward run over the transient ran past its budget"},
      {"p1x0.8", {"orbit", "--light", "nan"}, "The constant light must be a finite number"},
      {"p1x0.8", {"prc", "--light", "inf"}, "The constant light must be a finite number"},
      {"p1x0.8", {"orbit", "--transient", "4"}, "at least 5 are needed"},
      {"p1x0.8", {"orbit", "--free", "--transient", "9"}, "at least 10 are needed"},
      {"p1x0.8",
       {"orbit", "--transient", "150"},
       "--transient 150 asks for more cycles than the light-dark schedule holds: it repeats 100 "
       "times, so at most 99"},
  };
  for (const MutantCase& c : cases) expectRefused(c);
}

TEST(Commands, MutantOrbitsAreWrittenOnlyOnceAForwardRunClosesThem) {
  // p13x0.5 is the mutant refused above as locked and not entrained 1:1; with --locked the same 96
  // h orbit is accepted and written.
  const MutantCase cases[] = {
      {"p1x0.8", {"orbit"}, "Orbit entrained 1:1 by the 24 h light-dark schedule"},
      {"p13x0.5",
       {"orbit", "--locked"},
       "Orbit locked to the 24 h light-dark schedule: it repeats every 96 h (4 schedule cycles, "
       "6 clock cycles)"},
  };
  for (const MutantCase& c : cases) {
    TempDir job;
    writeMutant(job, c.mutant);
    std::vector<std::string> args = c.args;
    args.insert(args.begin() + 1, job.path().string());
    // Added to the copy only, so c.args.back() in the label below is still the case's own last
    // argument.
    args.insert(args.end(), {"--samples", "240", "--relt", "1e-8", "--abst", "1e-10"});
    const auto r = vantik(args);
    const std::string name = std::string(c.mutant) + " " + c.args.back();
    ASSERT_EQ(r.status, 0) << name << ": " << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.words)) << name;
    EXPECT_THAT(r.out, HasSubstr("An independent run over one period from its start closes it"))
        << name;
    EXPECT_THAT(*job.read("orbit-summary.tsv"), HasSubstr("\nstable\t1\n")) << name;
    // Concentrations along a confirmed orbit never go negative.
    std::istringstream table(*job.read("orbit.tsv"));
    // The header is taken off first because its text would stop the numeric reading at once. The
    // loop then goes through the numbers of every column, the times included.
    std::string header;
    std::getline(table, header);
    double lowest = INFINITY;
    for (double v; table >> v;) lowest = std::min(lowest, v);
    EXPECT_GE(lowest, 0) << name;
  }
}
