// Creation of the node database with its nine tables and the default settings.
#pragma once

#include "korvane/util/export.hpp"

namespace korvane::generate_database {

// Creates the node database, its tables and the default settings, printing each stage. When the
// node database exists, prints "The database already exists." and ends the process with status
// -1. The file is created readable and writable by its owner only. It is built under a temporary
// name in the program directory, in one transaction, and takes its name only when complete, so
// a failure or a kill leaves no node database (temporaries of ended processes are removed by the
// next creation). When something other than a file holds the name, prints the engine's "unable
// to open database file" and "There were errors.". Engine and file-system errors are thrown.
KORVANE_EXPORT void create_software_database();

// Replaces every setting by the defaults in one transaction. Prints
// "The database does not yet exists." when there is no node database.
KORVANE_EXPORT void set_database_default_values();

}  // namespace korvane::generate_database
