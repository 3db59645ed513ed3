// Fuzzes the network driver's network-access parsers (serving system 0x24 as response and as
// indication, system information 0x4D/0x4E, home network 0x25, network name 0x44, signal 0x20)
// and the text routines behind them (GSM 7-bit unpacking, GSM codes to text, UCS-2
// normalisation).
//
// Input: two control bytes, then the bytes the routine is given.
//   byte 0: bits 0-3 which routine (table below)
//   byte 1: bits 0-1 the network family; bit 2 asks for MCC and MNC; bit 3 a data call is up;
//           bits 4-7 the data-bearer technology
// A parser gets a message of exactly {u16 id, u16 TLV length, TLVs} in a buffer of its own size,
// so a read past the TLVs is a sanitizer report. A text routine gets the bytes in a buffer of
// their size (the in/out length is a byte, so at most 255 of them). The adapter's serving-network
// identity carries over from one input to the next, as it would on a modem that keeps talking.
//
// Held besides not reading or writing out of bounds: every text output is terminated within its
// field, the stored serving name fits its field, the family stays a known value, a signal code is
// 0 to 31 or 99, and no routine reports more characters than it was given room for.
#include <ndis.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_machine.h"
#include "ndis/control/mprpx.h"
#include "ndis/miniport/mpadapter.h"
#include "sim/kernel/kernel.h"

namespace
{

sim::Kernel* g_kernel;
MiniportAdapter* g_adapter;
bool g_wantMccMnc;

enum Routine : UCHAR
{
    ServingResponse = 0,
    ServingIndication,
    SystemInfo,
    HomeNetwork,
    PlmnNameFirst,
    PlmnNameOthers,
    Signal,
    UnpackGsm7,
    Gsm7ToText,
    Ucs2Swap,
    Ucs2NoSwap,
    RoutineCount,
};

constexpr UCHAR kRoutineMask = 0x0F;
constexpr UCHAR kFamilyMask = 0x03;
constexpr UCHAR kMccMncFlag = 0x04;
constexpr UCHAR kDataCallFlag = 0x08;
constexpr UCHAR kBearerShift = 4;
constexpr size_t kControlBytes = 2;
constexpr size_t kMaxArea = 0xFFFF;
constexpr size_t kMaxText = 0xFF;
constexpr USHORT kMessageIds[] = {0x24, 0x24, 0x4E, 0x25, 0x44, 0x44, 0x20};

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "fuzz_nas_parsers: %s\n", what);
    std::abort();
}

template <typename T> void CheckTerminated(const T* text, size_t room, const char* what)
{
    for (size_t i = 0; i < room; ++i)
        if (text[i] == 0)
            return;
    Fail(what);
}

void CheckAdapter(const MiniportAdapter* a)
{
    if (a->NetworkFamily > kMpNetworkFamily3gpp)
        Fail("network family out of range");
    if (a->ServingNameLength >= kMpProviderNameSize)
        Fail("stored serving name longer than its field");
    CheckTerminated(a->ServingName, kMpProviderNameSize, "stored serving name not terminated");
    CheckTerminated(a->ProviderName, kMpProviderNameSize, "provider name not terminated");
}

void RunParser(Routine routine, const UCHAR* body, size_t length)
{
    MiniportAdapter* a = g_adapter;
    size_t area = length < kMaxArea ? length : kMaxArea;
    // The message in an allocation of exactly its size.
    std::unique_ptr<UCHAR[]> message(new UCHAR[kRpxMessageHeaderSize + area]);
    RpxPut16(message.get(), kMessageIds[routine]);
    RpxPut16(message.get() + kRpxMessageTlvLength, (USHORT)area);
    if (area != 0)
        std::memcpy(message.get() + kRpxMessageHeaderSize, body, area);
    BOOLEAN wantMccMnc = g_wantMccMnc ? TRUE : FALSE;

    switch (routine)
    {
    case ServingResponse:
    case ServingIndication:
    {
        RpxServingSystem out;
        if (!MPRPX_ParseServingSystem(a, message.get(), &out, wantMccMnc,
                                      routine == ServingIndication ? 1 : 0))
            Fail("serving system refused a message");
        CheckTerminated(out.ProviderId, sizeof(out.ProviderId), "provider id not terminated");
        CheckTerminated(out.ProviderName, sizeof(out.ProviderName), "provider name output not terminated");
        ULONG dataClass = 0;
        MPRPX_DataCapsToDataClass(a, &out.DataCaps, &dataClass);
        MPRPX_CurrentDataClass(a, dataClass, routine == ServingIndication);
        break;
    }
    case SystemInfo:
    {
        RpxSystemInfo out;
        if (!MPRPX_ParseSystemInfo(a, message.get(), &out, wantMccMnc))
            Fail("system information refused a message");
        CheckTerminated(out.ProviderId, sizeof(out.ProviderId), "provider id not terminated");
        if (out.ProviderName[0] != 0)
            Fail("system information named a provider");
        if (out.FamilyCount > kRpxFamilyListMax)
            Fail("family list overflows");
        break;
    }
    case HomeNetwork:
    {
        RpxHomeNetwork out;
        if (!MPRPX_ParseHomeNetwork(a, message.get(), &out))
            Fail("home network refused a message");
        CheckTerminated(out.Name, kRpxNameChars, "home network name not terminated");
        break;
    }
    case PlmnNameFirst:
    case PlmnNameOthers:
    {
        WCHAR name[kRpxNameChars];
        BOOLEAN named = MPRPX_ParsePlmnName(a, message.get(), routine == PlmnNameFirst, name);
        CheckTerminated(name, kRpxNameChars, "network name not terminated");
        if (named != (name[0] != 0))
            Fail("network name result and output disagree");
        break;
    }
    case Signal:
    {
        UCHAR code = MPRPX_SelectSignalStrength(a, message.get());
        if (code > kRpxRssiMax && code != kRpxRssiUnknown)
            Fail("signal code out of range");
        break;
    }
    default:
        break;
    }
    CheckAdapter(a);
}

void RunText(Routine routine, const UCHAR* body, size_t length)
{
    size_t count = length < kMaxText ? length : kMaxText;
    std::unique_ptr<UCHAR[]> text(new UCHAR[count + 1]);
    if (count != 0)
        std::memcpy(text.get(), body, count);
    switch (routine)
    {
    case UnpackGsm7:
    {
        // Room for fewer codes than the octets give, so the bound is what stops the unpacking.
        ULONG room = (ULONG)(count / 2 + 1);
        std::unique_ptr<UCHAR[]> out(new UCHAR[room]);
        ULONG written = MPRPX_UnpackGsm7(text.get(), (ULONG)count, out.get(), room);
        if (written > room)
            Fail("unpacked more codes than there was room for");
        break;
    }
    case Gsm7ToText:
    {
        UCHAR textLength = (UCHAR)count;
        MPRPX_Gsm7ToText(text.get(), &textLength);
        if (textLength > count)
            Fail("GSM text grew");
        break;
    }
    case Ucs2Swap:
    case Ucs2NoSwap:
    {
        UCHAR textLength = (UCHAR)count;
        BOOLEAN changed = MPRPX_NormalizeUcs2(text.get(), &textLength, routine == Ucs2Swap);
        if (textLength > count || (!changed && textLength != count))
            Fail("UCS-2 length out of step");
        break;
    }
    default:
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_kernel = fuzz::StartKernel();
    RtlZeroMemory(&g_Mp, sizeof(g_Mp));
    g_adapter = new MiniportAdapter();
    RtlZeroMemory(g_adapter, sizeof(*g_adapter));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < kControlBytes)
        return 0;
    Routine routine = (Routine)(data[0] & kRoutineMask);
    if (routine >= RoutineCount)
        return 0;
    MiniportAdapter* a = g_adapter;
    a->NetworkFamily = (UCHAR)(data[1] & kFamilyMask);
    if (a->NetworkFamily > kMpNetworkFamily3gpp)
        a->NetworkFamily = kMpNetworkFamily3gpp;
    g_wantMccMnc = (data[1] & kMccMncFlag) != 0;
    a->DataCallUp = (data[1] & kDataCallFlag) != 0 ? 1 : 0;
    a->BearerTechnology = (UCHAR)(data[1] >> kBearerShift);
    if (routine <= Signal)
        RunParser(routine, data + kControlBytes, size - kControlBytes);
    else
        RunText(routine, data + kControlBytes, size - kControlBytes);
    return 0;
}
