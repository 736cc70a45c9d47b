// The parts of a cluster scan prove themselves: a sealed part passes its check and counts its
// rows by status; each kind of damage a crash, a second writer or a hand edit leaves is
// refused with the line and the reason; a merge copies the rows only and notices a part that
// changed after its check.
#include "scan/parts.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "scan/scan_fixture.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using scan_fixture::readFile;
using ::testing::HasSubstr;

const std::string kHeader = "row,P1,status,message,rows,t_end,S1_end";
const std::string kRows =
    "11,1.5,ok,,100,24,0.5\n"
    "12,1.25,early-stop,\"stopped, early\",40,9.5,0.25\n"
    "13,1,failed,\"no, good\",0,,\n"
    "14,0.75,ok,,100,24,0.125\n";

// Describes exactly what kRows holds: four rows from row 11. The tests change one field of a fresh
// copy to get a mismatch with a single cause.
scan::PartSpec layout() {
  scan::PartSpec s;
  s.chunk = 2;
  s.firstRow = 11;
  s.rows = 4;
  s.snapshot = "0123456789abcdef";
  s.header = kHeader;
  return s;
}

// Binary mode keeps the bytes as given, and the temporary stream closes at the end of the
// statement, so the file is complete when the caller reads it.
void writeBytes(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// A part sealed the way a task seals it.
fs::path sealedPart(const fs::path& dir) {
  const fs::path p = dir / "part-2.csv";
  writeBytes(p, kHeader + "\n" + kRows);
  scan::sealPart(p, layout());
  return p;
}

// Changes the first match only. If the text is not there the expectation fails and replace throws
// std::out_of_range, so a damage that no longer applies cannot pass unnoticed.
std::string replaceOnce(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

TEST(Parts, ASealedPartPassesAndCountsItsRowsByStatus) {
  test_support::TempDir dir;
  const fs::path p = sealedPart(dir.path());
  const std::string bytes = readFile(p);
  // Sealing leaves the header and rows byte for byte as they were and adds only after them.
  EXPECT_EQ(bytes.substr(0, kHeader.size() + 1 + kRows.size()), kHeader + "\n" + kRows);
  const scan::PartCheck c = scan::checkPart(p, layout());
  EXPECT_EQ(c.fault, "");
  // Rows 11 and 14 are ok, row 12 stopped early and row 13 failed; the byte count below covers the
  // whole file, record included.
  EXPECT_EQ(c.ok, 2u);
  EXPECT_EQ(c.earlyStop, 1u);
  EXPECT_EQ(c.failed, 1u);
  EXPECT_EQ(c.bytes, bytes.size());
}

// One way to spoil a sealed part: apply takes its whole bytes and returns the damaged ones, and
// reason is a piece of the fault that the check must then report.
struct Damage {
  const char* name;
  std::function<std::string(const std::string&)> apply;
  const char* reason;
};

TEST(Parts, EveryKindOfDamageIsRefusedWithItsReason) {
  // Five fields, since the comma inside the quoted message separates nothing.
  const std::string cutRow = "12,1.25,early-stop,\"stopped, early\",40";
  const std::vector<Damage> table = {
      {"a changed digit", [](const std::string& b) { return replaceOnce(b, "0.125", "0.126"); },
       "do not match its checksum"},
      {"a changed status",
       [](const std::string& b) { return replaceOnce(b, "14,0.75,ok", "14,0.75,failed"); },
       "do not match its checksum"},
      {"an unknown status",
       [](const std::string& b) { return replaceOnce(b, "11,1.5,ok", "11,1.5,okay"); },
       "line 2 holds the unknown status \"okay\""},
      {"a fragment appended without a line end", [](const std::string& b) { return b + "GARBAGE"; },
       "line 7 has no line end"},
      {"4096 NULs at the end", [](const std::string& b) { return b + std::string(4096, '\0'); },
       "line 7 holds a NUL byte"},
      {"NULs in place of the record",
       [](const std::string& b) {
         // The NULs get a line end of their own, so the fault here is the NUL byte and not a
         // missing line end.
         return b.substr(0, b.find("#part")) + std::string(4096, '\0') + "\n";
       },
       "line 6 holds a NUL byte"},
      {"a cut line", [](const std::string& b) { return b.substr(0, b.find("14,0.75") + 6); },
       "line 5 has no line end"},
      {"a row cut to 5 fields",
       [&](const std::string& b) {
         return replaceOnce(b, "12,1.25,early-stop,\"stopped, early\",40,9.5,0.25", cutRow);
       },
       "line 3 holds 5 fields, not the header's 7"},
      {"a row twice",
       [](const std::string& b) {
         return replaceOnce(b, "13,1,failed", "12,1.25,early-stop,x,40,9.5,0.25\n13,1,failed");
       },
       "line 4 is row \"12\", not row 13"},
      {"no record (a task that did not finish)",
       [](const std::string& b) { return b.substr(0, b.find("#part")); }, "no record at its end"},
      {"rows after the record", [](const std::string& b) { return b + "15,0.5,ok,,100,24,0\n"; },
       "line 7 follows the part's record"},
      {"another scan's header",
       [](const std::string& b) { return replaceOnce(b, "row,P1,", "row,P2,"); },
       "line 1 is not this scan's header"},
      {"an open quote",
       [](const std::string& b) { return replaceOnce(b, "\"no, good\"", "\"no, good"); },
       "line 4 is not a CSV row"},
      {"an empty file", [](const std::string&) { return std::string(); }, "the part is empty"},
  };
  test_support::TempDir dir;
  // The part is sealed once, and each damage starts again from these good bytes.
  const std::string whole = readFile(sealedPart(dir.path()));
  for (const Damage& d : table) {
    SCOPED_TRACE(d.name);
    const fs::path p = dir.path() / "damaged.csv";
    writeBytes(p, d.apply(whole));
    EXPECT_THAT(scan::checkPart(p, layout()).fault, HasSubstr(d.reason));
  }
}

TEST(Parts, APartOfAnotherScanOrChunkOrAtALinkIsRefused) {
  test_support::TempDir dir;
  const fs::path p = sealedPart(dir.path());
  // Each block starts from a fresh layout(), so the part on disk stays good and only the one
  // changed expectation can be at fault.
  scan::PartSpec other = layout();
  other.snapshot = "fedcba9876543210";
  EXPECT_THAT(scan::checkPart(p, other).fault, HasSubstr("made from another snapshot"));
  other = layout();
  other.chunk = 3;
  EXPECT_THAT(scan::checkPart(p, other).fault, HasSubstr("names chunk 2 from row 11"));
  other = layout();
  other.rows = 5;
  EXPECT_THAT(scan::checkPart(p, other).fault, HasSubstr("holds 4 rows"));

  const fs::path link = dir.path() / "part-link.csv";
  // The link leads to a part that passes under its own name, so being a link is the whole reason
  // for the refusal.
  fs::create_symlink(p, link);
  EXPECT_THAT(scan::checkPart(link, layout()).fault, HasSubstr("is a link"));
  // A missing file comes back as a fault, not as an exception.
  EXPECT_EQ(scan::checkPart(dir.path() / "none.csv", layout()).fault, "no part file");
}

TEST(Parts, SealingRefusesAChunkOutputThatIsNotWhole) {
  test_support::TempDir dir;
  const fs::path p = dir.path() / "out.csv";
  // Cutting before row 14 leaves rows 11 to 13, each of them whole.
  writeBytes(p, kHeader + "\n" + kRows.substr(0, kRows.find("14,")));
  // The inner catch checks the message and throws again, so that EXPECT_THROW still sees the
  // exception and its type.
  EXPECT_THROW(
      {
        try {
          scan::sealPart(p, layout());
        } catch (const std::runtime_error& e) {
          EXPECT_THAT(e.what(), HasSubstr("holds 3 of the chunk's 4 rows"));
          throw;
        }
      },
      std::runtime_error);
  // A refused output gets no record, so it cannot later be taken for a finished part.
  EXPECT_EQ(readFile(p).find("#part"), std::string::npos);
}

TEST(Parts, AMergeCopiesTheRowsOnlyAndNoticesAChangedPart) {
  test_support::TempDir dir;
  const fs::path p = sealedPart(dir.path());
  const fs::path merged = dir.path() / "merged.csv";
  {
    const int fd = ::open(merged.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // The rows go to a descriptor that the caller opens and closes, and neither the header nor the
    // record is copied.
    scan::copyPartRows(p, fd);
    ::close(fd);
  }
  EXPECT_EQ(readFile(merged), kRows);

  // The changed part has the same length and still reads as good rows, so only its content gives
  // it away.
  writeBytes(p, replaceOnce(readFile(p), "0.125", "0.126"));
  const int fd = ::open(merged.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  EXPECT_THROW(scan::copyPartRows(p, fd), std::runtime_error);
  ::close(fd);
}

}  // namespace
