// The states each derivative of the clock model reads, as the equations write them.
#include "model/pattern.h"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "model/layout.h"

namespace model {

const std::vector<std::pair<int, int>>& jacobianPattern() {
  // Per derivative (numbered from 1), the states (from 1) its formula reads: the Hill terms
  // read the activator 14 (states 1, 2, 17) and the repressor 19 (state 3).
  static const std::array<std::initializer_list<int>, kNumStates> reads{{
      {1, kActivator},
      {2, kActivator},
      {3, kRepressor},
      {1, 4, 5, 6, 8, 20},
      {2, 4, 5, 7, 8, 21},
      {4, 6},
      {5, 7},
      {4, 5, 8, 9, 10},
      {8, 9, 11, 14, 16},
      {8, 10},
      {9, 11},
      {3, 12, 13, 14, 22},
      {12, 13},
      {9, 12, 14, 15, 16},
      {14, 15},
      {9, 14, 16},
      {kActivator, 17},
      {17, 18, 19, 23},
      {18, 19},
      {20},
      {21},
      {22},
      {23},
  }};
  static const std::vector<std::pair<int, int>> pattern = [] {
    std::vector<std::pair<int, int>> p;
    for (int i = 0; i < kNumStates; ++i) {
      std::vector<int> cols(reads[static_cast<std::size_t>(i)]);
      std::sort(cols.begin(), cols.end());
      for (const int j : cols) p.emplace_back(i, j - 1);
    }
    return p;
  }();
  return pattern;
}

}  // namespace model
