// Tidy runs: overrides checked like design cells, the run's CSV and its run.json record.
#include "app/tidy_run.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "context/atomic_file.h"
#include "scan/csv.h"
#include "scan/design.h"

#ifndef VANTIK_VERSION
// Changes a job by name, fingerprints its input files, and turns a job and its result into CSV,
// JSON or a fresh job folder. An override goes through the scan's own column check and row
// application, so both accept the same values. inputHashes supplies the pairs that a RunRecord
// carries into runJson, and number() gives the JSON and the job folder one number format. The text
// builders return strings and touch no file; writeJobFolder does its own writing. This fallback
// applies when the build defines no version.
#define VANTIK_VERSION "unknown"
#endif

namespace fs = std::filesystem;

namespace app {
namespace {

std::string number(double v) {
  std::string s;
  scan::appendNumber(s, v);
  return s;
}

// A JSON string literal.
std::string jsonString(const std::string& s) {
  std::string out = "\"";
  // Read as unsigned char, since a byte from 0x80 up could be negative as plain char and would
  // then pass the test for control characters below.
  for (unsigned char ch : s) {
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (ch < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", ch);
          out += buf;
        } else {
          out.push_back(static_cast<char>(ch));
        }
    }
  }
  return out + "\"";
}

// A JSON number; NaN and infinities, which JSON lacks, as null.
std::string jsonNumber(double v) { return std::isfinite(v) ? number(v) : "null"; }

// An unset value becomes null. The choice is made at compile time because a double and a string
// need different writers, and the branch not taken would not compile for the other type.
template <class T>
std::string jsonOptional(const std::optional<T>& v) {
  if (!v) return "null";
  if constexpr (std::is_same_v<T, double>) {
    return jsonNumber(*v);
  } else {
    return jsonString(*v);
  }
}

}  // namespace

const char* version() { return VANTIK_VERSION; }

// Treats the override as a design with one column and one row. The key decides the kind of column,
// then checkColumns and applyRow do the checking and the change.
void overrideSetting(driver::Job& job, const model::Names& names, const std::string& key,
                     const std::string& value) {
  using Kind = scan::DesignColumn::Kind;
  // Refused before any lookup, because "3" could mean P3 or S3.
  if (!key.empty() && key.find_first_not_of("0123456789") == std::string::npos) {
    throw std::runtime_error("--set " + key + "=" + value + ": a bare number is ambiguous; give P" +
                             key + " for the parameter or S" + key + " for the state.");
  }
  scan::DesignColumn c;
  c.name = key;
  // Parameters are tried before states, so a name shared by both changes the parameter. Indices
  // count from 1, and a result that is not above 0 means not found.
  if (const int p = names.findParam(key); p > 0 && key != "tmax") {
    c.kind = Kind::Param;
    c.index = p;
  } else if (const int s = names.findState(key); s > 0) {
    c.kind = Kind::State;
    c.index = s;
  } else if (key == "tmax") {
    c.kind = Kind::Tmax;
  } else {
    c.kind = Kind::Setting;
    bool known = false;
    for (const char* k : scan::kSettingKeys) known = known || key == k;
    if (!known) {
      throw std::runtime_error(
          "--set " + key + "=" + value +
          ": no such quantity. Give a parameter (P<k> or its name), an initial state (S<k> or "
          "its name), tmax, or a Settings.txt key (solver, relt, abst, maxStep, refine, NMax, "
          "envFile, breakpoints, digits, jacobian); `vantik describe` lists the names.");
    }
  }
  const std::string what = "--set " + key + "=" + value;
  try {
    scan::checkColumns({c}, job, true, what);
    scan::DesignRow row;
    row.cells = {value};
    row.line = key + "=" + value;
    row.row = 1;
    row.lineNumber = 1;
    // The job is replaced only after applyRow has returned, so a value it refuses is not assigned
    // here.
    job = scan::applyRow(job, {c}, row, what);
  } catch (const std::exception& e) {
    // The design's place (row and column) means nothing here: the override is the place.
    std::string m = e.what();
    const std::string place = ", row 1 (line 1), column " + key;
    if (const auto at = m.find(place); at != std::string::npos) m.erase(at, place.size());
    throw std::runtime_error(m);
  }
}

// Reads the file in blocks, so its size does not matter for memory. An empty file gives the
// starting value, cbf29ce484222325.
std::string fileHash(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read " + file.string() + " to hash it.");
  std::uint64_t h = 0xcbf29ce484222325ULL;
  char buf[65536];
  // The last, short block makes read fail but still leaves its bytes in gcount. A file of 100000
  // bytes is hashed as 65536 and then 34464; the next read gets 0 and ends the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    for (std::streamsize i = 0; i < in.gcount(); ++i) {
      // The cast stops a negative char from being sign-extended into the upper bits, which would
      // make the hash depend on the platform. The order, XOR before multiply, is what makes this
      // FNV-1a.
      h ^= static_cast<unsigned char>(buf[i]);
      h *= 0x100000001b3ULL;
    }
  }
  char text[17];
  // Zero padding keeps the text at 16 digits for small values too; the seventeenth byte holds the
  // terminator.
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return text;
}

std::vector<std::pair<std::string, std::string>> inputHashes(const fs::path& dir,
                                                             const std::string& model) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& f :
       {std::string("Settings.txt"), std::string("Params.txt"), std::string("States.txt"),
        std::string("LD.txt"), std::string("Temp.txt"), std::string("Vern.txt"), model + ".ops",
        model + ".pmpt", model + ".stpt", model + ".names"}) {
    // With an error code, a path that cannot be examined counts as absent instead of throwing. A
    // file that is found but cannot be opened still throws, from fileHash.
    std::error_code ec;
    if (fs::is_regular_file(dir / f, ec)) out.emplace_back(f, fileHash(dir / f));
  }
  return out;
}

std::optional<std::string> scheduleWarning(const driver::Job& job) {
  return scan::scheduleNote(job);
}

// The header takes its names from columns and the rows take their values from r.data, so the
// caller must pass one name per data column, in the same order.
std::string runCsv(const driver::Result& r, const std::vector<std::string>& columns) {
  std::string out = "time,light";
  for (const std::string& c : columns) {
    out.push_back(',');
    scan::appendCsvField(out, c);
  }
  out.push_back('\n');
  // The light table is used only if it has a row for each row of the result; otherwise the whole
  // light column is NaN and at() is never asked for a missing row.
  const bool light = r.hasLd && r.ld.cols() > 0 && r.ld.rows() == r.rows();
  for (std::size_t k = 0; k < r.rows(); ++k) {
    scan::appendNumber(out, r.time.at(k, 0));
    out.push_back(',');
    scan::appendNumber(out, light ? r.ld.at(k, 0) : NAN);
    for (std::size_t j = 0; j < r.data.cols(); ++j) {
      out.push_back(',');
      scan::appendNumber(out, r.data.at(k, j));
    }
    out.push_back('\n');
  }
  return out;
}

std::string runJson(const driver::Job& job, const driver::Result& r, const RunRecord& record) {
  const auto& s = job.settings;
  std::string j = "{\n";
  j += "  \"program\": \"vantik\",\n";
  j += "  \"version\": " + jsonString(version()) + ",\n";
  j += "  \"job\": " + jsonString(record.jobDir) + ",\n";
  j += "  \"model\": " + jsonString(job.model) + ",\n";
  j += "  \"tmax\": " + jsonNumber(job.tmax) + ",\n";
  // An unset setting is written as null, so these keys are present in each record and a reader can
  // tell unset from a value.
  j += "  \"settings\": {\"solver\": " + jsonOptional(s.ODESolver) +
       ", \"relt\": " + jsonOptional(s.relt) + ", \"abst\": " + jsonOptional(s.abst) +
       ", \"maxStep\": " + jsonOptional(s.maxStep) + ", \"refine\": " + jsonOptional(s.refine) +
       ", \"NMax\": " + jsonOptional(s.NMax) + ", \"breakpoints\": " + jsonOptional(s.breakpoints) +
       ", \"digits\": " + jsonOptional(s.digits) + ", \"envFile\": " + jsonOptional(job.envFile) +
       "},\n";
  j += "  \"overrides\": {";
  for (std::size_t k = 0; k < record.overrides.size(); ++k) {
    if (k) j += ", ";
    j += jsonString(record.overrides[k].first) + ": " + jsonString(record.overrides[k].second);
  }
  j += "},\n  \"inputs\": {";
  for (std::size_t k = 0; k < record.hashes.size(); ++k) {
    if (k) j += ", ";
    // The prefix names the hash, so a reader knows how to compute it again for comparison.
    j += jsonString(record.hashes[k].first) + ": " +
         jsonString("fnv1a64:" + record.hashes[k].second);
  }
  j += "},\n";
  j += "  \"status\": " + jsonString(driver::statusName(r.status)) + ",\n";
  j += "  \"message\": " + jsonString(r.message) + ",\n";
  j += "  \"rows\": " + std::to_string(r.rows()) + ",\n";
  j += "  \"t_end\": " + jsonNumber(r.finalTime) + ",\n";
  j += "  \"warnings\": [";
  for (std::size_t k = 0; k < record.warnings.size(); ++k) {
    if (k) j += ", ";
    j += jsonString(record.warnings[k]);
  }
  j += "]\n}\n";
  return j;
}

// The lock is returned by value and lasts as long as the caller's object; a discarded result would
// release it at once.
OutputLock prepareOutputFolder(const fs::path& dir) { return OutputLock(dir, true); }

// The folder must already exist. Parts that the job lacks are skipped, not deleted, so it should
// hold no schedule or perturbation files of another job.
void writeJobFolder(const driver::Job& job, const fs::path& dir) {
  const auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream f(dir / name, std::ios::binary);
    // A file that could not be opened fails at the first test. The explicit flush brings out a
    // full disk here, where it can be reported; the destructor would swallow it.
    if (!(f << text) || !f.flush()) {
      throw std::runtime_error("Cannot write " + (dir / name).string() + ".");
    }
  };
  const auto lines = [](const std::vector<double>& v) {
    std::string t;
    for (double x : v) t += number(x) + "\n";
    return t;
  };
  const auto& s = job.settings;
  std::string settings;
  // An unset setting leaves its key out of Settings.txt altogether. The decay is needed because *v
  // is a const reference, which would never compare equal to plain double.
  const auto put = [&](const char* key, const auto& v) {
    if (!v) return;
    if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, double>) {
      settings += std::string(key) + "=" + number(*v) + "\n";
    } else {
      settings += std::string(key) + "=" + *v + "\n";
    }
  };
  put("solver", s.ODESolver);
  put("relt", s.relt);
  put("abst", s.abst);
  put("maxStep", s.maxStep);
  put("refine", s.refine);
  put("NMax", s.NMax);
  put("breakpoints", s.breakpoints);
  put("digits", s.digits);
  put("jacobian", s.jacobian);
  put("envFile", job.envFile);
  write("Settings.txt", settings);
  write(job.model + ".ops", lines(job.outputCodes));
  write("Params.txt", lines(job.params));
  write("States.txt", lines(job.states));
  const auto table = [](const context::Table& t) {
    std::string text;
    for (std::size_t r = 0; r < t.rows(); ++r) {
      for (std::size_t c = 0; c < t.cols(); ++c) {
        if (c) text.push_back(' ');
        text += number(t.at(r, c));
      }
      text += "\n";
    }
    return text;
  };
  if (job.ldValues > 0) write("LD.txt", table(job.ld));
  if (job.hasTemp) write("Temp.txt", table(job.temp));
  if (job.hasVern) {
    std::string v;
    // Lines are joined with nothing between them, so each entry must carry its own line ending.
    for (const auto& l : job.vern) v += l;
    write("Vern.txt", v);
  }
  if (!job.paramPerturbations.empty()) {
    std::string t;
    for (const auto& p : job.paramPerturbations) {
      // The fields go number, on, off, size, type: parameter 3 from 24 to 36 with size 0.5 starts
      // the line "3 24 36 0.5" and the type character ends it.
      t += std::to_string(p.param) + " " + number(p.on) + " " + number(p.off) + " " +
           number(p.size) + " " + std::string(1, p.type) + "\n";
    }
    write(job.model + ".pmpt", t);
  }
  if (!job.statePerturbations.empty()) {
    std::string t;
    for (const auto& p : job.statePerturbations) {
      // A state perturbation has a single time instead of an on and an off, so its line has four
      // fields where a parameter's has five.
      t += std::to_string(p.state) + " " + number(p.time) + " " + number(p.size) + " " +
           std::string(1, p.type) + "\n";
    }
    write(job.model + ".stpt", t);
  }
}

}  // namespace app
