// The output observables: one formula per output code in a table indexed by the code, with
// the grouping and the left-to-right order of terms that the right-hand side uses, so a rate
// that a derivative is made of matches it to rounding. The production rates of the regulated
// transcripts take the Hill fractions of the same evaluation, the very values its derivatives
// used. Only requested codes are computed.
#include "model/outputs.h"

#include <array>
#include <cstring>

#include "model/terms.h"

namespace model {

namespace {

using Observable = double (*)(OneBased y, OneBased P, const Regulation& r);

template <int k>
double stateValue(OneBased y, OneBased, const Regulation&) {
  return y(k);
}

// Entry c is the formula of code c; entry 0 is unused.
constexpr std::array<Observable, kNumCodes + 1> kObservables{
    nullptr,
    // 1 to 19: the values of states 1 to 19.
    stateValue<1>,
    stateValue<2>,
    stateValue<3>,
    stateValue<4>,
    stateValue<5>,
    stateValue<6>,
    stateValue<7>,
    stateValue<8>,
    stateValue<9>,
    stateValue<10>,
    stateValue<11>,
    stateValue<12>,
    stateValue<13>,
    stateValue<14>,
    stateValue<15>,
    stateValue<16>,
    stateValue<17>,
    stateValue<18>,
    stateValue<19>,
    // 20 to 27: production and removal of the regulated transcripts 1, 2, 3 and 17.
    [](OneBased, OneBased P, const Regulation& r) { return (r.light + 1) * P(1) * r.activation1; },
    [](OneBased y, OneBased P, const Regulation&) {
      return P(4) * (y(1) / (y(1) + P(5))) + P(6) * y(1);
    },
    [](OneBased, OneBased P, const Regulation& r) { return P(7) * r.activation2; },
    [](OneBased y, OneBased P, const Regulation&) {
      return P(10) * (y(2) / (y(2) + P(11))) + P(12) * y(2);
    },
    [](OneBased, OneBased P, const Regulation& r) { return P(13) * r.repression3; },
    [](OneBased y, OneBased P, const Regulation&) {
      return P(16) * (y(3) / (y(3) + P(17))) + P(18) * y(3);
    },
    [](OneBased, OneBased P, const Regulation& r) { return P(81) * r.activation17; },
    [](OneBased y, OneBased P, const Regulation&) {
      return P(84) * (y(17) / (y(17) + P(85))) + P(86) * y(17);
    },
    // 28 to 30: state 4 from state 1, conversion of 4 into 6, removal of 6.
    [](OneBased y, OneBased P, const Regulation&) { return P(19) * y(1); },
    [](OneBased y, OneBased P, const Regulation&) {
      return P(20) * (y(4) / (y(4) + P(21))) - P(22) * (y(6) / (y(6) + P(23)));
    },
    [](OneBased y, OneBased P, const Regulation&) {
      return P(33) * (y(6) / (y(6) + P(34))) + P(35) * y(6);
    },
    // 31 to 33: state 5 from state 2, conversion of 5 into 7, removal of 7.
    [](OneBased y, OneBased P, const Regulation&) { return P(27) * y(2); },
    [](OneBased y, OneBased P, const Regulation&) {
      return P(28) * (y(5) / (y(5) + P(29))) - P(30) * (y(7) / (y(7) + P(31)));
    },
    [](OneBased y, OneBased P, const Regulation&) {
      return P(36) * (y(7) / (y(7) + P(37))) + P(38) * y(7);
    },
    // 34 to 39: the complex 8, its modified form 10, its second pool 9 and that pool's
    // modified form 11.
    [](OneBased y, OneBased P, const Regulation&) { return (-P(24)) * y(8) + P(25) * y(4) * y(5); },
    [](OneBased y, OneBased P, const Regulation&) {
      return P(39) * (y(8) / (P(40) + y(8))) - P(41) * (y(10) / (P(42) + y(10)));
    },
    [](OneBased y, OneBased P, const Regulation&) {
      return P(53) * (y(10) / (y(10) + P(54))) + P(55) * y(10);
    },
    [](OneBased y, OneBased P, const Regulation&) { return (-P(43)) * y(9) + P(44) * y(8); },
    [](OneBased y, OneBased P, const Regulation&) {
      return P(46) * (y(9) / (P(47) + y(9))) - P(48) * (y(11) / (P(49) + y(11)));
    },
    [](OneBased y, OneBased P, const Regulation&) {
      return P(56) * (y(11) / (y(11) + P(57))) + P(58) * y(11);
    },
    // 40 to 45: state 12 from state 3, its modified form 13, its second pool 14 (the
    // activator) and the activator's modified form 15.
    [](OneBased y, OneBased P, const Regulation&) { return P(59) * y(3); },
    [](OneBased y, OneBased P, const Regulation&) {
      return P(60) * (y(12) / (P(61) + y(12))) - P(62) * (y(13) / (P(63) + y(13)));
    },
    [](OneBased y, OneBased P, const Regulation&) {
      return P(67) * (y(13) / (y(13) + P(68))) + P(69) * y(13);
    },
    [](OneBased y, OneBased P, const Regulation&) { return P(64) * y(12) - P(65) * y(14); },
    [](OneBased y, OneBased P, const Regulation&) {
      return P(70) * (y(14) / (P(71) + y(14))) - P(72) * (y(15) / (P(73) + y(15)));
    },
    [](OneBased y, OneBased P, const Regulation&) {
      return P(75) * (y(15) / (y(15) + P(76))) + P(77) * y(15);
    },
    // 46 and 47: the complex 16 of 9 and 14.
    [](OneBased y, OneBased P, const Regulation&) {
      return (-P(51)) * y(16) + P(50) * y(14) * y(9);
    },
    [](OneBased y, OneBased P, const Regulation&) {
      return P(78) * (y(16) / (y(16) + P(79))) + P(80) * y(16);
    },
    // 48 to 51: state 18 from state 17 and its second pool 19 (the repressor).
    [](OneBased y, OneBased P, const Regulation&) { return P(87) * y(17); },
    [](OneBased y, OneBased P, const Regulation&) {
      return P(90) * (y(18) / (y(18) + P(91))) + P(92) * y(18);
    },
    [](OneBased y, OneBased P, const Regulation&) { return P(88) * y(18) - P(89) * y(19); },
    [](OneBased y, OneBased P, const Regulation&) {
      return P(93) * (y(19) / (y(19) + P(94))) + P(95) * y(19);
    },
    // 52 to 55: constitutive transcript 20 (partner of 1): value, production, removal, and
    // the production of state 4 that it drives.
    stateValue<20>,
    [](OneBased, OneBased P, const Regulation&) { return P(96); },
    [](OneBased y, OneBased P, const Regulation&) {
      return P(4) * (y(20) / (y(20) + P(5))) + P(6) * y(20);
    },
    [](OneBased y, OneBased P, const Regulation&) { return P(100) * y(20); },
    // 56 to 59: constitutive transcript 21 (partner of 2), driving state 5.
    stateValue<21>,
    [](OneBased, OneBased P, const Regulation&) { return P(97); },
    [](OneBased y, OneBased P, const Regulation&) {
      return P(10) * (y(21) / (y(21) + P(11))) + P(12) * y(21);
    },
    [](OneBased y, OneBased P, const Regulation&) { return P(101) * y(21); },
    // 60 to 63: constitutive transcript 22 (partner of 3), driving state 12.
    stateValue<22>,
    [](OneBased, OneBased P, const Regulation&) { return P(98); },
    [](OneBased y, OneBased P, const Regulation&) {
      return P(16) * (y(22) / (y(22) + P(17))) + P(18) * y(22);
    },
    [](OneBased y, OneBased P, const Regulation&) { return P(102) * y(22); },
    // 64 to 67: constitutive transcript 23 (partner of 17), driving state 18.
    stateValue<23>,
    [](OneBased, OneBased P, const Regulation&) { return P(99); },
    [](OneBased y, OneBased P, const Regulation&) {
      return P(84) * (y(23) / (y(23) + P(85))) + P(86) * y(23);
    },
    [](OneBased y, OneBased P, const Regulation&) { return P(103) * y(23); },
};

// Entry c is the state whose value code c gives, or 0 for a rate: state values, the common
// request, are read without a call through the table.
constexpr std::array<int, kNumCodes + 1> kStateOfCode = [] {
  std::array<int, kNumCodes + 1> s{};
  for (int k = 0; k < kNumStates; ++k) s[static_cast<std::size_t>(kStateCodes[k])] = k + 1;
  return s;
}();

// The production rates of the regulated transcripts 1, 2, 3 and 17: the codes that read the
// Hill fractions.
constexpr std::array<int, 4> kRegulatedProductionCodes{kLightCode, 22, 24, 26};

}  // namespace

int recognisedCode(double c) {
  // Numeric equality with a whole number from 1 to 67: 20.5, NaN or 0 name nothing. The range
  // test comes first, so the conversion is always defined.
  if (!(c >= 1 && c <= kNumCodes)) return 0;
  const int code = static_cast<int>(c);
  return code == c ? code : 0;
}

double observable(int code, const Evaluation& e) { return kObservables[code](e.y, e.P, e.r); }

const OutputPlan& outputPlan(const std::vector<double>& codes) {
  // One plan per thread, made anew only when the list differs in a bit from the last one:
  // runs on one thread mostly request the same codes.
  thread_local OutputPlan plan;
  thread_local std::vector<double> planned;
  thread_local bool made = false;
  if (made && planned.size() == codes.size() &&
      (codes.empty() ||
       std::memcmp(planned.data(), codes.data(), codes.size() * sizeof(double)) == 0)) {
    return plan;
  }
  plan.states.clear();
  plan.rates.clear();
  plan.needsRegulation = false;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const int code = recognisedCode(codes[i]);
    if (code == 0) continue;
    const int state = kStateOfCode[static_cast<std::size_t>(code)];
    const auto index = static_cast<std::uint32_t>(i);
    if (state != 0) {
      auto& runs = plan.states;
      if (!runs.empty() &&
          runs.back().index + static_cast<std::uint32_t>(runs.back().count) == index &&
          runs.back().what + runs.back().count == state) {
        ++runs.back().count;
      } else {
        runs.push_back({index, state});
      }
    } else {
      plan.rates.push_back({index, code});
    }
    for (int c : kRegulatedProductionCodes) plan.needsRegulation |= code == c;
  }
  planned = codes;
  made = true;
  return plan;
}

void computeOutputs(const OutputPlan& plan, std::size_t size, const Evaluation& e,
                    std::vector<double>& out) {
  // The run driver sizes OUTPUT to the list; a shorter one is grown rather than written past.
  if (out.size() < size) out.resize(size, 0.0);
  // A repeated code is the same value wherever it stands, so the order of writing is free.
  double* o = out.data();
  for (const OutputPlan::Entry& s : plan.states) {
    std::memcpy(o + s.index, &e.y(s.what), static_cast<std::size_t>(s.count) * sizeof(double));
  }
  for (const OutputPlan::Entry& r : plan.rates) o[r.index] = observable(r.what, e);
}

void computeOutputs(const std::vector<double>& codes, const Evaluation& e,
                    std::vector<double>& out) {
  computeOutputs(outputPlan(codes), codes.size(), e, out);
}

}  // namespace model
