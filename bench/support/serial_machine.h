// A real-time machine with the filter on the composite device and sorvusbser for one serial
// function: what the serial benchmarks boot before they open their COM port.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "filter/flt.h"
#include "serial/serdev.h"
#include "sim/kernel/pnp.h"
#include "sim/machine/machine.h"
#include "sim/usb/usbbus.h"

namespace benchserial {

inline sim::registry::Value StringValue(std::u16string name, std::u16string_view text)
{
    sim::registry::Value value;
    value.name = std::move(name);
    value.type = REG_SZ;
    for (char16_t c : text)
        value.data.insert(value.data.end(), {UCHAR(c), UCHAR(c >> 8)});
    value.data.insert(value.data.end(), {0, 0});
    return value;
}

inline sim::registry::Value DwordValue(std::u16string name, ULONG v)
{
    sim::registry::Value value;
    value.name = std::move(name);
    value.type = REG_DWORD;
    value.data.resize(4);
    std::memcpy(value.data.data(), &v, 4);
    return value;
}

// Boots the machine and installs the drivers; the serial function with hardwareId gets portName
// in its hardware key and driverKey in its driver key. The modem is not plugged yet.
inline std::unique_ptr<sim::Machine> BootSerialMachine(std::u16string_view hardwareId, std::u16string className,
                                                        std::u16string_view portName,
                                                        std::vector<sim::registry::Value> driverKey = {})
{
    sim::MachineConfig config;
    config.kernel.realTime = true;
    auto machine = std::make_unique<sim::Machine>(config);
    machine->RegisterDriver(u"sorvfilter", FLT_DriverEntry);
    machine->RegisterDriver(u"sorvusbser", SERMAIN_DriverEntry);
    sim::pnp::DriverInstall composite;
    composite.service = std::u16string(sim::usb::kCompositeService);
    composite.lowerFilters = {u"sorvfilter"};
    composite.className = u"USB";
    machine->InstallDriver(u"USB\\VID_5E0A&PID_0410", composite);
    sim::pnp::DriverInstall function;
    function.service = u"sorvusbser";
    function.className = std::move(className);
    function.hardwareKeyValues = {StringValue(u"PortName", portName)};
    function.driverKeyValues = std::move(driverKey);
    machine->InstallDriver(hardwareId, function);
    return machine;
}

} // namespace benchserial
