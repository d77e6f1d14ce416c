// Where the host's TCP punch may dial. The controller names its public
// address in its TcpPunch message; the host connects there only when that is
// an address literal a punch can mean: a public one, or one of the same
// kind as the address the relay reported for this host (a relay on the LAN
// or on this computer sees private or loopback addresses on both sides).
// Never a name, a multicast, broadcast or unspecified address, and never a
// private or loopback address while the relay saw this host from outside:
// the punch is no way for a controller to make the host dial into its LAN.
#pragma once

#include <string>

namespace kelvaron {

enum class AddressScope { Public, Private, Loopback, Unusable };

// The scope of an IPv4 or IPv6 literal (brackets allowed); Unusable for
// anything else.
AddressScope address_scope(const std::string& text);
bool punch_target_allowed(const std::string& peer, const std::string& own_public);

}  // namespace kelvaron
