// Light protocols in scan designs: each protocol column against a template whose LD.txt
// `vantik schedule` wrote for the same protocol (the same output row to the last bit), the
// refusals of bad protocol cells before any job runs, and rows that run past the end of their
// schedule.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "scan/design.h"
#include "scan/scan.h"
#include "scan/scan_fixture.h"

namespace {

namespace fs = std::filesystem;
using scan_fixture::column;
using scan_fixture::readCsv;
using test_support::TempDir;
using ::testing::HasSubstr;

// The order of the cells in each design line: designLine writes one cell for each name here, and
// the header is built from the same list.
const std::vector<std::string> kColumns = {
    "protocol",       "T",           "photoperiod",  "light",        "dark",         "lights_on",
    "skeleton_hours", "shift_h",     "shift_day",    "work_days",    "rest_days",    "pulse_start",
    "pulse_hours",    "pulse_light", "pulse2_start", "pulse2_hours", "pulse2_light", "tmax"};

// One protocol told twice, as design cells and as command-line arguments. The two must agree,
// since the test compares the schedules and results they lead to; tmax stands only in the cells
// and is passed on as --hours.
struct Protocol {
  std::map<std::string, std::string> cells;  // the design row's cells (tmax among them)
  std::vector<std::string> schedule;         // the same protocol to `vantik schedule`
};

// Each protocol column at least once; the durations differ, since a protocol is built for
// its row's.
const Protocol kProtocols[] = {
    {{{"T", "23"},
      {"photoperiod", "8"},
      {"light", "2"},
      {"dark", "0.1"},
      {"lights_on", "3"},
      {"tmax", "72"}},
     {"ld", "--T", "23", "--photoperiod", "8", "--light", "2", "--dark", "0.1", "--lights-on",
      "3"}},
    {{{"photoperiod", "16"}, {"tmax", "60"}}, {"ld", "--photoperiod", "16"}},
    {{{"protocol", "constant"}, {"light", "0"}, {"tmax", "72"}}, {"constant", "--light", "0"}},
    {{{"protocol", "constant"}, {"tmax", "50"}}, {"constant"}},
    {{{"skeleton_hours", "1.5"}, {"tmax", "72"}}, {"skeleton", "--pulse-hours", "1.5"}},
    {{{"shift_h", "-6"}, {"shift_day", "1"}, {"tmax", "72"}},
     {"jetlag", "--shift-h", "-6", "--shift-day", "1"}},
    {{{"protocol", "jetlag"}, {"T", "25"}, {"shift_h", "8"}, {"tmax", "72"}},
     {"jetlag", "--T", "25", "--shift-h", "8"}},
    {{{"shift_h", "12"}, {"work_days", "1"}, {"rest_days", "1"}, {"tmax", "96"}},
     {"shiftwork", "--shift-h", "12", "--work-days", "1", "--rest-days", "1"}},
    {{{"protocol", "shiftwork"}, {"shift_h", "8"}, {"shift_day", "1"}, {"tmax", "72"}},
     {"shiftwork", "--shift-h", "8", "--shift-day", "1"}},
    {{{"protocol", "ld"},
      {"pulse_start", "14.5"},
      {"pulse_hours", "1"},
      {"pulse_light", "3"},
      {"pulse2_start", "30"},
      {"pulse2_hours", "2"},
      {"pulse2_light", "5"},
      {"tmax", "72"}},
     {"ld", "--pulse", "14.5,1,3", "--pulse", "30,2,5"}},
    {{{"light", "0.5"},
      {"pulse2_start", "70"},
      {"pulse2_hours", "4"},
      {"pulse2_light", "1"},
      {"tmax", "72"}},
     {"ld", "--light", "0.5", "--pulse", "70,4,1"}},
};

// Columns without a cell are left empty, so each line has all 18 fields: tmax alone gives 17
// commas and then its value. A cell whose name is not in kColumns is dropped without a word, so a
// new column must be added there too.
std::string designLine(const std::map<std::string, std::string>& cells) {
  std::string line;
  for (std::size_t k = 0; k < kColumns.size(); ++k) {
    const auto it = cells.find(kColumns[k]);
    line += (k ? "," : "") + (it == cells.end() ? std::string() : it->second);
  }
  return line;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += x + " ";
  return s;
}

// Sets no duration: it comes from the design's tmax column, or the caller fills in o.tmax.
scan::ScanOptions optionsFor(const fs::path& design, const fs::path& tmpl, const fs::path& out) {
  scan::ScanOptions o;
  o.design = design;
  o.templateDir = tmpl;
  o.out = out;
  o.jobs = 4;
  o.measures = "max,tpeak";
  o.progress = false;
  return o;
}

// The output fields that come of the run: from status to the last measure.
std::vector<std::string> outcome(const std::vector<std::string>& header,
                                 const std::vector<std::string>& row) {
  // Leaves out what comes before status, such as the row number and the design's own columns, so
  // that rows of scans with different designs can be compared field by field.
  return {row.begin() + static_cast<std::ptrdiff_t>(column(header, "status")), row.end()};
}

TEST(ProtocolDesign, EachProtocolGivesTheRowOfItsScheduleWrittenByTheProgram) {
  TempDir dir;
  const fs::path tmpl = dir.path() / "template";
  fs::create_directory(tmpl);
  scan_fixture::writeTemplate(tmpl);

  // Row 1 keeps the template's LD.txt; the others each build a protocol.
  std::string design;
  for (std::size_t k = 0; k < kColumns.size(); ++k) design += (k ? "," : "") + kColumns[k];
  // This row sets the duration and nothing else; its outcome is the one that each protocol must
  // differ from.
  design += "\n" + designLine({{"tmax", "72"}}) + "\n";
  for (const Protocol& p : kProtocols) design += designLine(p.cells) + "\n";
  std::ofstream(dir.path() / "design.csv") << design;
  const scan::ScanSummary sum =
      scan::runScan(optionsFor(dir.path() / "design.csv", tmpl, dir.path() / "protocols.csv"));
  // The one more is the template's own row.
  EXPECT_EQ(sum.ok, std::size(kProtocols) + 1);
  // No row runs past its schedule: a built one reaches to the end of its row's tmax.
  EXPECT_EQ(sum.pastSchedule, 0u);
  const auto rows = readCsv(dir.path() / "protocols.csv");
  // The header is rows[0] and the template's row is rows[1], so protocol i is found at rows[i +
  // 2].
  ASSERT_EQ(rows.size(), std::size(kProtocols) + 2);
  const auto& h = rows[0];

  for (std::size_t i = 0; i < std::size(kProtocols); ++i) {
    const Protocol& p = kProtocols[i];
    SCOPED_TRACE(joined(p.schedule));
    const fs::path job = dir.path() / ("job" + std::to_string(i));
    fs::create_directory(job);
    scan_fixture::writeTemplate(job);
    std::vector<std::string> args = {"schedule"};
    args.insert(args.end(), p.schedule.begin(), p.schedule.end());
    // at() throws if a protocol has no tmax, so an entry without a duration cannot slip through.
    args.insert(args.end(), {"--hours", p.cells.at("tmax")});
    const auto written = scan_fixture::runVantik(args);
    ASSERT_EQ(written.status, 0) << written.err;
    // The temporary stream closes at the end of the statement, so LD.txt is complete before the
    // job folder is read below.
    std::ofstream(job / "LD.txt") << written.out;

    // The job's schedule is the program's to the bit, and its run gives the same row.
    driver::Job base = driver::jobFromFolder(tmpl, "", 72);
    scan::DesignReader reader(dir.path() / "design.csv");
    scan::DesignRow row;
    // The reader only goes forward, so i + 2 reads are needed to pass the template's row and the
    // earlier protocols. For i = 0 it reads twice and stops on the first protocol.
    for (std::size_t k = 0; k <= i + 1; ++k) ASSERT_TRUE(reader.next(row));
    const driver::Job built = scan::applyRow(base, reader.columns(), row, "design.csv");
    const driver::Job expected = driver::jobFromFolder(job, "", 72);
    EXPECT_EQ(built.ldValues, 1);
    // Equal row counts are asserted first, so that the loop cannot index past the end of the
    // shorter schedule.
    ASSERT_EQ(built.ld.rows(), expected.ld.rows());
    for (std::size_t r = 0; r < built.ld.rows(); ++r) {
      // Times and lights are compared without a tolerance, since the two ways of building a
      // schedule must agree to the last bit.
      ASSERT_EQ(built.ld.at(r, 0), expected.ld.at(r, 0)) << "LD row " << r + 1;
      ASSERT_EQ(built.ld.at(r, 1), expected.ld.at(r, 1)) << "LD row " << r + 1;
    }

    // A design with tmax alone leaves the light to the job folder's LD.txt, which is the schedule
    // the program wrote. The file is written anew for each protocol.
    std::ofstream(job.parent_path() / "plain.csv") << "tmax\n" << p.cells.at("tmax") << "\n";
    // Each round starts without the output of the round before, so the row read below can only
    // come from this run.
    fs::remove(dir.path() / "plain-out.csv");
    scan::runScan(optionsFor(job.parent_path() / "plain.csv", job, dir.path() / "plain-out.csv"));
    const auto plain = readCsv(dir.path() / "plain-out.csv");
    ASSERT_EQ(plain.size(), 2u);
    // The fields are compared as text, so the status, the message and each printed number must be
    // the same.
    EXPECT_EQ(outcome(h, rows[i + 2]), outcome(plain[0], plain[1]));
    // Guards against a match that means nothing: if both ways had ignored the protocol, they would
    // agree with each other and with the template's row. Where tmax is 72, as in row 1, a
    // difference can only come from the schedule.
    EXPECT_NE(outcome(h, rows[i + 2]), outcome(h, rows[1])) << "the protocol changed nothing";
  }

  // A template without LD.txt gets each protocol all the same.
  fs::remove(tmpl / "LD.txt");
  // Keeps the header and drops the template's row, which names no protocol: the text goes on after
  // the second line end.
  std::ofstream(dir.path() / "design.csv")
      << design.substr(0, design.find('\n') + 1)
      << design.substr(design.find('\n', design.find('\n') + 1) + 1);
  scan::runScan(optionsFor(dir.path() / "design.csv", tmpl, dir.path() / "no-ld.csv"));
  const auto noLd = readCsv(dir.path() / "no-ld.csv");
  // With that row gone, protocol i moves up by one, so noLd[i + 1] is compared with rows[i + 2] of
  // the first scan.
  ASSERT_EQ(noLd.size(), std::size(kProtocols) + 1);
  for (std::size_t i = 0; i < std::size(kProtocols); ++i) {
    EXPECT_EQ(outcome(h, noLd[i + 1]), outcome(h, rows[i + 2])) << joined(kProtocols[i].schedule);
  }
}

TEST(ProtocolDesign, PulsesWithoutAProtocolAreCutIntoTheTemplatesSchedule) {
  TempDir dir;
  scan_fixture::writeTemplate(dir.path());
  const driver::Job base = driver::jobFromFolder(dir.path(), "", 72);
  // The columns of the second pulse come first on purpose: 30, 2 and 5 belong to it, and 14.5, 1
  // and 3 to the first.
  std::ofstream(dir.path() / "d.csv") << "pulse2_start,pulse2_hours,pulse2_light,pulse_start,"
                                         "pulse_hours,pulse_light\n30,2,5,14.5,1,3\n";
  scan::DesignReader reader(dir.path() / "d.csv");
  scan::DesignRow row;
  ASSERT_TRUE(reader.next(row));
  const driver::Job job = scan::applyRow(base, reader.columns(), row, "d.csv");
  // In the order of their numbers, whatever the columns' order.
  const context::Table expected =
      scan::pulsedSchedule(scan::pulsedSchedule(base.ld, 14.5, 1, 3), 30, 2, 5);
  ASSERT_EQ(job.ld.rows(), expected.rows());
  for (std::size_t r = 0; r < expected.rows(); ++r) {
    EXPECT_EQ(job.ld.at(r, 0), expected.at(r, 0));
    EXPECT_EQ(job.ld.at(r, 1), expected.at(r, 1));
  }
  // Each pulse adds a row at its start and one at its end, here at 14.5, 15.5, 30 and 32 h.
  EXPECT_EQ(job.ld.rows(), base.ld.rows() + 4);
}

TEST(ProtocolDesign, BadProtocolCellsAreRefusedBeforeAnyJobRuns) {
  struct Case {
    std::string design;
    std::string message;
    // Takes LD.txt out of the template. A design with pulse columns alone is then refused at its
    // header, while one that also has a T column is refused only at a row that leaves T empty.
    bool withoutLd = false;
    // Used only when the design has no tmax column. The case with a period of 0.001 h sets 1e4 h,
    // which makes ten million cycles, too many for a schedule.
    double tmax = 48;
  } cases[] = {
      {"T,photoperiod\n24,12\n24,30\n",
       "row 2 (line 3), column photoperiod: the photoperiod (30 h) is longer than the period "
       "(24 h)"},
      {"T\n0\n", "column T: the period of the cycle is more than 0 hours"},
      {"T\nabc\n", "column T: \"abc\" is not a finite number"},
      {"protocol,shift_h\nld,3\n", "column shift_h: the ld protocol takes no shift_h"},
      {"protocol,T\nconstant,24\n", "column T: the constant protocol takes no T"},
      {"protocol,work_days\njetlag,3\n", "column work_days: the jetlag protocol takes no"},
      {"protocol,skeleton_hours\nshiftwork,1\n", "column skeleton_hours: the shiftwork protocol"},
      {"protocol\nLL\n", "column protocol: \"LL\" names no light protocol: use ld, constant"},
      {"work_days\n2.5\n", "column work_days: \"2.5\" is not a whole number from 1 to"},
      {"rest_days\n-1\n", "column rest_days: \"-1\" is not a whole number from 0 to"},
      {"shift_day\n-1\n", "column shift_day: the day is 0 or later"},
      {"photoperiod,skeleton_hours\n12,7\n",
       "column skeleton_hours: a skeleton's two pulses of 7 h do not fit in the photoperiod"},
      {"pulse2_start,pulse2_hours\n1,1\n",
       "header (line 1): a light pulse needs the three columns pulse2_start, pulse2_hours and "
       "pulse2_light"},
      {"pulse1_start\n1\n", "column 1 \"pulse1_start\": no such column"},
      {"T,pulse_start,pulse_hours,pulse_light\n24,-1,1,1\n",
       "column pulse_start: a pulse laid over a protocol starts at 0 h or later"},
      {"T,pulse2_start,pulse2_hours,pulse2_light\n24,1,,1\n",
       "column pulse2_light: a pulse needs pulse2_start, pulse2_hours and pulse2_light all set"},
      {"T,tmax\n24,0\n", "column T: the protocol is built for the row's duration, and tmax 0"},
      {"T,photoperiod\n0.001,0\n", "column T: Light protocol: the schedule would hold more than",
       false, 1e4},
      {"pulse_start,pulse_hours,pulse_light\n1,1,1\n",
       "column 1 \"pulse_start\": a light pulse needs the template's LD.txt schedule", true},
      {"T,pulse_start,pulse_hours,pulse_light\n24,1,1,1\n,1,1,1\n",
       "row 2 (line 3), column pulse_light: a pulse needs a light-dark schedule: the template "
       "has no LD.txt and the row names no protocol",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.design);
    // A new folder for each case, so an output file found at the end can only be this case's own.
    TempDir dir;
    const fs::path tmpl = dir.path() / "template";
    fs::create_directory(tmpl);
    scan_fixture::writeTemplate(tmpl);
    if (c.withoutLd) fs::remove(tmpl / "LD.txt");
    std::ofstream(dir.path() / "design.csv") << c.design;
    scan::ScanOptions o = optionsFor(dir.path() / "design.csv", tmpl, dir.path() / "out.csv");
    // A design that has a tmax column keeps its own value, as the case with tmax 0 needs.
    if (c.design.find("tmax") == std::string::npos) o.tmax = c.tmax;
    try {
      scan::runScan(o);
      // The messages are checked only in the catch, so without this line a scan that went through
      // would pass.
      ADD_FAILURE() << "not refused";
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
      // Each refusal names the design file too, not only the row and column.
      EXPECT_THAT(e.what(), HasSubstr(o.design.string()));
    }
    // The refusal comes before the output file is created, so nothing is left behind.
    EXPECT_FALSE(fs::exists(o.out));
  }
}

// A scan's output with its rows numbered from 1.
std::string renumbered(const std::string& text) {
  std::string out;
  std::size_t pos = 0, line = 0;
  while (pos < text.size()) {
    // The + 1 takes the line end along with its line, so the text must end in one.
    const std::size_t end = text.find('\n', pos) + 1;
    std::string l = text.substr(pos, end - pos);
    if (line > 0) l = std::to_string(line) + l.substr(l.find(','));
    out += l;
    pos = end;
    ++line;
  }
  return out;
}

TEST(ProtocolDesign, ARowPastItsSchedulesEndSaysSoAndTheScanWarnsOnce) {
  TempDir dir;
  const fs::path tmpl = dir.path() / "template";
  fs::create_directory(tmpl);
  scan_fixture::writeTemplate(tmpl);
  // The light is 1 from the last row on, at 24 h, which gives the times and the light in the
  // messages below.
  std::ofstream(tmpl / "LD.txt") << "0 1\n12 0\n24 1\n";
  // Row 1 ends on the last row, 2 runs past it, 3 fails (its own message stays), 4 builds its
  // schedule to its end, 5 runs past a pulse that moved the end.
  std::ofstream(dir.path() / "design.csv")
      << "tmax,relt,T,pulse_start,pulse_hours,pulse_light\n24,,,,,\n30,,,,,\n30,-1,,,,\n30,,24,,,"
         "\n30,,,25,2,0\n";
  scan::ScanOptions o = optionsFor(dir.path() / "design.csv", tmpl, dir.path() / "out.csv");
  // The five rows are numbered 11 to 15, so the first that runs past its schedule, the second of
  // the design, is row 12 in the warning.
  o.firstRow = 11;
  const scan::ScanSummary sum = scan::runScan(o);
  // All but the third row, whose relt of -1 makes it fail.
  EXPECT_EQ(sum.ok, 4u);
  // Rows 2, 3 and 5 of the design: the failed row counts as well, though its message does not
  // speak of the schedule.
  EXPECT_EQ(sum.pastSchedule, 3u);
  const auto rows = readCsv(o.out);
  ASSERT_EQ(rows.size(), 6u);
  const std::size_t status = column(rows[0], "status"), message = column(rows[0], "message");
  const std::string note =
      "The run lasts 30 h but LD.txt's last row is at 24 h: from there on the light stays at 1 "
      "for 6 h.";
  // A run that ends exactly on the last row, at 24 h, is not past it.
  EXPECT_EQ(rows[1][message], "");
  EXPECT_EQ(rows[2][status], "ok");
  EXPECT_EQ(rows[2][message], note);
  EXPECT_EQ(rows[3][status], "failed");
  EXPECT_THAT(rows[3][message], HasSubstr("RelTol must be a positive number"));
  // T is set, so the schedule is built for the row's 30 h and not taken from LD.txt.
  EXPECT_EQ(rows[4][message], "");
  EXPECT_EQ(rows[5][status], "ok");
  // The pulse from 25 h to 27 h adds a last row at 27 h that brings the light back to 1, which
  // leaves 30 - 27 = 3 h beyond it.
  EXPECT_EQ(rows[5][message],
            "The run lasts 30 h but LD.txt's last row is at 27 h: from there on the light stays at "
            "1 for 3 h.");
  // The warning quotes the first such row's message with a small first letter and without its full
  // stop, to fit inside the brackets.
  EXPECT_EQ(sum.warning,
            "3 of 5 rows run past the last row of their light-dark schedule, whose light then "
            "stays as it is (the first, row 12: the run lasts 30 h but LD.txt's last row is at 24 "
            "h: from there on the light stays at 1 for 6 h); the message of such a row says so.");

  // The program says it once on standard error, however many rows run past.
  const auto r = scan_fixture::runVantik({"scan", o.design.string(), "--job", tmpl.string(),
                                          "--out", (dir.path() / "cli.csv").string(), "--quiet",
                                          "--measure", "max,tpeak"});
  // A warning leaves the exit status at 0.
  EXPECT_EQ(r.status, 0) << r.err;
  // The comparison covers all of standard error, so the warning stands there once and alone, even
  // with --quiet. The program numbers rows from 1 here, so the first such row is 2 and not 12.
  EXPECT_EQ(r.err, "vantik: warning: " +
                       scan::pastScheduleWarning(3, 5, 2,
                                                 "The run lasts 30 h but LD.txt's last row is at "
                                                 "24 h: from there on the light stays at 1 for 6 "
                                                 "h.") +
                       "\n");
  // The same rows, numbered from 1.
  EXPECT_EQ(scan_fixture::readFile(dir.path() / "cli.csv"),
            renumbered(scan_fixture::readFile(o.out)));
}

}  // namespace
