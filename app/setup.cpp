/*
 * Defines `main` in korvane::setup, which returns 0, the success status.
 */
#include "app/setup.hpp"

namespace korvane::setup {

int main(int, char**) { return 0; }

}  // namespace korvane::setup
