// Fuzzes the AT port's command interpreter with what a host may write: the input (its first
// kMaxFed bytes) is cut into writes (the first byte picks the write size; past kMaxWrites of
// them, what is left goes in one more) and fed in order. Echo
// must repeat the input as it came, every answer must end in a result framing, a line may not
// grow an answer beyond what its commands can produce, and the counters must agree.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "sim/kernel/not_traced.h"
#include "sim/modem/atcmd.h"

namespace {

namespace modem = sim::modem;

// What an input feeds at most: room for an overlong line and one after it. Every behaviour of
// the interpreter shows within that; longer inputs only repeated it at a higher cost.
constexpr size_t kMaxFed = 2 * (modem::kAtMaxLine + 3);

// Writes of the chosen size an input is cut into. Lines and control bytes split across writes
// all show within them; a thousand one-byte writes repeated that at a cost per write, most of a
// long input's run.
constexpr size_t kMaxWrites = 16;

// The longest identity text below, with its framing, times the commands a full line can hold.
constexpr size_t kMaxAnswer = (modem::kAtMaxLine + 2) * 3 * 32;

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "fuzz_at_command: %s\n", what);
    std::abort();
}

bool EndsInResult(std::string_view answer)
{
    return answer.ends_with("\r\n") || answer.ends_with("\r");
}

// The checks' own walks over every byte are not the interpreter's decisions: untraced, they do
// not cost each input a comparison record per byte (out of line, or they are traced inlined).
[[gnu::noinline]] SIM_NOT_TRACED size_t CountCrs(std::span<const uint8_t> piece)
{
    size_t crs = 0;
    for (uint8_t b : piece)
        crs += b == '\r';
    return crs;
}

// Whether echo is a run of the input: what came while echo was on, in order.
[[gnu::noinline]] SIM_NOT_TRACED bool IsRunOf(const std::vector<uint8_t>& echoed, std::span<const uint8_t> input)
{
    size_t at_input = 0;
    for (uint8_t b : echoed)
    {
        while (at_input < input.size() && input[at_input] != b)
            ++at_input;
        if (at_input == input.size())
            return false;
        ++at_input;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t write = size_t(data[0] % 64) + 1;
    std::span<const uint8_t> input(data + 1, std::min(size - 1, kMaxFed));
    modem::AtInterpreter at({"Maker", "Model", "Revision 1", "0123456789"}, data[0] & 0x80);

    std::vector<uint8_t> echoed;
    size_t crs = 0, answers = 0;
    std::vector<modem::AtOutput> out; // one for every write: its room stays
    for (size_t offset = 0, writes = 0; offset < input.size(); ++writes)
    {
        const size_t left = input.size() - offset;
        const std::span<const uint8_t> piece = input.subspan(offset, writes < kMaxWrites ? std::min(write, left) : left);
        offset += piece.size();
        crs += CountCrs(piece);
        out.clear();
        at.Feed(piece, out);
        for (const modem::AtOutput& o : out)
        {
            if (o.bytes.empty())
                Fail("an empty output piece");
            if (!o.answer)
            {
                echoed.insert(echoed.end(), o.bytes.begin(), o.bytes.end());
                continue;
            }
            ++answers;
            const std::string_view answer(reinterpret_cast<const char*>(o.bytes.data()), o.bytes.size());
            if (!EndsInResult(answer))
                Fail("an answer that does not end in its framing");
            if (answer.size() > kMaxAnswer * piece.size())
                Fail("an answer longer than its commands can make");
        }
    }
    // Echo repeats a run of the input: what came while echo was on, in order.
    if (echoed.size() > input.size())
        Fail("more echo than input");
    if (!IsRunOf(echoed, input))
        Fail("echo that is not the input");
    if (at.lines() > crs || at.errors() > at.lines())
        Fail("line counters disagree");
    if (answers > crs)
        Fail("more answers than command lines");
    return 0;
}
