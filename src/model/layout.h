// The numbering of the clock model: its 23 states, its 103 parameters, its one input (the
// light level) and the space of output codes 1 to 67. States, parameters and codes are numbered
// from 1, as States.txt, Params.txt and the .ops file number them; the accessors below take
// those numbers, so the right-hand side reads like the equations.
#pragma once

#include <array>
#include <cstddef>

namespace model {

/// Number of state variables: y(1) to y(23).
inline constexpr int kNumStates = 23;
/// Number of parameters that the equations read: P(1) to P(103). Longer vectors are accepted.
inline constexpr int kNumParams = 103;
/// Output codes run from 1 to kNumCodes.
inline constexpr int kNumCodes = 67;

// Roles of the states that close the loops of the clock.
/// The activator: activates the production of states 1, 2 and 17.
inline constexpr int kActivator = 14;
/// The repressor: represses the production of state 3.
inline constexpr int kRepressor = 19;

// The output code space.
/// Codes 1 to 19 give states 1 to 19.
inline constexpr int kLastStateCode = 19;
/// Codes 20 to 51 give the rates of states 1 to 19.
inline constexpr int kFirstRateCode = 20;
inline constexpr int kLastRateCode = 51;
/// Codes 52 to 67: four blocks of four, one per constitutive transcript 20 to 23, in the order
/// value, production rate, removal rate, rate of the production it drives.
inline constexpr int kFirstConstitutiveCode = 52;
inline constexpr int kCodesPerConstitutive = 4;
/// The one code that reads the light level: the production rate of state 1.
inline constexpr int kLightCode = 20;

/// The codes of the 23 state values, in state order: the layout of a periodic-orbit seed.
inline constexpr std::array<int, kNumStates> kStateCodes{
    1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 52, 56, 60, 64};

/// Returns the code of the value of constitutive transcript s (20 to 23).
constexpr int valueCodeOfConstitutive(int s) {
  return kFirstConstitutiveCode + kCodesPerConstitutive * (s - 20);
}

static_assert(valueCodeOfConstitutive(20) == kStateCodes[19] &&
              valueCodeOfConstitutive(23) == kStateCodes[22] &&
              valueCodeOfConstitutive(23) + kCodesPerConstitutive - 1 == kNumCodes);

/// A read-only view of a vector numbered from 1, so that formulas index it as they are written.
/// The caller guarantees that every number used is in range. T is double, or a dual number
/// for exact derivatives.
template <class T>
class BasicOneBased {
 public:
  constexpr explicit BasicOneBased(const T* data) : m_data(data) {}
  constexpr const T& operator()(int k) const { return m_data[static_cast<std::size_t>(k - 1)]; }

 private:
  const T* m_data;
};

using OneBased = BasicOneBased<double>;

}  // namespace model
