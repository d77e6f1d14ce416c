/*
 * Forwards each call to the device code record, the local device facts or the identity key,
 * caching nothing and returning each string by value.
 */
#include "core/device/OwnDevice.h"

#include "core/link/Identity.h"
#include "core/link/IdentityKey.h"

namespace kelvaron {

std::string own_device_code() { return device_code().code; }

std::string own_device_name() { return local_device_facts().name; }

std::string own_fingerprint() { return identity_key().fingerprint(); }

std::string fingerprint_short_text(const std::string& fingerprint) { return short_fingerprint(fingerprint); }

}  // namespace kelvaron
