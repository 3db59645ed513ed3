// Version queries on a booted kernel: the record sizes RtlGetVersion accepts, what it fills from
// the kernel's configuration, and NTDDI comparisons against it.
#include <gtest/gtest.h>

#include <wdm.h>

#include <optional>
#include <string>

#include "sim/kernel/kernel.h"

namespace {

// Sets the three version numbers and leaves the rest of the configuration at its defaults. It
// names no service pack, so the tests' expectations about service packs rest on the build number
// and those defaults.
sim::KernelConfig Version(ULONG major, ULONG minor, ULONG build)
{
    sim::KernelConfig config;
    config.osMajor = major;
    config.osMinor = minor;
    config.osBuild = build;
    return config;
}

TEST(RtlVersion, GetVersionFillsEitherRecord)
{
    // RtlGetVersion takes no kernel argument, so a kernel with the wanted configuration has to be
    // alive in this scope before the call.
    sim::Kernel kernel(Version(6, 1, 7601));

    RTL_OSVERSIONINFOW basic{};
    // The caller states the record's size first; that is how the call knows which of the two
    // layouts it was given.
    basic.dwOSVersionInfoSize = sizeof basic;
    ASSERT_EQ(RtlGetVersion(&basic), STATUS_SUCCESS);
    EXPECT_EQ(basic.dwMajorVersion, 6u);
    EXPECT_EQ(basic.dwMinorVersion, 1u);
    EXPECT_EQ(basic.dwBuildNumber, 7601u);
    EXPECT_EQ(basic.dwPlatformId, (ULONG)VER_PLATFORM_WIN32_NT);
    EXPECT_TRUE(std::u16string(basic.szCSDVersion) == u"Service Pack 1");

    RTL_OSVERSIONINFOEXW ex{};
    ex.dwOSVersionInfoSize = sizeof ex;
    // The extended record begins with the members of the basic one, which makes the cast work.
    // Only its larger size tells the call to fill the service pack and product type at the end.
    ASSERT_EQ(RtlGetVersion((PRTL_OSVERSIONINFOW)&ex), STATUS_SUCCESS);
    EXPECT_EQ(ex.dwBuildNumber, 7601u);
    EXPECT_EQ(ex.wServicePackMajor, 1);
    EXPECT_EQ(ex.wProductType, VER_NT_WORKSTATION);
}

TEST(RtlVersion, OtherRecordSizesAreRefused)
{
    sim::Kernel kernel(Version(10, 0, 19041));
    // The accepted sizes are exactly 276 for the basic record and 284 for the extended one. The
    // list has the neighbours of 276, a size between the two and one byte above 284.
    for (ULONG size : {0u, 275u, 277u, 280u, 285u})
    {
        RTL_OSVERSIONINFOEXW ex{};
        ex.dwOSVersionInfoSize = size;
        EXPECT_EQ(RtlGetVersion((PRTL_OSVERSIONINFOW)&ex), STATUS_INVALID_PARAMETER) << size;
        // The record started zeroed, so a zero major version shows that the refused call did not
        // fill it in.
        EXPECT_EQ(ex.dwMajorVersion, 0u) << size;
    }
    // The right size works on the same kernel, so the refusals above are due to the size alone.
    // Build 19041 has an empty service pack text.
    RTL_OSVERSIONINFOW basic{};
    basic.dwOSVersionInfoSize = sizeof basic;
    ASSERT_EQ(RtlGetVersion(&basic), STATUS_SUCCESS);
    EXPECT_EQ(basic.dwMajorVersion, 10u);
    EXPECT_EQ(basic.szCSDVersion[0], 0);
}

TEST(RtlVersion, NtDdiVersionsFollowTheConfiguration)
{
    struct Row {
        sim::KernelConfig config;
        ULONG ddi;
        bool available;
    };
    // Most configurations are asked for the newest version they provide and for the next one up.
    // The build counts as well as major and minor: 6.0 build 6000 has NTDDI_VISTA but not
    // NTDDI_VISTASP1, and build 6002 reaches NTDDI_VISTASP2.
    const Row rows[] = {
        {Version(6, 0, 6000), NTDDI_VISTA, true},    {Version(6, 0, 6000), NTDDI_VISTASP1, false},
        {Version(6, 0, 6002), NTDDI_VISTASP2, true}, {Version(6, 0, 6002), NTDDI_WIN7, false},
        {Version(6, 1, 7601), NTDDI_VISTA, true},    {Version(6, 1, 7601), NTDDI_WIN7, true},
        {Version(6, 1, 7601), NTDDI_WIN8, false},    {Version(6, 2, 9200), NTDDI_WIN8, true},
        {Version(6, 3, 9600), NTDDI_WINBLUE, true},  {Version(6, 3, 9600), NTDDI_WIN10, false},
        {Version(10, 0, 10240), NTDDI_WIN10, true},  {Version(10, 0, 10240), 0x0A000001, false},
        {Version(10, 0, 19041), 0x0A000008, true},   {Version(10, 0, 19041), 0x0A000009, false},
    };
    for (const Row& r : rows)
    {
        // Each row boots its own kernel, which is destroyed at the end of the pass, so two
        // configurations are never alive together.
        sim::Kernel kernel(r.config);
        EXPECT_EQ(RtlIsNtDdiVersionAvailable(r.ddi), (BOOLEAN)r.available)
            << std::hex << r.ddi << " on " << std::dec << r.config.osMajor << "." << r.config.osMinor << "."
            << r.config.osBuild;
    }
}

} // namespace
