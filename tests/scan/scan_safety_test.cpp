// Local scans under attack: a second writer of one output, --jobs from 1 to 10^5, options no scan
// can stand behind, resumes onto rows of another scan, designs from FIFOs and pipes, and links
// planted where the scan writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "scan/output_file.h"
#include "scan/scan.h"
#include "scan/scan_fixture.h"

namespace {

namespace fs = std::filesystem;
using scan_fixture::readFile;
using test_support::TempDir;
using ::testing::HasSubstr;

// One temporary folder holding everything a scan reads and writes. The member order matters: dir
// is declared first because the initialisers of the three paths below use it, and so it also
// outlives them.
struct Scan {
  TempDir dir;
  fs::path tmpl = dir.path() / "template";
  fs::path design = dir.path() / "design.csv";
  fs::path out = dir.path() / "results.csv";

  Scan() {
    fs::create_directory(tmpl);
    scan_fixture::writeTemplate(tmpl);
  }
  // The stream is a temporary that closes at the end of the statement, so the text is in the file
  // before a scan can read it. An earlier design is replaced.
  void writeDesign(const std::string& text) const { std::ofstream(design) << text; }
  // n rows of tmax 12 with P1 varied.
  void writeRows(int n) const {
    std::string d = "P1\n";
    // std::to_string prints six decimals, so the step of 0.0001 keeps the rows distinct: 0.900000,
    // 0.900100 and so on.
    for (int i = 0; i < n; ++i) d += std::to_string(0.9 + 0.0001 * i) + "\n";
    writeDesign(d);
  }
  scan::ScanOptions options() const {
    scan::ScanOptions o;
    o.design = design;
    o.templateDir = tmpl;
    o.out = out;
    o.tmax = 12;
    o.jobs = 4;
    o.progress = false;
    return o;
  }
  // The arguments without the program's path, which runVantik puts in front. Tests append further
  // options at the end.
  std::vector<std::string> args(const fs::path& designArg, const std::string& tmax = "12") const {
    return {"scan",  designArg.string(), "--job",  tmpl.string(),
            "--out", out.string(),       "--tmax", tmax};
  }
  // The output a single scan of these inputs writes, made beside the real one.
  std::string reference() const {
    // Only the output path differs from options(), so a byte comparison with the real output is
    // fair. The design and template must already be in their final state when this is called.
    scan::ScanOptions o = options();
    o.out = dir.path() / "reference.csv";
    scan::runScan(o);
    return readFile(o.out);
  }
};

// Turns a refusal into its text so that a test can match it. The marker returned when nothing is
// thrown matches none of the expected messages, and the link test compares with it to prove that a
// scan went on.
std::string refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(not refused)";
}

TEST(ScanSafety, ASecondWriterOfAnOutputRefusesAtOnce) {
  Scan s;
  s.writeRows(800);
  const std::string whole = s.reference();
  {
    // A writer holds the output: the program and the library both refuse without waiting.
    const scan::LockedOutput held(s.out);
    const auto r = scan_fixture::runVantik(s.args(s.design));
    EXPECT_NE(r.status, 0);
    EXPECT_THAT(r.err, HasSubstr("Another scan is writing " + s.out.string()));
    EXPECT_THAT(refusal([&] { scan::runScan(s.options()); }), HasSubstr("Another scan is writing"));
    // The file exists because the holder made it, and it is still empty: neither refused scan
    // wrote even a header. If the file were missing, file_size would throw.
    EXPECT_EQ(fs::file_size(s.out), 0u);
  }
  // The holder's lock ended with the block above. Removing its empty file lets the race below
  // start with no output at all.
  fs::remove(s.out);

  // Two programs racing to one output: one refuses (or, started after the other ended, finds
  // every row there), and the file is the one a single scan writes.
  std::vector<std::string> args = s.args(s.design);
  args.insert(args.end(), {"--jobs", "2"});
  scan::ProcessOutput first;
  // The thread fills `first`, which must not be read before the join.
  std::thread other([&] { first = scan_fixture::runVantik(args); });
  const scan::ProcessOutput second = scan_fixture::runVantik(args);
  other.join();
  // Timing decides which program loses, so either may refuse, but not both, as then nobody would
  // have written the rows.
  const bool firstRefused = first.status != 0, secondRefused = second.status != 0;
  EXPECT_FALSE(firstRefused && secondRefused) << first.err << second.err;
  if (firstRefused || secondRefused) {
    EXPECT_THAT((firstRefused ? first : second).err, HasSubstr("Another scan is writing"));
  } else {
    // Here both succeeded one after the other, and the later one found all 800 rows. Which one
    // that was is unknown, so the two error texts are searched together.
    EXPECT_THAT(first.err + second.err, HasSubstr("800 there before"));
  }
  EXPECT_EQ(readFile(s.out), whole);
}

TEST(ScanSafety, TheJobsOptionDoesNotChangeTheRows) {
  Scan s;
  // A single row means a single job, so with 8 or 32 workers there are more workers than work.
  s.writeDesign("P1,tmax\n1.05,2000\n");
  std::string first;
  for (const char* jobs : {"1", "8", "32"}) {
    // Without this the next pass would resume onto the finished file and compare the previous rows
    // with themselves.
    fs::remove(s.out);
    std::vector<std::string> args = s.args(s.design);
    args.insert(args.end(), {"--jobs", jobs, "-q"});
    const auto r = scan_fixture::runVantik(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string rows = readFile(s.out);
    EXPECT_THAT(rows, HasSubstr(",ok,")) << "--jobs " << jobs;
    // The first pass, with one worker, sets the text that the passes with 8 and 32 workers must
    // match byte for byte.
    if (first.empty()) first = rows;
    EXPECT_EQ(rows, first) << "--jobs " << jobs;
  }
}

TEST(ScanSafety, OptionsNoScanCanStandBehindAreRefusedUpFront) {
  // The limits are probed from both sides: 1e400 is beyond the largest double, about 1.8e308, and
  // 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit number, so it fits the type and
  // must be refused by range.
  struct Case {
    std::string tmax;
    std::vector<std::string> extra;
    std::string message;
  } cases[] = {
      {"nan", {}, "--tmax nan: the duration is not a finite number of hours"},
      {"inf", {}, "--tmax inf: the duration is not a finite number of hours"},
      {"-inf", {}, "--tmax -inf: the duration is not a finite number of hours"},
      {"1e400", {}, "the duration is not a finite number of hours"},
      {"12", {"--jobs", "100000"}, "--jobs 100000: more worker threads than this machine can give"},
      {"12", {"--first-row", "0"}, "--first-row \"0\" is not a whole number from 1 to 10^15"},
      {"12", {"--first-row", "18446744073709551615"}, "is not a whole number from 1 to 10^15"},
  };
  Scan s;
  s.writeRows(2);
  for (const auto& c : cases) {
    std::vector<std::string> args = s.args(s.design, c.tmax);
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    // The last argument is the duration when a case adds no options, otherwise the value of the
    // added option.
    SCOPED_TRACE(args.back());
    const auto r = scan_fixture::runVantik(args);
    EXPECT_NE(r.status, 0);
    EXPECT_THAT(r.err, HasSubstr(c.message));
    // The GNU C++ runtime prints this word when an exception is not caught, so its absence shows
    // that the refusal came as an ordinary error message.
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("terminate")));
    EXPECT_FALSE(fs::exists(s.out));
  }
  scan::ScanOptions o = s.options();
  // A caller of the library passes no option parser, so runScan has to reject the NaN itself.
  o.tmax = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THAT(refusal([&] { scan::runScan(o); }), HasSubstr("not a finite number of hours"));
  EXPECT_FALSE(fs::exists(s.out));
}

TEST(ScanSafety, AResumeRefusesRowsOfAnotherScan) {
  // `change` runs between the interrupted scan and its resume. It may alter the files on disk or
  // the options, and `message` is the part of the refusal that tells this case from the others.
  struct Case {
    const char* what;
    std::function<void(Scan&, scan::ScanOptions&)> change;
    std::string message;
  } cases[] = {
      {"a changed design with the same header",
       [](Scan& s, scan::ScanOptions&) { s.writeDesign("P1,P7\n1.0,0.5\n1.1,0.6\n1.2,0.5\n"); },
       "the design's rows differ from those the output was made from"},
      {"a changed template",
       [](Scan& s, scan::ScanOptions&) {
         // The text is read in full before the file is reopened, because opening with trunc
         // empties it. Replacing everything up to the first line end changes P1 alone.
         std::string p = readFile(s.tmpl / "Params.txt");
         p.replace(0, p.find('\n'), "1.2");
         std::ofstream(s.tmpl / "Params.txt", std::ios::trunc) << p;
       },
       "the template's inputs differ from those the output was made from"},
      {"another duration", [](Scan&, scan::ScanOptions& o) { o.tmax = 24; },
       "--tmax was 12, now 24"},
      {"the record removed",
       [](Scan& s, scan::ScanOptions&) { fs::remove(scan::recordPath(s.out)); },
       "holds 1 rows but no record of the scan that made them"},
      {"row 12 where row 1 belongs",
       [](Scan& s, scan::ScanOptions&) {
         const std::string text = readFile(s.out);
         std::ofstream(s.out, std::ios::trunc)
             << text.substr(0, text.find('\n') + 1) << "12" << text.substr(text.find('\n') + 2);
       },
       "line 2: expected row 1 of this scan"},
      {"a file of someone else's without a line end",
       [](Scan& s, scan::ScanOptions&) {
         // With the record gone as well, the refusal has to come from the file's own first line.
         fs::remove(scan::recordPath(s.out));
         std::ofstream(s.out, std::ios::trunc) << "notes of mine, no line end";
       },
       "holds another scan's rows (its header differs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own folder, so a change made for one cannot reach the next.
    Scan s;
    s.writeDesign("P1,P7\n1.0,0.5\n1.1,0.5\n1.2,0.5\n");
    scan::ScanOptions o = s.options();
    scan::runScan(o);
    const std::string whole = readFile(s.out);
    // Cut inside row 2, as an interruption leaves it.
    std::size_t cut = whole.find('\n', whole.find('\n') + 1) + 1;
    // `cut` is the first byte of row 2, after the line ends of the header and of row 1. Ten more
    // bytes leave row 2 begun but without its line end.
    std::ofstream(s.out, std::ios::trunc) << whole.substr(0, cut + 10);
    c.change(s, o);
    // Taken after the change and before the resume, so the comparison below also catches a resume
    // that drops the half row first and refuses afterwards.
    const std::string before = readFile(s.out);
    const std::string why = refusal([&] { scan::runScan(o); });
    EXPECT_THAT(why, HasSubstr(c.message));
    EXPECT_THAT(why, HasSubstr(s.out.string()));
    EXPECT_EQ(readFile(s.out), before) << "the refused resume changed the output";
  }
  // Unchanged, the same scan resumes onto its own rows.
  Scan s;
  s.writeDesign("P1,P7\n1.0,0.5\n1.1,0.5\n1.2,0.5\n");
  scan::runScan(s.options());
  const std::string whole = readFile(s.out);
  // The search starts at size - 2 to step over the final line end and so finds the one that closes
  // row 2. Adding 5 keeps that line end and four bytes of row 3.
  std::ofstream(s.out, std::ios::trunc) << whole.substr(0, whole.rfind('\n', whole.size() - 2) + 5);
  const scan::ScanSummary sum = scan::runScan(s.options());
  // Rows 1 and 2 are complete and are kept. Row 3 was cut, so it is not counted as skipped and is
  // run again.
  EXPECT_EQ(sum.skipped, 2u);
  EXPECT_EQ(readFile(s.out), whole);
}

TEST(ScanSafety, ADesignIsReadOnceFromAFifoOrAPipe) {
  Scan s;
  s.writeRows(3);
  const std::string text = readFile(s.design), whole = s.reference();

  const fs::path fifo = s.dir.path() / "design.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for writing waits for a reader, so this must run beside the scan. The pause
  // lets the scan normally reach the FIFO first. The text is sent once, so a scan that read its
  // design a second time would not get it again.
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ofstream(fifo) << text;
  });
  scan::ScanOptions o = s.options();
  o.design = fifo;
  const scan::ScanSummary sum = scan::runScan(o);
  writer.join();
  EXPECT_EQ(sum.ok, 3u);
  EXPECT_EQ(readFile(s.out), whole);

  fs::remove(s.out);
  // The record goes with the output, so the piped scan below starts from nothing, as the FIFO scan
  // did.
  fs::remove(scan::recordPath(s.out));
  std::string command = VANTIK_USER_BINARY;
  // The command passes through a shell, so each argument is quoted to survive as one word.
  for (const auto& a : s.args("/dev/stdin")) command.append(" ").append(scan::shellQuote(a));
  // The status of a shell pipeline is that of its last command, here the vantik program and not
  // cat.
  const auto piped = scan::runProcess(
      {"/bin/sh", "-c", "cat " + scan::shellQuote(s.design.string()) + " | " + command});
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(readFile(s.out), whole);

  // A FIFO nobody writes: the wait ends with the cancel flag, saying so, and leaves nothing.
  fs::remove(s.out);
  // Atomic because the stopper thread sets it while the scan reads it. It has to live until the
  // scan has returned.
  std::atomic<bool> cancel{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel = true;
  });
  // The options still name the FIFO as the design, and this time no thread writes to it, so the
  // flag alone can end the wait.
  o.cancel = &cancel;
  EXPECT_THAT(refusal([&] { scan::runScan(o); }),
              HasSubstr("The design " + fifo.string() + " was not read: interrupted"));
  stopper.join();
  EXPECT_FALSE(fs::exists(s.out));
}

TEST(ScanSafety, RowsAppendedToTheDesignDuringAScanAreNotRun) {
  Scan s;
  s.writeRows(200);
  scan::ScanOptions o = s.options();
  o.jobs = 2;
  scan::ScanSummary sum;
  // Set after a failed scan too, since the loop below would otherwise wait for ever for an output
  // that never comes.
  std::atomic<bool> ended{false};
  std::thread scanner([&] {
    // An exception that leaves a thread's function ends the whole test program, so it is turned
    // into a failure here.
    try {
      sum = scan::runScan(o);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    ended = true;
  });
  // The header is written once the design has been read and checked.
  std::error_code ec;
  while (!ended && (fs::file_size(s.out, ec) == 0 || ec)) std::this_thread::yield();
  // By now the output has bytes in it, so the design has been taken in. If the scan returned to
  // the file, it would find 202 rows.
  std::ofstream(s.design, std::ios::app) << "1.5\n1.6\n";
  scanner.join();
  EXPECT_EQ(sum.rows, 200u);
  EXPECT_EQ(sum.written, 200u);
  // The header and the 200 rows of the design as it was at the start.
  EXPECT_EQ(scan_fixture::readCsv(s.out).size(), 201u);
}

TEST(ScanSafety, ACellOfBlanksKeepsTheTemplatesValue) {
  Scan s;
  // P1 is space, tab, space in the first row and empty in the second. With the same P7, both rows
  // must describe the same job.
  s.writeDesign("P1,P7\n \t ,0.6\n,0.6\n");
  scan::runScan(s.options());
  const auto rows = scan_fixture::readCsv(s.out);
  ASSERT_EQ(rows.size(), 3u);
  const std::size_t status = scan_fixture::column(rows[0], "status");
  EXPECT_EQ(rows[1][status], "ok");
  // Compared from the status on, because the row numbers and the design cells before it differ by
  // intent.
  EXPECT_EQ(std::vector<std::string>(rows[1].begin() + static_cast<long>(status), rows[1].end()),
            std::vector<std::string>(rows[2].begin() + static_cast<long>(status), rows[2].end()));
}

TEST(ScanSafety, NoLinkIsFollowedAndNoForeignFileReused) {
  // `plant` prepares the folder or the options before the scan, and `check` looks at the disk
  // afterwards, whether the scan refused or went on.
  struct Case {
    const char* what;
    std::function<void(Scan&, scan::ScanOptions&)> plant;
    std::string refusal;  // empty when the scan goes on
    std::function<void(Scan&)> check;
  };
  const auto victim = [](const Scan& s) { return s.dir.path() / "victim.txt"; };
  const auto kept = [](const Scan& s) { return s.dir.path() / "kept"; };
  const auto untouched = [&](Scan& s) { EXPECT_EQ(readFile(victim(s)), "mine"); };
  // The cases hold lambdas that capture the three helpers above by reference, so those must stay
  // in scope as long as this table is used.
  const Case cases[] = {
      {"a dangling link at the output",
       [&](Scan& s, scan::ScanOptions&) { fs::create_symlink(s.dir.path() / "made.csv", s.out); },
       "is a symbolic link", [](Scan& s) { EXPECT_FALSE(fs::exists(s.dir.path() / "made.csv")); }},
      {"a link at the output to another file",
       [&](Scan& s, scan::ScanOptions&) { fs::create_symlink(victim(s), s.out); },
       "is a symbolic link", untouched},
      {"a link at the record",
       [&](Scan& s, scan::ScanOptions&) { fs::create_symlink(victim(s), scan::recordPath(s.out)); },
       "",
       [&](Scan& s) {
         untouched(s);
         // The link must be gone from the record's place while the file it pointed to still reads
         // "mine".
         EXPECT_FALSE(fs::is_symlink(scan::recordPath(s.out)));
       }},
      {"a row folder linked outside",
       [&](Scan& s, scan::ScanOptions& o) {
         o.keepResults = kept(s);
         fs::create_directories(kept(s));
         fs::create_directory(s.dir.path() / "outside");
         fs::create_directory_symlink(s.dir.path() / "outside", kept(s) / "1");
       },
       "",
       [&](Scan& s) {
         EXPECT_TRUE(fs::is_empty(s.dir.path() / "outside"));
         // Checked separately because the next test looks through links: a Time.txt in a linked
         // folder would pass it too.
         EXPECT_FALSE(fs::is_symlink(kept(s) / "1"));
         EXPECT_TRUE(fs::is_regular_file(kept(s) / "1" / "Time.txt"));
       }},
      {"a result file linked to another file",
       [&](Scan& s, scan::ScanOptions& o) {
         o.keepResults = kept(s);
         fs::create_directories(kept(s) / "1");
         fs::create_symlink(victim(s), kept(s) / "1" / "Time.txt");
       },
       "",
       [&](Scan& s) {
         untouched(s);
         EXPECT_FALSE(fs::is_symlink(kept(s) / "1" / "Time.txt"));
       }},
      {"stale files of a killed run in a row folder",
       [&](Scan& s, scan::ScanOptions& o) {
         o.keepResults = kept(s);
         fs::create_directories(kept(s) / "1");
         // Both files carry names that a new run need not write over: a partial file with a suffix
         // of its own, and a ReturnMsg.txt whose presence would make the new, good result look
         // failed.
         std::ofstream(kept(s) / "1" / ".Data.txt.partial-a1b2c3") << "half";
         std::ofstream(kept(s) / "1" / "ReturnMsg.txt") << "an old failure";
       },
       "",
       [&](Scan& s) {
         EXPECT_FALSE(fs::exists(kept(s) / "1" / ".Data.txt.partial-a1b2c3"));
         EXPECT_FALSE(fs::exists(kept(s) / "1" / "ReturnMsg.txt"));
         EXPECT_TRUE(fs::exists(kept(s) / "1" / "Data.txt"));
       }},
      {"the output inside the template",
       [](Scan& s, scan::ScanOptions& o) { o.out = s.tmpl / "results.csv"; },
       "lies inside the template folder",
       [](Scan& s) { EXPECT_FALSE(fs::exists(s.tmpl / "results.csv")); }},
      {"the results folder inside the template",
       [](Scan& s, scan::ScanOptions& o) { o.keepResults = s.tmpl / "kept"; },
       "(--keep-results) lies inside the template folder",
       [](Scan& s) { EXPECT_FALSE(fs::exists(s.tmpl / "kept")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scan s;
    s.writeDesign("P1\n1.0\n");
    std::ofstream(victim(s)) << "mine";
    scan::ScanOptions o = s.options();
    c.plant(s, o);
    const std::string why = refusal([&] { scan::runScan(o); });
    if (c.refusal.empty()) {
      EXPECT_EQ(why, "(not refused)");
      // Row 1 with its design cell as it was typed, 1.0, and its status. The path comes from the
      // options because a case may move the output.
      EXPECT_THAT(readFile(o.out), HasSubstr("\n1,1.0,ok,"));
    } else {
      EXPECT_THAT(why, HasSubstr(c.refusal));
    }
    // Runs after a refusal as well, to show that nothing was created or changed on the way to it.
    c.check(s);
  }
}

}  // namespace
