// Shared by the fuzz targets: the simulated machine in the form a fuzzer needs. A target sets its
// machine up once per process and puts back, per input, what the input changed; what an input
// allocates is freed before it returns, so libFuzzer's per-input leak check stays on.
#pragma once

#include "sim/kernel/io_internal.h"
#include "sim/kernel/kernel.h"
#include "sim/kernel/ob_internal.h"
#include "sim/kernel/pool.h"

namespace fuzz {

// The process's kernel. The pool's quarantine, the IRP tables' memory of freed IRPs and the
// object manager's graveyard of freed objects are off:
// the address sanitizer keeps freed host memory poisoned already, and what the machine held back
// after the input that freed it would count against that input as memory left behind.
inline sim::Kernel* StartKernel()
{
    auto* kernel = new sim::Kernel();
    sim::pool::SetQuarantineLimits(0, 0);
    sim::io::SetFreedIrpsRemembered(0);
    sim::ob::SetGraveyardSize(0);
    return kernel;
}

} // namespace fuzz
