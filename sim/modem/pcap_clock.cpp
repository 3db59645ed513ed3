// Capture time from the machine's clock. Kept apart from the writer so that a capture with its own
// clock does not need the kernel.
#include "sim/kernel/kernel.h"
#include "sim/modem/pcap.h"

namespace sim::modem
{

int64_t MachineTime()
{
    return sim::KernelRunning() ? sim::clock::SinceBoot() : 0;
}

} // namespace sim::modem
