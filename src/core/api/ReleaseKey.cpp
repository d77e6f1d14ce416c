// Compiled on its own: only this file changes with the key.
#include "core/api/ReleaseKey.h"

#define KELVARON_TEXT_OF(x) #x
#define KELVARON_TEXT(x) KELVARON_TEXT_OF(x)

namespace kelvaron {

const char* built_in_release_key() {
  static constexpr char kKey[] = KELVARON_TEXT(KELVARON_UPDATE_KEY);
  static_assert(sizeof kKey == 129, "the update key is 128 hex digits");
  return kKey;
}

}  // namespace kelvaron
