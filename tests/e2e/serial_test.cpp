// The serial ports in a whole session: the modem's serial functions appear as COM ports, and the
// diagnostics port's record, which the serial driver leaves in the composite filter, reaches a
// user program through the network adapter's control device unchanged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ndis/miniport/mpadapter.h"
#include "sim/kernel/iouser.h"
#include "tests/e2e/timeline.h"
#include "tools/sorvsim/session.h"
#include "vtioctl.h"

namespace
{

using e2etest::Contains;
using e2etest::Find;
using e2etest::Timeline;

// The record the diagnostics port of the session (COM4, named by sorvsim's install) leaves.
std::vector<UCHAR> ExpectedPeerRecord()
{
    const std::u16string name = u"Sorv Mobile Broadband Diagnostics Port (COM4)";
    const USHORT nameBytes = USHORT((name.size() + 1) * 2);
    std::vector<UCHAR> record = {1, UCHAR(nameBytes), UCHAR(nameBytes >> 8), 4, 0};
    for (char16_t c : name)
    {
        record.push_back(UCHAR(c));
        record.push_back(UCHAR(c >> 8));
    }
    record.insert(record.end(), {0, 0, 'C', 'O', 'M', '4'});
    return record;
}

TEST(SerialSession, PortsAppearAndThePeerRecordReachesTheControlDevice)
{
    std::vector<UCHAR> answer;
    NTSTATUS status = STATUS_PENDING;
    sorvsim::Options options;
    options.whileConnected = [&](const sorvsim::Connected&, std::string& text) {
        MiniportAdapter* adapter = CONTAINING_RECORD(g_Mp.AdapterList.Flink, MiniportAdapter, AdapterListLink);
        std::u16string path = u"\\\\.\\";
        path.append(reinterpret_cast<const char16_t*>(adapter->NetCfgInstanceId.Buffer),
                    adapter->NetCfgInstanceId.Length / 2);
        path += u"_1";
        sim::user::Process& user = sim::user::DefaultProcess();
        HANDLE handle = nullptr;
        status = user.CreateFile(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 sim::user::Disposition::OpenExisting, &handle);
        if (!NT_SUCCESS(status))
        {
            text = "control device not opened";
            return false;
        }
        answer.resize(4096);
        ULONG bytes = 0;
        status = user.DeviceIoControl(handle, IOCTL_VTDEV_GET_PEER_INFO, nullptr, 0, answer.data(),
                                      ULONG(answer.size()), &bytes);
        answer.resize(bytes);
        user.CloseHandle(handle);
        text = "peer record of " + std::to_string(bytes) + " bytes";
        return true;
    };
    sorvsim::Result result = sorvsim::Run(options);
    ASSERT_TRUE(result.ok) << Timeline(result);
    EXPECT_TRUE(Contains(Find(result, "plug"), "COM ports COM3 COM4 COM5")) << Timeline(result);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(answer, ExpectedPeerRecord());
}

} // namespace
