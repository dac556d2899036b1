/*
 * Wipes through explicit_bzero, skipping empty ranges, whose pointer may be null.
 */
#include "korvane/util/secret.hpp"

#include <string.h>

namespace korvane {

void secure_wipe(void* data, std::size_t size) noexcept {
  if (size > 0) ::explicit_bzero(data, size);
}

}  // namespace korvane
