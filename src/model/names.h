// The names of the clock's quantities: a short identifier and a role for every state (S1 to
// S23), every parameter (P1 to P103) and every output code (1 to 67), so that tables, files
// and scripts can say "activator" instead of "state 14". The identifiers follow the model's
// layout: a state is named by its role and number (tx1, mod6, cplx8, ...; 14 and 19 by their
// function), a parameter by the term it belongs to (v_s1, K_a1, n_a1, ...), an output code by
// what it measures of which states (prod_tx1, conv_prot4_mod6, ...). A names file beside the
// model's files, <model>.names, renames states, parameters or codes for a lab's own biology;
// the names of the codes follow the states' names unless renamed themselves. The numbered
// forms (S14, P13, 14 or O14 for a code) are accepted wherever a name is.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace model {

class Names {
 public:
  /// The model's own names.
  Names();

  /// The model's names with the renames of `<model>.names` in dir, when that file exists.
  /// Throws naming the file, line and text of a bad line.
  static Names forFolder(const std::filesystem::path& dir, const std::string& model);

  /// Applies the renames of a names file: lines `S14 Bmal1`, `P13 v_per` or `O20 light_drive`
  /// (a numbered form, then a name); blank lines and lines from `#` on are ignored.
  void readFile(const std::filesystem::path& file);

  /// Renames one quantity given in numbered form (S<k>, P<k>, O<c>). Throws when the form or
  /// the name is not valid or the name is already taken by another quantity.
  void rename(std::string_view numbered, std::string_view name);

  const std::string& state(int k) const;  ///< k from 1 to 23
  const std::string& param(int k) const;  ///< k from 1 to 103
  /// The name of output code c: its own name for 1 to 67, `code<c>` for any other number.
  std::string output(double c) const;
  static const std::string& stateRole(int k);
  static const std::string& paramRole(int k);
  static std::string outputRole(double c);

  /// The column names of a list of output codes: each code's name, a repeat marked `.2`,
  /// `.3`, ... so that every column has its own name.
  std::vector<std::string> outputColumns(const std::vector<double>& codes) const;

  /// The state (1 to 23) a text names (a name, S<k> or k), or 0 when it names none.
  int findState(std::string_view text) const;
  /// The parameter (1 to 103, or past 103 in numbered form) a text names, or 0.
  int findParam(std::string_view text) const;
  /// The output code (1 to 67) a text names (a name, O<c> or c), or 0.
  int findOutput(std::string_view text) const;

 private:
  std::vector<std::string> m_states;   // index k - 1
  std::vector<std::string> m_params;   // index k - 1
  std::vector<std::string> m_outputs;  // index c - 1; empty: derived from the states' names
};

/// Tells whether text is a valid name: a letter or underscore, then letters, digits or
/// underscores, not itself a numbered form (S4, P13, O20, code4).
bool isValidName(std::string_view text);

}  // namespace model
