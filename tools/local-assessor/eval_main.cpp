// scamscope-eval: scores labelled message sets with the offline assessor's rules.
//   scamscope-eval [--verbose] [--min-auc X] FILE...
// Prints ROC AUC, accuracy at threshold 50 and the confusion counts for each file and each
// language in it; --verbose adds every misjudged message with its score and reason.
// Exit status 1 when a file cannot be read or (with --min-auc) a file falls below X; 2 for
// bad arguments.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "evaluation.hpp"

namespace {
constexpr const char* Usage =
    "usage: scamscope-eval [--verbose] [--min-auc X] FILE...\n"
    "FILE: one message per line, label<TAB>lang<TAB>text with label 1 = scam, 0 = ordinary\n";
}

int main(int argc, char** argv) {
  bool verbose = false;
  double minAuc = -1.0;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--verbose" || arg == "-v") {
      verbose = true;
    } else if (arg == "--min-auc" && i + 1 < argc) {
      char* end = nullptr;
      minAuc = std::strtod(argv[++i], &end);
      if (end == argv[i] || *end != '\0') {
        std::fprintf(stderr, "scamscope-eval: --min-auc needs a number\n");
        return 2;
      }
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(Usage, stdout);
      return 0;
    } else if (!arg.empty() && arg.front() == '-') {
      std::fprintf(stderr, "scamscope-eval: unknown option %s\n%s", arg.c_str(), Usage);
      return 2;
    } else {
      files.push_back(arg);
    }
  }
  if (files.empty()) {
    std::fputs(Usage, stderr);
    return 2;
  }
  return scamscope::assessor::evaluateFiles(files, verbose, minAuc, stdout, stderr);
}
