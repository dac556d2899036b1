// The setup run of korvane-setup.
#pragma once

namespace korvane::setup {

// Entry of the setup program: "--generate" as first argument creates the node database at
// start-up; returns the exit status.
int main(int argc, char** argv);

}  // namespace korvane::setup
