// korvane-setup: prepares a node directory (database, key pair, public address) once.
#include "korvane/setup/setup.hpp"

int main(int argc, char** argv) { return korvane::setup::main(argc, argv); }
