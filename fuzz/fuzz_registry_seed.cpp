// Fuzzes the registry's .reg text seeding. Besides not crashing, two promises are held:
// seeding is all or nothing (a refused text leaves the tree as it was), and a dump seeded into
// an empty tree gives the same dump back. Texts past 512 bytes are seeded up to there.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_machine.h"
#include "sim/kernel/kernel.h"
#include "sim/kernel/registry.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& detail)
{
    std::fprintf(stderr, "fuzz_registry_seed: %s\n%s\n", what, detail.c_str());
    std::abort();
}

} // namespace

// One machine for the whole run, booted on the fuzzing thread. It is never torn down: the process
// simply ends (the global keeps it reachable for the leak checker).
static sim::Kernel* g_kernel;

// The longest text seeded: every syntax fits many times over (a key name past its 255-character
// limit too); longer texts only repeat lines, and each input's two seeds and dumps grow with it.
constexpr size_t kMostText = 512;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_kernel = fuzz::StartKernel();
    // Whatever the boot wrote goes: the first input meets the same tree as every other.
    sim::registry::Reset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    namespace reg = sim::registry;
    const std::string_view text(reinterpret_cast<const char*>(data), size < kMostText ? size : kMostText);

    // A reset tree holds the well-known keys only, the same every time. Every input meets it:
    // the first after the reset above, the others after the reset that ends an input (a refused
    // seed is held to leave the tree as it was).
    // A refused seed must have changed nothing at all: the tree's change count tells it without
    // a dump of the tree (and also catches a change made and undone).
    const ULONG64 changes = reg::ChangeCount();
    const reg::SeedResult result = reg::Seed(text);
    if (!result.ok())
    {
        if (result.message.empty())
            Fail("a refused seed gives no message", std::string(text));
        if (reg::ChangeCount() != changes)
            Fail("a refused seed changed the tree", result.message);
        return 0;
    }

    // The two dumps' buffers are kept from one input to the next.
    static std::string first, second;
    reg::DumpTo(first);
    reg::Reset();
    const reg::SeedResult again = reg::Seed(first);
    if (!again.ok())
        Fail("the dump of a seeded tree does not seed", again.message + "\n--- dump:\n" + first);
    reg::DumpTo(second);
    if (second != first)
        Fail("a dump seeded into an empty tree dumps differently", "--- first:\n" + first + "--- second:\n" + second);
    // Every input ends on the reset tree, so what the next one frees is what this one made.
    reg::Reset();
    return 0;
}
