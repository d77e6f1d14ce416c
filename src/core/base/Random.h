// Random numbers from the system's preferred generator.
//
// Anything an attacker must not guess (access codes, relay request ids, keys,
// nonces) is drawn with random_bytes or the bool form of random_u32, which
// fail when the system generator fails. The plain random_u32() never fails
// and is only for values that need no secrecy.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvaron {

// Fills `length` bytes. On failure logs an error, leaves the content of `out`
// unspecified and returns false.
bool random_bytes(void* out, size_t length);

// A non-zero value (a draw of 0 becomes 1); false, with the error logged by
// random_bytes, when the system generator fails.
bool random_u32(uint32_t* out);

// A non-zero value. When the system generator fails it falls back to the
// process id mixed with the clock, which is guessable: never use it for a
// secret.
uint32_t random_u32();

#if defined(KELVARON_TEST_BUILD)
// Replaces the system generator (nullptr restores it) so tests can make it
// fail or answer known bytes.
using RandomSource = bool (*)(void* out, size_t length);
void set_random_source_for_tests(RandomSource source);
#endif

}  // namespace kelvaron
