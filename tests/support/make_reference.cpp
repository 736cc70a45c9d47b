// Writes the piecewise reference of a clock job of tests/data to standard output: the state at
// every whole hour from 0 to 240, integrated from States.txt piece by piece between the light
// switches with the tight method of piecewise_reference. Run from the build folder:
//   tests/make_reference clock > ../../tests/data/clock/reference-piecewise.tsv
// Another method and tolerances may follow the folder, to check the reference against them.
#include <cstdio>
#include <string>
#include <vector>

#include "support/piecewise_reference.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 5) {
    std::fprintf(stderr, "usage: make_reference clock|clock-stiff [method RelTol AbsTol]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const auto& job = clock_data::readJob(dir);
  auto tight = piecewise_reference::tightFor(dir);
  if (argc == 5) tight = {argv[2], std::stod(argv[3]), std::stod(argv[4])};
  std::vector<double> hours;
  for (int h = 0; h <= 240; ++h) hours.push_back(h);
  std::printf(
      "# time, then states 1 to 23: 240 h of light-dark from States.txt, every hour; %s at "
      "RelTol %g, AbsTol %g, integrated piece by piece between the light switches with the "
      "light of each piece held fixed\n",
      tight.method.c_str(), tight.relTol, tight.absTol);
  piecewise_reference::integrate(job, tight, 0, job.y0, 240, hours,
                                 [](double t, const solvers::Vector& y) {
                                   std::printf("%.17g", t);
                                   for (double v : y) std::printf("\t%.17g", v);
                                   std::printf("\n");
                                 });
  return 0;
}
