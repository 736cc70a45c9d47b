// The periodic-orbit search: the seed readers, the periodicity condition and its Jacobian, and
// the search itself with its protected section and fallback to the seed.
#include "driver/periodic_orbit.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "context/return_msg.h"
#include "context/simulation_context.h"
#include "model/equations.h"
#include "solvers/bvp4c.h"
#include "solvers/solver_error.h"

namespace driver {

namespace {

namespace fs = std::filesystem;

bool isBlank(char ch) {
  return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f';
}

/// A cursor over a NUL-terminated copy of a text that reads numbers as "%f" does: blanks and
/// line ends are skipped, then one number is taken.
class NumberCursor {
 public:
  explicit NumberCursor(std::string_view text) : m_text(text) {}

  /// Skips blanks and line ends; tells whether the end of the text was reached.
  bool atEnd() {
    while (m_pos < m_text.size() && isBlank(m_text[m_pos])) ++m_pos;
    return m_pos >= m_text.size();
  }

  /// Reads one number at the cursor into v; false (cursor unmoved) when the text there is not a
  /// number. Call after atEnd() returned false.
  bool read(double& v) {
    const char* begin = m_text.c_str() + m_pos;
    char* end = nullptr;
    v = std::strtod(begin, &end);
    if (end == begin) return false;
    m_pos += static_cast<std::size_t>(end - begin);
    return true;
  }

  /// Returns the line (from 1) of the cursor.
  std::size_t line() const {
    std::size_t l = 1;
    for (std::size_t k = 0; k < m_pos; ++k) l += m_text[k] == '\n';
    return l;
  }

  /// Returns the text at the cursor up to the end of its word, for messages.
  std::string word() const {
    std::size_t e = m_pos;
    while (e < m_text.size() && !isBlank(m_text[e]) && e - m_pos < 40) ++e;
    return m_text.substr(m_pos, e - m_pos);
  }

 private:
  std::string m_text;
  std::size_t m_pos = 0;
};

/// Reads a seed file whole and closes it; a missing file is named with what it is for.
std::string readSeedFile(const std::string& name) {
  std::error_code ec;
  if (!fs::exists(name, ec)) {
    throw std::runtime_error("The seed file " + name +
                             " was not found: a periodic-orbit search (solver=bvp4c) reads the "
                             "Time.txt and Data.txt of an earlier run.");
  }
  if (!fs::is_regular_file(name, ec)) {
    throw std::runtime_error("The seed file " + name +
                             " could not be read: it is not a regular file.");
  }
  std::FILE* f = std::fopen(name.c_str(), "r");
  if (!f) {
    throw std::runtime_error("The seed file " + name +
                             " could not be opened for reading: " + std::strerror(errno) + ".");
  }
  std::string text;
  char buf[1 << 16];
  std::size_t got = 0;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, got);
  const bool failed = std::ferror(f) != 0;
  const int err = errno;
  std::fclose(f);
  if (failed) {
    throw std::runtime_error("The seed file " + name + " could not be read: " + std::strerror(err) +
                             ".");
  }
  return text;
}

void deleteSeedFile(const std::string& name) {
  // A seed left behind would be read again by the next search as if it were new.
  if (std::remove(name.c_str()) != 0) {
    throw std::runtime_error("The seed file " + name +
                             " was read but could not be deleted: " + std::strerror(errno) + ".");
  }
}

}  // namespace

std::vector<double> parseSeedTimes(std::string_view text) {
  NumberCursor cur(text);
  std::vector<double> t;
  double v = 0;
  while (!cur.atEnd() && cur.read(v)) t.push_back(v);
  return t;
}

// Groups of n numbers, whatever the line breaks. A trailing line end after the last group is
// an empty read and adds nothing. With n = 0 or text in the way no group could ever be
// completed, so both end with a message instead of reading on.
solvers::Matrix parseSeedData(std::string_view text, std::size_t n) {
  if (n == 0) {
    throw std::runtime_error(
        "Data.txt cannot be read as a seed: no outputs are requested (the .ops file lists no "
        "output code), so its numbers cannot be grouped into states.");
  }
  NumberCursor cur(text);
  std::vector<double> values;
  double v = 0;
  while (!cur.atEnd()) {
    if (!cur.read(v)) {
      throw std::runtime_error("Data.txt holds text that is not a number at line " +
                               std::to_string(cur.line()) + ": \"" + cur.word() +
                               "\"; a seed holds only numbers.");
    }
    values.push_back(v);
  }
  const std::size_t rows = values.size() / n, rest = values.size() % n;
  if (rest != 0) {
    throw std::runtime_error("Data.txt ends with a group of " + std::to_string(rest) +
                             " numbers where " + std::to_string(n) + " are needed (seed row " +
                             std::to_string(rows + 1) +
                             "): each row must hold one number per requested output.");
  }
  solvers::Matrix y(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(n));
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < n; ++c) {
      y(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) = values[r * n + c];
    }
  }
  return y;
}

void bc(const solvers::Vector& ya, const solvers::Vector& yb, solvers::Vector& res) {
  res = ya - yb;
}

void bcjac(const solvers::Vector&, const solvers::Vector&, solvers::Matrix& dya,
           solvers::Matrix& dyb) {
  const auto n = static_cast<Eigen::Index>(context::ctx().OPREQUIRED.size());
  dya = solvers::Matrix::Identity(n, n);
  dyb = -solvers::Matrix::Identity(n, n);
}

// Steps: read Time.txt and Data.txt whole, close and delete each; form the guess; clear the
// last-warning record; solve in the protected section, where any error or a warning with an
// identifier falls back to the seed; report the outcome; replace TIME_POINTS and RESULTS.
void periodicOrbitSearch(const std::string& NMax) {
  auto& c = context::ctx();
  const std::vector<double> t = parseSeedTimes(readSeedFile("Time.txt"));
  deleteSeedFile("Time.txt");
  const solvers::Matrix y = parseSeedData(readSeedFile("Data.txt"), c.OPREQUIRED.size());
  deleteSeedFile("Data.txt");

  solvers::BvpMesh rinit;
  rinit.x = Eigen::Map<const solvers::Vector>(t.data(), static_cast<Eigen::Index>(t.size()));
  rinit.y = y.transpose();

  solvers::clearLastWarning();
  solvers::BvpMesh lc;
  std::string_view outcome;
  try {
    solvers::BvpOptions options;
    options.BCJacobian = bcjac;
    options.NMax = NMax;
    const solvers::BvpSolution s = solvers::bvp4c(model::equations, bc, rinit, options);
    if (s.status != solvers::BvpStatus::Converged) {
      solvers::warning(solvers::identifier(s.status), s.message);
    }
    lc = s;
    // A call-back may have recorded a warning of its own: any identifier counts.
    if (!solvers::lastWarning().identifier.empty()) {
      outcome = kOrbitNotConverged;
    } else {
      outcome = kOrbitFound;
    }
  } catch (...) {
    outcome = kOrbitNotFound;
  }
  // The report is written outside the protected section, so that a failure to write it ends
  // the run with its own message instead of passing for a failed search.
  context::ReturnMsg(outcome);

  if (outcome == kOrbitFound) {
    c.TIME_POINTS.reset(static_cast<std::size_t>(lc.x.size()), 1);
    for (Eigen::Index k = 0; k < lc.x.size(); ++k) {
      c.TIME_POINTS.at(static_cast<std::size_t>(k), 0) = lc.x(k);
    }
    c.RESULTS.reset(static_cast<std::size_t>(lc.y.cols()), static_cast<std::size_t>(lc.y.rows()));
    for (Eigen::Index k = 0; k < lc.y.cols(); ++k) {
      for (Eigen::Index j = 0; j < lc.y.rows(); ++j) {
        c.RESULTS.at(static_cast<std::size_t>(k), static_cast<std::size_t>(j)) = lc.y(j, k);
      }
    }
  } else {
    // The seed unchanged: its times and its rows, even when their counts differ.
    c.TIME_POINTS.reset(t.size(), 1);
    for (std::size_t k = 0; k < t.size(); ++k) c.TIME_POINTS.at(k, 0) = t[k];
    c.RESULTS.reset(static_cast<std::size_t>(y.rows()), static_cast<std::size_t>(y.cols()));
    for (Eigen::Index k = 0; k < y.rows(); ++k) {
      for (Eigen::Index j = 0; j < y.cols(); ++j) {
        c.RESULTS.at(static_cast<std::size_t>(k), static_cast<std::size_t>(j)) = y(k, j);
      }
    }
  }
}

}  // namespace driver
