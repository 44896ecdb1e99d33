// Channel pieces of a journey text as the Markov encoder and the channel
// encoders read them (only leading and trailing blanks dropped, blank pieces
// skipped) and decimal ids.
#ifndef TESSIVAR_CHANNEL_TEXT_H
#define TESSIVAR_CHANNEL_TEXT_H

#include <cstddef>
#include <string>
#include <string_view>

namespace channel_text {

// True when the piece is empty or holds only blanks (the space character).
inline bool is_blank_piece(std::string_view p) {
  for (char ch : p)
    if (ch != ' ') return false;
  return true;
}

// The piece without its leading and trailing blanks; inner blanks and other
// white space stay.
inline std::string_view trim_blanks(std::string_view p) {
  std::size_t b = 0, e = p.size();
  while (b < e && p[b] == ' ') ++b;
  while (e > b && p[e - 1] == ' ') --e;
  return p.substr(b, e - b);
}

inline void append_decimal(std::string& out, unsigned long v) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) out.push_back(buf[--n]);
}

}  // namespace channel_text

#endif
