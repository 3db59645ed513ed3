// The stack's narrow use of the registry: the TCP/IP parameters key of each interface.
#pragma once

#include "sim/net/iphlp.h"

#include <optional>
#include <string>

namespace sim::net::tcpipreg {

// Creates the key at an absolute path (\Registry\Machine\...) with any missing parents.
// False when the registry refuses.
bool CreateKeyPath(const std::u16string& path);
// A value under the key at an absolute path; nullopt when the key or the value is missing.
std::optional<RegistryValue> ReadValue(const std::u16string& path, const std::u16string& name);

} // namespace sim::net::tcpipreg
