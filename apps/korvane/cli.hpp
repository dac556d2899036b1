// The korvane program: the operator's commands on a node directory prepared by korvane-setup.
#pragma once

namespace korvane::cli {

// Parses the command line, runs the command and returns the exit status: 0 done, 1 failed (one
// "korvane: ..." line on standard error), 2 usage error, 130 interrupted by Ctrl-C.
int run(int argc, char** argv);

}  // namespace korvane::cli
