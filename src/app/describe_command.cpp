// `vantik describe`: the names and roles of the model's states, parameters and output codes,
// with a job's values beside them.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <optional>

#include "app/commands.h"
#include "driver/job.h"
#include "model/layout.h"
#include "model/names.h"
#include "scan/csv.h"

namespace app {

// Registers the subcommand, whose callback prints one tab-separated table of states, parameters
// and output codes. The job folder is optional: with one, its names and values fill the table;
// without one, default-constructed names are used and the value column holds dashes. Small lambdas
// format the cells and append rows to a single string.
void addDescribeCommand(CLI::App& app) {
  struct Args {
    std::string dir;
    std::string model;
  };
  auto args = std::make_shared<Args>();
  CLI::App* cmd = app.add_subcommand(
      "describe",
      "Lists every state, parameter and output code with its name and role, and with a job "
      "folder's values (states, parameters, the codes its .ops file records). A <model>.names "
      "file in the folder (lines such as `S14 Bmal1`) renames quantities.");
  cmd->add_option("JOB_DIR", args->dir, "A job folder (only read)");
  cmd->add_option("--model", args->model, "The model's name (default: the folder's .ops file)");
  cmd->callback([args] {
    std::optional<driver::Job> job;
    model::Names names;
    if (!args->dir.empty()) {
      // The job is read first because its model name, not the possibly empty --model text, selects
      // the names.
      job = driver::jobFromFolder(args->dir, args->model, 1);
      names = model::Names::forFolder(args->dir, job->model);
    }
    // Takes k from 1, so k = 3 reads element 2; a null vector or one shorter than k gives a dash.
    const auto value = [](const std::vector<double>* v, int k) {
      std::string s;
      if (v && static_cast<std::size_t>(k) <= v->size()) {
        scan::appendNumber(s, (*v)[static_cast<std::size_t>(k - 1)]);
      } else {
        s = "-";
      }
      return s;
    };
    std::string out = "kind\tid\tname\tvalue\trole\n";
    const auto numbered = [](char letter, int k) {
      std::string s(1, letter);
      s += std::to_string(k);
      return s;
    };
    const auto line = [&](const char* kind, const std::string& id, const std::string& name,
                          const std::string& v, const std::string& role) {
      out += std::string(kind) + "\t" + id + "\t" + name + "\t" + v + "\t" + role + "\n";
    };
    for (int k = 1; k <= model::kNumStates; ++k) {
      line("state", numbered('S', k), names.state(k), value(job ? &job->states : nullptr, k),
           model::Names::stateRole(k));
    }
    for (int k = 1; k <= model::kNumParams; ++k) {
      line("param", numbered('P', k), names.param(k), value(job ? &job->params : nullptr, k),
           model::Names::paramRole(k));
    }
    for (int c = 1; c <= model::kNumCodes; ++c) {
      std::string recorded = "-";
      // A dash means no job was given, "not recorded" that the job's codes lack this one. The
      // first match counts, from 1: with codes 5 and 9, code 9 is column 2.
      if (job) {
        recorded = "not recorded";
        for (std::size_t j = 0; j < job->outputCodes.size(); ++j) {
          if (job->outputCodes[j] == c) {
            recorded = "column " + std::to_string(j + 1);
            break;
          }
        }
      }
      line("output", std::to_string(c), names.output(c), recorded, model::Names::outputRole(c));
    }
    // Printed only once complete, so an exception earlier leaves no partial table on standard
    // output.
    std::fputs(out.c_str(), stdout);
  });
}

}  // namespace app
