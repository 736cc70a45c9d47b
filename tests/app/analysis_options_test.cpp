// The analyses' choice of df/dy: the exact Jacobian by default with every method, differences
// when --jacobian asks for them; the model's pattern of df/dy handed in either way.
#include "app/analysis_options.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* method;
  const char* jacobian;  // as given, "" when not
  bool exact;
};

TEST(AnalysisOptions, ExactJacobianByDefaultDifferencesOnRequest) {
  const Case cases[] = {
      {"ode15s", "", true},     {"ode23s", "", true},
      {"ode23t", "", true},     {"ode23tb", "", true},
      {"ode45", "", true},      {"ode23", "", true},
      {"ode113", "", true},     {"ode15s", "differences", false},
      {"ode45", "exact", true}, {"ode113", "differences", false},
  };
  for (const Case& c : cases) {
    app::AnalysisArgs a;
    a.method = c.method;
    a.jacobian = c.jacobian;
    const analysis::OrbitRequest rq = app::orbitRequest(a, analysis::ClockJob{});
    EXPECT_EQ(static_cast<bool>(rq.integration.jacobian), c.exact)
        << c.method << " --jacobian '" << c.jacobian << "'";
    EXPECT_EQ(rq.integration.jacobianPattern, analysis::clockJacobianPattern()) << c.method;
  }
  // Without --method the job's solver is used, with the same default.
  app::AnalysisArgs a;
  analysis::ClockJob job;
  job.method = "ode15s";
  EXPECT_TRUE(app::orbitRequest(a, job).integration.jacobian);
  job.method = "ode45";
  EXPECT_TRUE(app::orbitRequest(a, job).integration.jacobian);
  a.jacobian = "differences";
  EXPECT_FALSE(app::orbitRequest(a, job).integration.jacobian);
}

TEST(AnalysisOptions, JacobianOptionParsesAndRefusesOtherWords) {
  for (const char* word : {"exact", "differences"}) {
    CLI::App cmd;
    app::AnalysisArgs a;
    app::addAnalysisOptions(cmd, a);
    const char* argv[] = {"orbit", "--jacobian", word};
    EXPECT_NO_THROW(cmd.parse(3, argv)) << word;
    EXPECT_EQ(a.jacobian, word);
  }
  CLI::App cmd;
  app::AnalysisArgs a;
  app::addAnalysisOptions(cmd, a);
  const char* argv[] = {"orbit", "--jacobian", "auto"};
  EXPECT_THROW(cmd.parse(3, argv), CLI::ValidationError);
}

}  // namespace
