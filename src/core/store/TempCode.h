// The host's temporary access code and its store "temp_code.json" in the data
// folder, where the code is kept only DPAPI-protected ("code_enc"). When and
// how often the code is renewed is the host engine's decision.
#pragma once

#include <cstdint>
#include <string>

namespace kelvaron {

inline constexpr const char kTempCodeDigits[] = "0123456789";
// Lower case, without 0, 1, l and o, which are easily mistaken.
inline constexpr const char kTempCodeLetters[] = "23456789abcdefghijkmnpqrstuvwxyz";

struct TempCode {
  std::string code;     // 6, 8 or 10 characters; empty when none could be made
  bool letters = false;  // drawn from kTempCodeLetters rather than kTempCodeDigits
  int64_t created = 0;  // milliseconds since 1970 (UTC)
};

// A length other than 8 or 10 gives 6 characters, each equally likely. The
// code is empty when the system's random generator fails: a guessable code
// must never be shown or accepted.
TempCode make_temp_code(int length, bool letters, int64_t created);

// False, with `out` untouched, when no stored code can be read.
bool load_temp_code(TempCode* out);

// False when the code could not be stored; the stored file is then removed
// (or emptied), so that an older, revoked code cannot come back at the next
// start.
bool save_temp_code(const TempCode& code);

}  // namespace kelvaron
