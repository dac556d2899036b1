// The setup run of korvane-setup: makes sure the node database exists, provides the node's key
// pair (from the database, from the key files "secret_key" and "public_key" in the working
// directory, or newly generated), records the public address and prints the notice.
#pragma once

#include "korvane/util/export.hpp"
#include "korvane/util/helpers.hpp"

namespace korvane::setup {

// The setup run; the second form asks `responder` for the public address instead of the
// default IP responder. Prints every stage. One run at a time works on a node: the run holds a
// lock on the program directory throughout, and waits up to 30 s for another run to end.
// Throws when a step fails: korvane::Error when the wait runs out, and, naming the wrong file,
// before anything is stored, when the key files are not a usable 4096-bit key pair; the
// file-system, engine or crypto error otherwise.
KORVANE_EXPORT void setup();
KORVANE_EXPORT void setup(const helpers::IpResponder& responder);

// Entry of the setup program: "--generate" as first argument creates the node database at
// start-up when it is missing. Returns 0 after a complete run; when the run fails, prints
// "#Error: " and the reason as one line and returns 1.
KORVANE_EXPORT int main(int argc, char** argv);
KORVANE_EXPORT int main(int argc, char** argv, const helpers::IpResponder& responder);

}  // namespace korvane::setup
