// The default names and roles of the clock's states, parameters and output codes, and the
// renames of a names file.
#include "model/names.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <fstream>
#include <stdexcept>

#include "model/layout.h"
#include "model/outputs.h"

namespace model {
namespace {

// Both pointers refer to string literals in the table below, so an entry owns nothing and can be
// copied freely.
struct Entry {
  const char* name;
  const char* role;
};

// Row k - 1 describes state k, and the role texts refer to states by number, so rows must stay in
// the order of the equations. An extra row does not compile, but a missing one does: it leaves
// null pointers at the end, from which the constructor of Names would build a string.
const std::array<Entry, kNumStates> kStates{{
    {"tx1", "regulated transcript: production activated by state 14, times the light factor"},
    {"tx2", "regulated transcript: production activated by state 14"},
    {"tx3", "regulated transcript: production repressed by state 19"},
    {"prot4", "product of states 1 and 20"},
    {"prot5", "product of states 2 and 21"},
    {"mod6", "modified form of state 4"},
    {"mod7", "modified form of state 5"},
    {"cplx8", "complex of states 4 and 5"},
    {"pool9", "second pool of state 8"},
    {"mod10", "modified form of state 8"},
    {"mod11", "modified form of state 9"},
    {"prot12", "product of states 3 and 22"},
    {"mod13", "modified form of state 12"},
    {"activator", "second pool of state 12; activates the production of states 1, 2 and 17"},
    {"mod15", "modified form of state 14"},
    {"cplx16", "complex of states 9 and 14"},
    {"tx17", "regulated transcript: production activated by state 14"},
    {"prot18", "product of states 17 and 23"},
    {"repressor", "second pool of state 18; represses the production of state 3"},
    {"ctx20", "constitutive transcript, partner of state 1"},
    {"ctx21", "constitutive transcript, partner of state 2"},
    {"ctx22", "constitutive transcript, partner of state 3"},
    {"ctx23", "constitutive transcript, partner of state 17"},
}};

std::string num(int k) { return std::to_string(k); }

// The parameters, in order, built from the few kinds of terms they belong to.
struct ParamTable {
  // Both vectors grow together through add, so index k - 1 gives the name and the role of
  // parameter k.
  std::vector<std::string> names, roles;
  // The position of a call is what numbers the parameter: the n-th call defines P(n). The helpers
  // below therefore have to add their terms in the order in which the formulas read them.
  void add(std::string name, std::string role) {
    names.push_back(std::move(name));
    roles.push_back(std::move(role));
  }
  // A regulated production: maximal rate, threshold and Hill exponent.
  void production(int s, bool repressed) {
    // The regulator follows from the kind of regulation: activation is by state 14, repression by
    // state 19. production(3, true) gives v_s3, K_r3 and n_r3, with state 19 in the role of the
    // threshold, while production(1, false) gives v_s1, K_a1 and n_a1 with state 14.
    const char* how = repressed ? "repression" : "activation";
    const int reg = repressed ? kRepressor : kActivator;
    add("v_s" + num(s),
        "maximal production rate of state " + num(s) + (s == 1 ? ", before the light factor" : ""));
    add(std::string(repressed ? "K_r" : "K_a") + num(s),
        "threshold (level of state " + num(reg) + " at half-maximal " + how + ") of the " + how +
            " of state " + num(s));
    add(std::string(repressed ? "n_r" : "n_a") + num(s),
        std::string("Hill exponent of the ") + how + " of state " + num(s));
  }
  // A saturable and a linear removal of one state (or of a transcript and its partner).
  void removal(int s, int partner = 0) {
    // A transcript and its constitutive partner share one set of three constants, named after the
    // transcript alone. removal(1, 20) adds v_d1, K_d1 and k_d1 as P4 to P6, and the removal
    // formulas of both state 1 and state 20 read them. Partner 0 means that the state has the set
    // to itself.
    const std::string of =
        partner ? "states " + num(s) + " and " + num(partner) : "state " + num(s);
    add("v_d" + num(s), "maximal rate of the saturable removal of " + of);
    add("K_d" + num(s), "half-saturation constant of the saturable removal of " + of);
    // This name differs from the half-saturation constant above by the case of its first letter
    // alone, so lookups must stay case-sensitive to tell K_d1 from k_d1.
    add("k_d" + num(s), "rate constant of the linear removal of " + of);
  }
  // Each direction of a reversible conversion takes its own call and its own pair: conversion(4,
  // 6) adds v_4_6 and K_4_6, conversion(6, 4) adds v_6_4 and K_6_4. The net rate in code 29 is the
  // first term minus the second.
  void conversion(int from, int to) {
    const std::string ft = num(from) + "_" + num(to);
    add("v_" + ft, "maximal rate of the conversion of state " + num(from) + " into " + num(to));
    add("K_" + ft,
        "half-saturation constant of the conversion of state " + num(from) + " into " + num(to));
  }
  void linear(const std::string& name, const std::string& role) { add(name, role); }
  void loss(int s) { add("k_l" + num(s), "rate constant of the linear loss of state " + num(s)); }
  // The direction is part of the name, so k_9_8 and k_8_9 are two parameters. The lower-case k_
  // keeps them apart from the v_ and K_ of a conversion between the same states.
  void exchange(int from, int to) {
    add("k_" + num(from) + "_" + num(to),
        "rate constant of the exchange from state " + num(from) + " to " + num(to));
  }
};

// Each call takes the next free numbers, so adding, dropping or moving one renumbers everything
// after it. The numbers have to agree with the P(k) that the formulas read: production(1) and
// removal(1, 20) fill P1 to P6, which makes P7 the maximal production rate of state 2.
ParamTable makeParams() {
  ParamTable p;
  p.production(1, false);                                                       // P1-P3
  p.removal(1, 20);                                                             // P4-P6
  p.production(2, false);                                                       // P7-P9
  p.removal(2, 21);                                                             // P10-P12
  p.production(3, true);                                                        // P13-P15
  p.removal(3, 22);                                                             // P16-P18
  p.linear("k_p4", "rate constant of the production of state 4 from state 1");  // P19
  p.conversion(4, 6);                                                           // P20-P21
  p.conversion(6, 4);                                                           // P22-P23
  // P24 is the dissociation and P25 the association, matching code 34, which computes -P(24) *
  // y(8) + P(25) * y(4) * y(5). For the complex 16 further down the order is reversed: association
  // is P50, dissociation P51.
  p.linear("k_dis8", "rate constant of the dissociation of the complex 8 into 4 and 5");
  p.linear("k_ass8", "rate constant of the association of states 4 and 5 into 8");
  p.loss(4);                                                                    // P26
  p.linear("k_p5", "rate constant of the production of state 5 from state 2");  // P27
  p.conversion(5, 7);                                                           // P28-P29
  p.conversion(7, 5);                                                           // P30-P31
  p.loss(5);                                                                    // P32
  p.removal(6);                                                                 // P33-P35
  p.removal(7);                                                                 // P36-P38
  p.conversion(8, 10);                                                          // P39-P40
  p.conversion(10, 8);                                                          // P41-P42
  // The way back from 9 to 8 comes first here, because code 37 reads P(43) with y(9) and P(44)
  // with y(8). The exchanges 12 to 14 and 18 to 19 start with the forward direction instead.
  p.exchange(9, 8);                                                             // P43
  p.exchange(8, 9);                                                             // P44
  p.loss(8);                                                                    // P45
  p.conversion(9, 11);                                                          // P46-P47
  p.conversion(11, 9);                                                          // P48-P49
  p.linear("k_ass16", "rate constant of the association of states 14 and 9 into 16");
  p.linear("k_dis16", "rate constant of the dissociation of the complex 16 into 9 and 14");
  p.loss(9);                                                                       // P52
  p.removal(10);                                                                   // P53-P55
  p.removal(11);                                                                   // P56-P58
  p.linear("k_p12", "rate constant of the production of state 12 from state 3");   // P59
  p.conversion(12, 13);                                                            // P60-P61
  p.conversion(13, 12);                                                            // P62-P63
  p.exchange(12, 14);                                                              // P64
  p.exchange(14, 12);                                                              // P65
  p.loss(12);                                                                      // P66
  p.removal(13);                                                                   // P67-P69
  p.conversion(14, 15);                                                            // P70-P71
  p.conversion(15, 14);                                                            // P72-P73
  p.loss(14);                                                                      // P74
  p.removal(15);                                                                   // P75-P77
  p.removal(16);                                                                   // P78-P80
  p.production(17, false);                                                         // P81-P83
  p.removal(17, 23);                                                               // P84-P86
  p.linear("k_p18", "rate constant of the production of state 18 from state 17");  // P87
  p.exchange(18, 19);                                                              // P88
  p.exchange(19, 18);                                                              // P89
  p.removal(18);                                                                   // P90-P92
  p.removal(19);                                                                   // P93-P95
  for (int s = 20; s <= 23; ++s) {                                                 // P96-P99
    p.linear("v_c" + num(s), "constant production rate of state " + num(s));
  }
  // driven[k] is the protein state made from constitutive transcript 20 + k, so k = 2 gives P102,
  // k_p12c, for state 12 from state 22. The final c separates it from k_p12 (P59), the production
  // of the same state from its regulated transcript.
  const std::array<int, 4> driven{4, 5, 12, 18};  // P100-P103
  for (int k = 0; k < 4; ++k) {
    p.linear("k_p" + num(driven[k]) + "c", "rate constant of the production of state " +
                                               num(driven[k]) + " from state " + num(20 + k));
  }
  return p;
}

// The table is built on the first call and then shared read-only; Names objects copy the names out
// of it, so a rename in one of them does not reach the table or another object.
const ParamTable& params() {
  static const ParamTable table = [] {
    ParamTable t = makeParams();
    // This compares the count alone. Two terms of equal length in swapped places would pass, so
    // the order in makeParams still has to be checked against the formulas.
    if (t.names.size() != static_cast<std::size_t>(kNumParams)) {
      throw std::logic_error("The parameter names do not cover the model's parameters.");
    }
    return t;
  }();
  return table;
}

// How an output code is named: a kind and the states it concerns (a state value is the
// state's own name). kind "prod" with two states is the production of the first from the second.
struct Code {
  const char* kind;
  // a is the state that the name starts with. b is the second state, or 0 when the name has just
  // one, as with removals and with complexes, which are named by the complex and not by its two
  // parts.
  int a, b;
  const char* role;
};

// Expects a code from 1 to 67, as recognisedCode returns it; the index is not checked here. Code
// 29 is rates[29 - 20], the conversion of 4 into 6, and code 55 is constitutive[55 - 52], the
// production of state 4 from state 20. Rows must therefore stay in code order, in step with the
// formula table of the outputs.
Code codeOf(int c) {
  static const std::array<Code, 32> rates{{
      {"prod", 1, 0, "production rate of state 1"},
      {"rem", 1, 0, "removal rate of state 1"},
      {"prod", 2, 0, "production rate of state 2"},
      {"rem", 2, 0, "removal rate of state 2"},
      {"prod", 3, 0, "production rate of state 3"},
      {"rem", 3, 0, "removal rate of state 3"},
      {"prod", 17, 0, "production rate of state 17"},
      {"rem", 17, 0, "removal rate of state 17"},
      {"prod", 4, 1, "production rate of state 4 from state 1"},
      {"conv", 4, 6, "net conversion rate of 4 into 6"},
      {"rem", 6, 0, "removal rate of state 6"},
      {"prod", 5, 2, "production rate of state 5 from state 2"},
      {"conv", 5, 7, "net conversion rate of 5 into 7"},
      {"rem", 7, 0, "removal rate of state 7"},
      {"assoc", 8, 0, "net association rate of 4 and 5 into 8"},
      {"conv", 8, 10, "net conversion rate of 8 into 10"},
      {"rem", 10, 0, "removal rate of state 10"},
      {"exch", 8, 9, "net exchange rate from 8 to 9"},
      {"conv", 9, 11, "net conversion rate of 9 into 11"},
      {"rem", 11, 0, "removal rate of state 11"},
      {"prod", 12, 3, "production rate of state 12 from state 3"},
      {"conv", 12, 13, "net conversion rate of 12 into 13"},
      {"rem", 13, 0, "removal rate of state 13"},
      {"exch", 12, 14, "net exchange rate from 12 to 14"},
      {"conv", 14, 15, "net conversion rate of 14 into 15"},
      {"rem", 15, 0, "removal rate of state 15"},
      {"assoc", 16, 0, "net association rate of 9 and 14 into 16"},
      {"rem", 16, 0, "removal rate of state 16"},
      {"prod", 18, 17, "production rate of state 18 from state 17"},
      {"rem", 18, 0, "removal rate of state 18"},
      {"exch", 18, 19, "net exchange rate from 18 to 19"},
      {"rem", 19, 0, "removal rate of state 19"},
  }};
  static const std::array<Code, 16> constitutive{{
      {"", 20, 0, "value of state 20"},
      {"prod", 20, 0, "production rate of state 20"},
      {"rem", 20, 0, "removal rate of state 20"},
      {"prod", 4, 20, "production rate of state 4 from state 20"},
      {"", 21, 0, "value of state 21"},
      {"prod", 21, 0, "production rate of state 21"},
      {"rem", 21, 0, "removal rate of state 21"},
      {"prod", 5, 21, "production rate of state 5 from state 21"},
      {"", 22, 0, "value of state 22"},
      {"prod", 22, 0, "production rate of state 22"},
      {"rem", 22, 0, "removal rate of state 22"},
      {"prod", 12, 22, "production rate of state 12 from state 22"},
      {"", 23, 0, "value of state 23"},
      {"prod", 23, 0, "production rate of state 23"},
      {"rem", 23, 0, "removal rate of state 23"},
      {"prod", 18, 23, "production rate of state 18 from state 23"},
  }};
  // The role is the same text for all of these codes, without the state's number; outputRole adds
  // that itself.
  if (c <= kLastStateCode) return {"", c, 0, "value of state"};
  if (c <= kLastRateCode) return rates[static_cast<std::size_t>(c - kFirstRateCode)];
  return constitutive[static_cast<std::size_t>(c - kFirstConstitutiveCode)];
}

// Reads a whole number filling text; -1 when it is none.
int wholeNumber(std::string_view text) {
  int v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end test refuses trailing text such as "14x", and an overflowing number sets ec.
  // from_chars accepts a minus sign, hence the test for v < 0, which also keeps -1 free to mean
  // "no number". Zero passes, so callers check the lower bound themselves.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || v < 0) return -1;
  return v;
}

// The number of a numbered form `<letter><k>` (also `code<k>` or `code <k>` for letter 'O'), or
// -1.
int numbered(std::string_view text, char letter) {
  if (letter == 'O' && text.starts_with("code")) {
    text.remove_prefix(4);
    if (text.starts_with(' ')) text.remove_prefix(1);  // "code 4" as the tables say it
    return wholeNumber(text);
  }
  // A letter alone is no numbered form, and the letter is case-sensitive: "S14" gives 14 for 'S',
  // while "s14" and "S14x" give -1.
  if (text.size() < 2 || text[0] != letter) return -1;
  return wholeNumber(text.substr(1));
}

}  // namespace

bool isValidName(std::string_view text) {
  // The cast is needed because the character functions are undefined for negative values, which a
  // plain char can hold for bytes beyond ASCII.
  if (text.empty() || !(std::isalpha(static_cast<unsigned char>(text[0])) || text[0] == '_')) {
    return false;
  }
  for (char ch : text) {
    if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_')) return false;
  }
  // Refusing numbered forms keeps lookups unambiguous, since they try the number before the names.
  // The range plays no part: "S99" is refused too, though there is no state 99, while "S4x" is a
  // valid name.
  return numbered(text, 'S') < 0 && numbered(text, 'P') < 0 && numbered(text, 'O') < 0;
}

// The output names start empty, which tells output to derive each one from the current state
// names.
Names::Names() : m_outputs(kNumCodes) {
  m_states.reserve(kStates.size());
  for (const Entry& e : kStates) m_states.emplace_back(e.name);
  m_params = params().names;
}

Names Names::forFolder(const std::filesystem::path& dir, const std::string& model) {
  Names n;
  const std::filesystem::path file = dir / (model + ".names");
  std::error_code ec;
  // With an error code, exists reports a path that cannot be examined as false instead of
  // throwing, so the default names are then used. A file that exists but is faulty makes readFile
  // throw, and no Names object is returned.
  if (std::filesystem::exists(file, ec)) n.readFile(file);
  return n;
}

// Renames take effect line by line, each checked against the names in force at that point. To give
// state 1 the name tx2, a line renaming S2 has to come first. When a line throws, the renames of
// earlier lines remain in this object.
void Names::readFile(const std::filesystem::path& file) {
  constexpr std::uintmax_t kLimit = 1 << 20;  // a names file is a few hundred short lines
  std::error_code ec;
  // On failure file_size returns the largest possible value, which exceeds the limit, so ec must
  // be tested as well, and after the call that sets it. The failure is then left to the opening of
  // the file below to report.
  if (std::filesystem::file_size(file, ec) > kLimit && !ec) {
    throw std::runtime_error(file.string() + " is larger than a names file can be (1 MiB).");
  }
  std::ifstream in(file);
  if (!in) throw std::runtime_error("Cannot open the names file " + file.string() + ".");
  std::string line;
  for (int lineNo = 1; std::getline(in, line); ++lineNo) {
    // The cut is made wherever # stands, so a remark may follow a rename on the same line. A name
    // can't contain # in any case.
    if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::vector<std::string> words;
    std::size_t i = 0;
    // Splits the line at white space: i skips to the start of a word and j runs to its end. A
    // carriage return counts as white space, so files with Windows line ends read the same. With
    // trailing blanks j equals i at the end, and no empty word is added.
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      std::size_t j = i;
      while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
      if (j > i) words.push_back(line.substr(i, j - i));
      i = j;
    }
    if (words.empty()) continue;
    const std::string where = file.string() + ", line " + std::to_string(lineNo);
    if (words.size() != 2) {
      std::string m = where;
      m += ": \"";
      m += line;
      m += "\" is not a numbered quantity and one name (e.g. S14 Bmal1).";
      throw std::runtime_error(m);
    }
    // rename knows nothing of the file, so its message is passed on with the file and line number
    // put in front.
    try {
      rename(words[0], words[1]);
    } catch (const std::exception& e) {
      throw std::runtime_error(where + ": " + e.what());
    }
  }
  // getline ends the loop both at the end of the file and on a read error; bad() singles out the
  // error, so that a partly read file is not taken for a complete one.
  if (in.bad()) throw std::runtime_error("Cannot read the names file " + file.string() + ".");
}

void Names::rename(std::string_view which, std::string_view name) {
  if (!isValidName(name)) {
    throw std::runtime_error(
        "\"" + std::string(name) +
        "\" is not a valid name (a letter or _, then letters, digits or _; not a numbered form "
        "such as S4 or P13).");
  }
  // The three forms begin differently, so at most one of s, p and c is a number and at most one of
  // the assignments at the end applies.
  const int s = numbered(which, 'S'), p = numbered(which, 'P'), c = numbered(which, 'O');
  const bool isState = s >= 1 && s <= kNumStates, isParam = p >= 1 && p <= kNumParams,
             isCode = c >= 1 && c <= kNumCodes;
  if (!isState && !isParam && !isCode) {
    throw std::runtime_error("\"" + std::string(which) +
                             "\" names no quantity: S1 to S23, P1 to P103 or O1 to O67.");
  }
  // The name has passed isValidName, so it is neither a number nor a numbered form, and these
  // lookups can match it by name alone. Each gives 0 when nobody holds it.
  const int heldState = findState(name), heldParam = findParam(name), heldCode = findOutput(name);
  // A quantity may be given the name it already has. For a state that needs the last clause,
  // because its value code normally bears the same name: renaming S20 to ctx20 finds state 20 and
  // also code 52, which is kStateCodes[19]. Testing isState first also keeps s - 1 from indexing
  // the array when s is -1.
  const bool taken = (heldState && !(isState && heldState == s)) ||
                     (heldParam && !(isParam && heldParam == p)) ||
                     (heldCode && !(isCode && heldCode == c) &&
                      !(isState && heldCode == kStateCodes[static_cast<std::size_t>(s - 1)]));
  if (taken) {
    throw std::runtime_error("the name \"" + std::string(name) +
                             "\" is already taken by another quantity.");
  }
  // Names derived from a state are made on request, so this one assignment also changes the names
  // of its rates: with state 1 called x, code 20 becomes prod_x, unless that code has a name of
  // its own.
  if (isState) m_states[static_cast<std::size_t>(s - 1)] = name;
  if (isParam) m_params[static_cast<std::size_t>(p - 1)] = name;
  if (isCode) m_outputs[static_cast<std::size_t>(c - 1)] = name;
}

const std::string& Names::state(int k) const {
  if (k < 1 || k > kNumStates) throw std::out_of_range("No state " + num(k) + ".");
  return m_states[static_cast<std::size_t>(k - 1)];
}

const std::string& Names::param(int k) const {
  if (k < 1 || k > kNumParams) throw std::out_of_range("No parameter " + num(k) + ".");
  return m_params[static_cast<std::size_t>(k - 1)];
}

std::string Names::output(double c) const {
  const int code = recognisedCode(c);
  if (code == 0) {
    // The bound of 1e9 keeps the conversion to an integer defined. So 70 gives "code70" and -3
    // gives "code-3", while 20.5, NaN and 1e12 all give "code_unknown".
    if (std::isfinite(c) && c == std::floor(c) && std::fabs(c) < 1e9) {
      return "code" + std::to_string(static_cast<long long>(c));
    }
    return "code_unknown";
  }
  // A name given to the code itself takes precedence over the derived one.
  if (!m_outputs[static_cast<std::size_t>(code - 1)].empty()) {
    return m_outputs[static_cast<std::size_t>(code - 1)];
  }
  const Code d = codeOf(code);
  // An empty kind marks a state value, which bears the state's name as it is: code 52 gives ctx20.
  if (d.kind[0] == '\0') return state(d.a);
  std::string n = std::string(d.kind) + "_" + state(d.a);
  // Only productions use "_from_": code 28 becomes prod_prot4_from_tx1 and code 29
  // conv_prot4_mod6. Code 34 has no second state and stays assoc_cplx8.
  if (d.b != 0) n += (std::string(d.kind) == "prod" ? "_from_" : "_") + state(d.b);
  return n;
}

const std::string& Names::stateRole(int k) {
  // The table holds plain character pointers, so the roles are copied into strings once, giving
  // the returned reference something lasting to refer to.
  static const std::vector<std::string> roles = [] {
    std::vector<std::string> r;
    r.reserve(kStates.size());
    for (const Entry& e : kStates) r.emplace_back(e.role);
    return r;
  }();
  if (k < 1 || k > kNumStates) throw std::out_of_range("No state " + num(k) + ".");
  return roles[static_cast<std::size_t>(k - 1)];
}

const std::string& Names::paramRole(int k) {
  if (k < 1 || k > kNumParams) throw std::out_of_range("No parameter " + num(k) + ".");
  return params().roles[static_cast<std::size_t>(k - 1)];
}

std::string Names::outputRole(double c) {
  const int code = recognisedCode(c);
  if (code == 0) return "not an output code: recorded as 0";
  if (code <= kLastStateCode) return "value of state " + num(code);
  return codeOf(code).role;
}

std::vector<std::string> Names::outputColumns(const std::vector<double>& codes) const {
  std::vector<std::string> cols;
  for (double c : codes) {
    const std::string base = output(c);
    std::string n = base;
    // Tries .2, .3 and so on until the name is new among the columns so far: codes 1, 1, 1 give
    // tx1, tx1.2 and tx1.3. Valid names contain no dot, so a marked repeat can't coincide with
    // another code's name.
    for (int k = 2; std::find(cols.begin(), cols.end(), n) != cols.end(); ++k) {
      n = base + "." + std::to_string(k);
    }
    cols.push_back(n);
  }
  return cols;
}

int Names::findState(std::string_view text) const {
  // The numbered form is tried first, then a bare number, then the names. A number out of range
  // falls through to the names, matches none there, and gives 0.
  int k = numbered(text, 'S');
  if (k < 0) k = wholeNumber(text);
  if (k >= 1 && k <= kNumStates) return k;
  for (std::size_t i = 0; i < m_states.size(); ++i) {
    if (m_states[i] == text) return static_cast<int>(i) + 1;
  }
  return 0;
}

int Names::findParam(std::string_view text) const {
  int k = numbered(text, 'P');
  if (k < 0) k = wholeNumber(text);
  // There is no upper bound here, because parameter vectors may be longer than the 103 that the
  // equations read: "P150" gives 150. A caller must check the range before passing the result to
  // param, which throws past 103.
  if (k >= 1) return k;
  for (std::size_t i = 0; i < m_params.size(); ++i) {
    if (m_params[i] == text) return static_cast<int>(i) + 1;
  }
  return 0;
}

int Names::findOutput(std::string_view text) const {
  int c = numbered(text, 'O');
  if (c < 0) c = wholeNumber(text);
  if (c >= 1 && c <= kNumCodes) return c;
  // Any text that is a number is settled by now, so one outside 1 to 67 gives 0 without a search.
  if (c >= 0 || text.empty()) return 0;
  // Compares with the names as output makes them now, so renamed states are found under their new
  // names: prod_tx1 gives 20 until state 1 is renamed. A state's name gives its value code, which
  // differs from its number from state 20 on: ctx21 gives 56.
  for (int code = 1; code <= kNumCodes; ++code) {
    if (output(code) == text) return code;
  }
  return 0;
}

}  // namespace model
