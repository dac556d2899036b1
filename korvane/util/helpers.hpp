// Small helpers for the node: public address discovery, size text and gzip compression, one
// header each; this one includes them all.
#pragma once

#include "korvane/util/gzip.hpp"
#include "korvane/util/public_address.hpp"
#include "korvane/util/size_text.hpp"
