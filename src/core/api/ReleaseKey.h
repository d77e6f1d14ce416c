// The public half of the key that signs update manifests, as this build was
// given it (KELVARON_UPDATE_KEY_FILE; see the README): X then Y of a P-256
// point, 128 lower-case hex digits.
#pragma once

namespace kelvaron {

const char* built_in_release_key();

}  // namespace kelvaron
