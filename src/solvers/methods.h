// The table of the seven initial-value methods: keyword, family, order, kind and factory. The
// runner, the tests and the benchmarks read it; a new method is its own file and one row here.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "solvers/stepper.h"

namespace solvers {

std::unique_ptr<Stepper> makeOde45();
std::unique_ptr<Stepper> makeOde23();
std::unique_ptr<Stepper> makeOde113();
std::unique_ptr<Stepper> makeOde23s();
std::unique_ptr<Stepper> makeOde23t();
std::unique_ptr<Stepper> makeOde23tb();
std::unique_ptr<Stepper> makeOde15s();

/// Makes a fresh stepper of one method.
using StepperFactory = std::unique_ptr<Stepper> (*)();

enum class Family { kNonStiff, kStiff };
enum class Kind { kOneStep, kMultistep };

struct Method {
  std::string_view keyword;
  Family family;
  int order;  ///< order of the formula that advances; the highest one for variable order
  Kind kind;
  StepperFactory make;
};

/// The methods in the order the runner tests the keywords.
inline constexpr std::array<Method, 7> kMethods = {{
    {"ode45", Family::kNonStiff, 5, Kind::kOneStep, makeOde45},
    {"ode23", Family::kNonStiff, 3, Kind::kOneStep, makeOde23},
    {"ode113", Family::kNonStiff, 13, Kind::kMultistep, makeOde113},
    {"ode23s", Family::kStiff, 2, Kind::kOneStep, makeOde23s},
    {"ode23t", Family::kStiff, 2, Kind::kOneStep, makeOde23t},
    {"ode23tb", Family::kStiff, 2, Kind::kOneStep, makeOde23tb},
    {"ode15s", Family::kStiff, 5, Kind::kMultistep, makeOde15s},
}};

/// Returns the method a keyword names (letter case counts), or nullptr when it names none.
inline const Method* findMethod(std::string_view keyword) {
  for (const Method& m : kMethods) {
    if (m.keyword == keyword) return &m;
  }
  return nullptr;
}

/// The keywords joined as "a, b, ... or g", for messages that list the choices.
inline std::string methodKeywords(std::string_view lastJoin = " or ") {
  std::string s;
  for (std::size_t i = 0; i < kMethods.size(); ++i) {
    if (i > 0) s += i + 1 == kMethods.size() ? lastJoin : std::string_view(", ");
    s += kMethods[i].keyword;
  }
  return s;
}

}  // namespace solvers
