#include "korvane/util/console.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>

namespace korvane {

namespace {

void append_escaped(std::string& out, unsigned char byte) {
  char escaped[8];
  std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
  out += escaped;
}

// The length of the valid UTF-8 sequence at the start of `text`, or 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
  }
  if (length == 0 || text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) return 0;
  }
  return length;
}

bool is_c1_control(std::string_view sequence) {
  return sequence.size() == 2 && static_cast<unsigned char>(sequence[0]) == 0xc2 &&
         static_cast<unsigned char>(sequence[1]) < 0xa0;
}

}  // namespace

std::string terminal_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text[0]);
    std::size_t taken = 1;
    if (byte < 0x80) {
      if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
        append_escaped(out, byte);
      } else {
        out += text[0];
      }
    } else if (const std::size_t length = utf8_sequence_length(text); length == 0) {
      append_escaped(out, byte);
    } else {
      taken = length;
      const std::string_view sequence = text.substr(0, length);
      if (is_c1_control(sequence)) {
        for (const char c : sequence) append_escaped(out, static_cast<unsigned char>(c));
      } else {
        out += sequence;
      }
    }
    text.remove_prefix(taken);
  }
  return out;
}

void print_line(std::span<const std::string> pieces) {
  std::string joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i != 0) joined += ' ';
    joined += pieces[i];
  }
  // Line feeds that end the text stay as they are: a text read as it stands (an address from
  // the responder, a key file) may end in a line break, which only adds empty lines.
  const std::size_t end = joined.find_last_not_of('\n') + 1;
  std::string line = terminal_safe(std::string_view(joined).substr(0, end));
  line.append(joined.size() - end, '\n');
  line += '\n';
  // One line is one write under one lock, so lines of several threads never interleave.
  static std::mutex output;
  const std::lock_guard lock(output);
  std::cout << line << std::flush;
}

void exit_process(int status) {
  std::cout.flush();
  std::fflush(stdout);
  std::exit(status);
}

}  // namespace korvane
