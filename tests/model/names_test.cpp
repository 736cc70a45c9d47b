// The names of the clock's quantities: the model's own scheme, the numbered forms beside it,
// and the renames of a names file.
#include "model/names.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "model/layout.h"
#include "support/test_support.h"

using ::testing::HasSubstr;

namespace {

// States and parameters share one set of seen names, so a state may not carry a parameter's name
// either. Output codes are checked against a set of their own, because a code that reports a state
// deliberately repeats that state's name.
TEST(Names, EveryQuantityHasItsOwnValidNameAndARole) {
  const model::Names n;
  std::set<std::string> seen;
  for (int k = 1; k <= model::kNumStates; ++k) {
    EXPECT_TRUE(model::isValidName(n.state(k))) << n.state(k);
    EXPECT_TRUE(seen.insert(n.state(k)).second) << n.state(k);
    EXPECT_FALSE(model::Names::stateRole(k).empty());
  }
  for (int k = 1; k <= model::kNumParams; ++k) {
    EXPECT_TRUE(model::isValidName(n.param(k))) << n.param(k);
    EXPECT_TRUE(seen.insert(n.param(k)).second) << "P" << k << " " << n.param(k);
    EXPECT_FALSE(model::Names::paramRole(k).empty());
  }
  std::set<std::string> codes;
  for (int c = 1; c <= model::kNumCodes; ++c) {
    EXPECT_TRUE(model::isValidName(n.output(c))) << n.output(c);
    EXPECT_TRUE(codes.insert(n.output(c)).second) << c << " " << n.output(c);
  }
  // The codes of the state values carry the states' names.
  for (int s = 1; s <= model::kNumStates; ++s) {
    // kStateCodes is indexed from 0 while states count from 1, hence the s - 1; the entry is the
    // output code that reports state s.
    EXPECT_EQ(n.output(model::kStateCodes[static_cast<std::size_t>(s - 1)]), n.state(s));
  }
}

TEST(Names, FollowTheModelLayout) {
  const model::Names n;
  EXPECT_EQ(n.state(model::kActivator), "activator");
  EXPECT_EQ(n.state(model::kRepressor), "repressor");
  EXPECT_EQ(n.param(1), "v_s1");
  EXPECT_THAT(model::Names::paramRole(1), HasSubstr("maximal production rate of state 1"));
  EXPECT_THAT(model::Names::paramRole(1), HasSubstr("before the light factor"));
  EXPECT_EQ(n.param(13), "v_s3");
  EXPECT_EQ(n.param(15), "n_r3");
  EXPECT_EQ(n.param(25), "k_ass8");
  EXPECT_EQ(n.param(74), "k_l14");
  EXPECT_EQ(n.param(89), "k_19_18");
  EXPECT_EQ(n.param(103), "k_p18c");
  EXPECT_EQ(n.output(20), "prod_tx1");
  EXPECT_EQ(n.output(43), "exch_prot12_activator");
  EXPECT_EQ(n.output(28), "prod_prot4_from_tx1");
  EXPECT_EQ(n.output(55), "prod_prot4_from_ctx20");
  // Codes 68 and 0 lie outside the output codes, yet asking for their names does not fail: they
  // get "code" plus the number, and the role text says that it is no output code.
  EXPECT_EQ(n.output(68), "code68");
  EXPECT_EQ(n.output(0), "code0");
  EXPECT_THAT(model::Names::outputRole(68), HasSubstr("not an output code"));
}

TEST(Names, NumberedFormsAndNamesFindTheSameQuantity) {
  const model::Names n;
  struct Case {
    const char* text;
    int state, param, output;
  };
  // Each row gives the text and what the three lookups return, with 0 for not found. A bare number
  // suits whichever kind is asked for, so "13" finds 13 three times. A state's name also finds the
  // code reporting it: "ctx23" is state 23 and code 64. "P104" comes back as 104, whereas "S24"
  // and "O68" find nothing.
  const Case cases[] = {
      {"S14", 14, 0, 0},      {"activator", 14, 0, 14},
      {"P13", 0, 13, 0},      {"v_s3", 0, 13, 0},
      {"13", 13, 13, 13},     {"O20", 0, 0, 20},
      {"code20", 0, 0, 20},   {"code 20", 0, 0, 20},
      {"prod_tx1", 0, 0, 20}, {"S24", 0, 0, 0},
      {"P104", 0, 104, 0},    {"O68", 0, 0, 0},
      {"nothing", 0, 0, 0},   {"", 0, 0, 0},
      {"ctx23", 23, 0, 64},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(n.findState(c.text), c.state) << c.text;
    EXPECT_EQ(n.findParam(c.text), c.param) << c.text;
    EXPECT_EQ(n.findOutput(c.text), c.output) << c.text;
  }
}

TEST(Names, ANamesFileRenamesStatesParametersAndCodesAndTheCodesFollow) {
  test_support::TempDir dir;
  // The sample covers the syntax a names file may use: a whole-line comment, a blank line, several
  // spaces between the fields and a comment after an entry.
  dir.write("clock.names",
            "# our lab's names\nS14 Bmal1\n\nP13  v_per   # comment\nO20 light_drive\n");
  const model::Names n = model::Names::forFolder(dir.path(), "clock");
  EXPECT_EQ(n.state(14), "Bmal1");
  EXPECT_EQ(n.findState("Bmal1"), 14);
  // A rename replaces the model's own name and adds no alias, so the old name no longer finds the
  // state. Numbered forms such as P13 keep working.
  EXPECT_EQ(n.findState("activator"), 0);
  EXPECT_EQ(n.output(14), "Bmal1");
  // The name of code 43 is built from the name of state 14, so it changes although the file has no
  // entry for that code.
  EXPECT_EQ(n.output(43), "exch_prot12_Bmal1");
  EXPECT_EQ(n.output(20), "light_drive");
  EXPECT_EQ(n.findParam("v_per"), 13);
  EXPECT_EQ(n.findParam("P13"), 13);
  // No names file: the model's own names.
  EXPECT_EQ(model::Names::forFolder(dir.path(), "other").state(14), "activator");
}

TEST(Names, ABadNamesFileIsRefusedNamingTheFileLineAndFault) {
  struct Case {
    const char* line;
    const char* says;
  };
  // "P3" is refused as a name because it would read as a numbered form. A missing name and a
  // surplus word give the same message, since an entry takes exactly one name.
  const Case cases[] = {
      {"S24 x", "names no quantity"},
      {"S14 P3", "not a valid name"},
      {"S14", "one name"},
      {"S14 tx2", "already taken"},
      {"S14 a-b", "not a valid name"},
      {"P1 v_s2", "already taken"},
      {"S14 Bmal1 extra", "one name"},
      {"X1 y", "names no quantity"},
  };
  for (const Case& c : cases) {
    test_support::TempDir dir;
    dir.write("clock.names", std::string("S1 first\n") + c.line + "\n");
    try {
      (void)model::Names::forFolder(dir.path(), "clock");
      ADD_FAILURE() << c.line << " was accepted";
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), HasSubstr("clock.names, line 2")) << c.line;
      EXPECT_THAT(e.what(), HasSubstr(c.says)) << c.line;
    }
  }
}

TEST(Names, RepeatedCodesGetColumnsOfTheirOwn) {
  const model::Names n;
  // The first occurrence of a code keeps the plain name and later ones count up from .2, so the
  // three 1s become tx1, tx1.2 and tx1.3. The unknown code 99 still gets a column, which keeps the
  // columns in step with the list.
  EXPECT_EQ(n.outputColumns({1, 20, 1, 99, 1}),
            (std::vector<std::string>{"tx1", "prod_tx1", "tx1.2", "code99", "tx1.3"}));
}

}  // namespace
