// A dense table of doubles stored row by row, the shape of every matrix and column of the
// simulation context. Rows are numbered from 0 here; the files number them from 1.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace context {

class Table {
 public:
  Table() = default;
  /// Makes a table of `rows` rows of `cols` zeros.
  Table(std::size_t rows, std::size_t cols) : m_rows(rows), m_cols(cols), m_data(rows * cols) {}

  std::size_t rows() const { return m_rows; }
  std::size_t cols() const { return m_cols; }
  /// Tells whether the table holds no row at all (never allocated, or cut to nothing).
  bool empty() const { return m_rows == 0; }

  double& at(std::size_t r, std::size_t c) { return m_data[r * m_cols + c]; }
  double at(std::size_t r, std::size_t c) const { return m_data[r * m_cols + c]; }
  std::span<const double> row(std::size_t r) const { return {m_data.data() + r * m_cols, m_cols}; }
  std::span<double> row(std::size_t r) { return {m_data.data() + r * m_cols, m_cols}; }
  const std::vector<double>& data() const { return m_data; }

  /// Writes row r, first growing the table to r + 1 rows of zeros when it is shorter. Growth is
  /// geometric in capacity, so a run that records millions of rows one by one stays linear.
  void setRow(std::size_t r, std::span<const double> values) {
    if (values.size() != m_cols) {
      throw std::runtime_error("A row of " + std::to_string(values.size()) +
                               " values does not fit a table of " + std::to_string(m_cols) +
                               " columns.");
    }
    if (r == m_rows) {
      // The common growth, one row past the end: appended, without zeros written first.
      if (m_data.size() + m_cols > m_data.capacity()) {
        m_data.reserve(std::max(m_data.size() + m_cols, 2 * m_data.capacity()));
      }
      if (m_cols == 1) {
        m_data.push_back(values[0]);
      } else {
        m_data.insert(m_data.end(), values.begin(), values.end());
      }
      ++m_rows;
      return;
    }
    if (r > m_rows) growTo(r + 1);
    if (m_cols == 1) {
      // A single value (a time, a temperature) is stored in place: a block copy would cost more
      // than the value.
      m_data[r] = values[0];
    } else {
      std::copy(values.begin(), values.end(),
                m_data.begin() + static_cast<std::ptrdiff_t>(r * m_cols));
    }
  }

  /// Appends one row at the end.
  void appendRow(std::span<const double> values) { setRow(m_rows, values); }

  /// Keeps rows 0 to n - 1 when the table has more than n rows; otherwise leaves it unchanged.
  void cutTo(std::size_t n) {
    if (m_rows > n) {
      m_rows = n;
      m_data.resize(n * m_cols);
    }
  }

  /// Makes the table `cols` wide with no rows; the first appended row may set the width when
  /// the table was made without columns.
  void reset(std::size_t rows, std::size_t cols) {
    m_rows = rows;
    m_cols = cols;
    m_data.assign(rows * cols, 0.0);
  }

  /// Reserves room for `rows` rows without changing the content.
  void reserveRows(std::size_t rows) { m_data.reserve(rows * m_cols); }

  /// Grows the table to `rows` rows, the new ones zeros; a table that long already is left as
  /// it is. Growth is geometric in capacity.
  void growTo(std::size_t rows) {
    if (rows <= m_rows) return;
    std::size_t need = rows * m_cols;
    if (need > m_data.capacity()) m_data.reserve(std::max(need, 2 * m_data.capacity()));
    m_data.resize(need, 0.0);
    m_rows = rows;
  }

 private:
  std::size_t m_rows = 0;
  std::size_t m_cols = 0;
  std::vector<double> m_data;
};

}  // namespace context
