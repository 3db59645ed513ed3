// The stack's registry seam, over the machine's registry tree.
#include "sim/net/tcpipreg.h"

#include "sim/kernel/registry.h"

namespace sim::net::tcpipreg {

bool CreateKeyPath(const std::u16string& path) { return NT_SUCCESS(sim::registry::CreateKey(path)); }

std::optional<RegistryValue> ReadValue(const std::u16string& path, const std::u16string& name)
{
    std::optional<sim::registry::Value> value = sim::registry::GetValue(path, name);
    if (!value)
        return std::nullopt;
    return RegistryValue{value->type, value->data};
}

} // namespace sim::net::tcpipreg
