// Version queries: what the running machine reports as its operating system (the kernel's
// configuration), as a version record and as NTDDI comparisons.
#include <wdm.h>

#include "kernel.h"

namespace {

struct RunningVersion {
    ULONG major;
    ULONG minor;
    ULONG build;
    USHORT servicePack;
    UCHAR subversion; // the NTDDI byte that tells the releases of 10.0 apart
};

// The service packs of 6.0 and 6.1 are told by the build number.
USHORT ServicePackOf(ULONG major, ULONG minor, ULONG build)
{
    if (major == 6 && minor == 0)
        return build >= 6002 ? 2 : build >= 6001 ? 1 : 0;
    if (major == 6 && minor == 1)
        return build >= 7601 ? 1 : 0;
    return 0;
}

// The releases of 10.0 by their first build; their NTDDI subversions count up from 1.
constexpr struct {
    ULONG build;
    UCHAR subversion;
} kReleases10[] = {
    {10586, 0x01}, {14393, 0x02}, {15063, 0x03}, {16299, 0x04}, {17134, 0x05}, {17763, 0x06},
    {18362, 0x07}, {19041, 0x08}, {20348, 0x0A}, {22000, 0x0B}, {22621, 0x0C},
};

UCHAR SubversionOf(ULONG major, ULONG minor, ULONG build)
{
    UCHAR sub = 0;
    if (major == 10 && minor == 0)
        for (const auto& r : kReleases10)
            if (build >= r.build)
                sub = r.subversion;
    return sub;
}

RunningVersion Running()
{
    const sim::KernelConfig defaults;
    const sim::KernelConfig& c = sim::KernelRunning() ? sim::CurrentConfig() : defaults;
    return {c.osMajor, c.osMinor, c.osBuild, ServicePackOf(c.osMajor, c.osMinor, c.osBuild),
            SubversionOf(c.osMajor, c.osMinor, c.osBuild)};
}

} // namespace

NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW lpVersionInformation)
{
    ULONG size = lpVersionInformation->dwOSVersionInfoSize;
    if (size != sizeof(RTL_OSVERSIONINFOW) && size != sizeof(RTL_OSVERSIONINFOEXW))
        return STATUS_INVALID_PARAMETER;
    RunningVersion v = Running();
    lpVersionInformation->dwMajorVersion = v.major;
    lpVersionInformation->dwMinorVersion = v.minor;
    lpVersionInformation->dwBuildNumber = v.build;
    lpVersionInformation->dwPlatformId = VER_PLATFORM_WIN32_NT;
    memset(lpVersionInformation->szCSDVersion, 0, sizeof(lpVersionInformation->szCSDVersion));
    if (v.servicePack)
    {
        const char* text = "Service Pack ";
        size_t i = 0;
        for (; text[i]; ++i)
            lpVersionInformation->szCSDVersion[i] = (WCHAR)text[i];
        lpVersionInformation->szCSDVersion[i] = (WCHAR)(u'0' + v.servicePack);
    }
    if (size == sizeof(RTL_OSVERSIONINFOEXW))
    {
        auto* ex = (PRTL_OSVERSIONINFOEXW)lpVersionInformation;
        ex->wServicePackMajor = v.servicePack;
        ex->wServicePackMinor = 0;
        ex->wSuiteMask = 0;
        ex->wProductType = VER_NT_WORKSTATION;
        ex->wReserved = 0;
    }
    return STATUS_SUCCESS;
}

BOOLEAN RtlIsNtDdiVersionAvailable(ULONG Version)
{
    RunningVersion v = Running();
    ULONG running = (v.major & 0xFF) << 24 | (v.minor & 0xFF) << 16 | (ULONG)(v.servicePack & 0xFF) << 8 | v.subversion;
    return Version <= running;
}
