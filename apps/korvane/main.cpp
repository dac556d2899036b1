// korvane: the node operator's command-line program.
#include "apps/korvane/cli.hpp"

int main(int argc, char** argv) { return korvane::cli::run(argc, argv); }
