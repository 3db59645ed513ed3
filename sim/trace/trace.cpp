// The trace provider: driver registration, the session's enable flags and level, message
// formatting through the bounded-string printf engine, and the two sinks (capture ring, text).
// The enable test is lock-free so that a disabled message costs two atomic loads; emitted
// messages are recorded under one host mutex, never a machine wait, so tracing does not move
// the simulated clock or change which thread runs.
#include "trace.h"

#include <ntstrsafe.h>
#include <wdm.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>

#include "sim/kernel/kernel.h"
#include "sim/kernel/verifier.h"

namespace sim::trace {

namespace {

// Bytes including the terminator, so up to 511 characters are formatted without a heap buffer.
constexpr size_t kFirstTry = 512;                // most messages fit on the stack
constexpr size_t kLongestMessage = 64 * 1024;    // longer ones are cut here
// Simulated time counts in units of 100 ns.
constexpr LONGLONG kTicksPerSecond = 10000000;

struct State {
    // Guards the fields below. The atomics further down stand outside it so that the enable test
    // can read them without locking.
    std::mutex lock;
    std::vector<const void*> drivers;
    bool capturing = false;
    size_t capacity = kDefaultCaptureCapacity;
    std::deque<Message> ring;
    ULONG64 dropped = 0;
    FILE* out = nullptr;
};

// Never destroyed: drivers' threads may still trace while the process exits.
State& S()
{
    static State* state = new State;
    return *state;
}

std::atomic<ULONG> g_flags{0};
std::atomic<UCHAR> g_maxLevel{0};
// Mirrors drivers.size(). It is stored with the lock held whenever the list changes, and
// WppIsTraceEnabled reads it without the lock.
std::atomic<size_t> g_registered{0};

// One shared bit is enough: flag 0x40 matches mask 0x60 but not mask 0x0F. A zero flag or a zero
// mask matches nothing.
bool FlagMatches(ULONG messageFlag, ULONG mask) { return (messageFlag & mask) != 0; }

// Formats with the platform's engine; false when the format was refused (the verifier has
// said why).
bool FormatText(PCSTR format, va_list args, std::string& text)
{
    char first[kFirstTry];
    va_list copy;
    // Formatting consumes a va_list, so each attempt works on its own copy and args stays usable
    // for the second one.
    va_copy(copy, args);
    NTSTATUS status = RtlStringCbVPrintfA(first, sizeof first, format, copy);
    va_end(copy);
    if (status == STATUS_SUCCESS)
    {
        text = first;
        return true;
    }
    // Only an overflow is worth a second attempt with the large buffer; another status means the
    // format itself was refused.
    if (status != STATUS_BUFFER_OVERFLOW)
        return false;
    std::vector<char> longer(kLongestMessage);
    va_copy(copy, args);
    status = RtlStringCbVPrintfA(longer.data(), longer.size(), format, copy);
    va_end(copy);
    // An overflow is accepted this time: the buffer then holds the first 65,535 characters and a
    // terminator, and that cut text becomes the message.
    if (!NT_SUCCESS(status) && status != STATUS_BUFFER_OVERFLOW)
        return false;
    text = longer.data();
    return true;
}

// Encodes one UTF-16 unit by itself, without joining surrogate pairs. U+00E9 takes the two-byte
// branch and gives C3 A9; U+20AC takes the three-byte branch and gives E2 82 AC.
void AppendUtf8(std::string& out, WCHAR c)
{
    if (c < 0x80)
        out += (char)c;
    else if (c < 0x800)
    {
        out += (char)(0xC0 | c >> 6);
        out += (char)(0x80 | (c & 0x3F));
    }
    else
    {
        out += (char)(0xE0 | c >> 12);
        out += (char)(0x80 | ((c >> 6) & 0x3F));
        out += (char)(0x80 | (c & 0x3F));
    }
}

void Record(Message&& m)
{
    State& s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    // The text sink comes first because storing in the ring moves the message away. Writing under
    // the lock keeps lines from different threads whole and in the same order as the ring.
    if (s.out)
    {
        std::string line = TextLine(m);
        line += '\n';
        fputs(line.c_str(), s.out);
        fflush(s.out);
    }
    // A capacity of zero must be excluded here: the ring would count as full while empty, and
    // pop_front on an empty deque is undefined.
    if (s.capturing && s.capacity)
    {
        if (s.ring.size() >= s.capacity)
        {
            s.ring.pop_front();
            ++s.dropped;
        }
        s.ring.push_back(std::move(m));
    }
}

// Returns whether the driver was registered. CheckUnload relies on the answer, while
// WppCleanupTracing ignores it, so a cleanup without a registration does nothing.
bool Unregister(const void* driver)
{
    State& s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = std::find(s.drivers.begin(), s.drivers.end(), driver);
    if (it == s.drivers.end())
        return false;
    s.drivers.erase(it);
    g_registered.store(s.drivers.size());
    return true;
}

// A driver that unloads still registered leaves the provider calling into freed code.
void CheckUnload(struct _DRIVER_OBJECT* driver)
{
    // Tests and removes in one step, so the dead driver's pointer does not stay in the list.
    // Unregister has released the lock by the time the report is made.
    if (Unregister(driver))
        verifier::Report(verifier::Rule::ContractViolation, driver,
                         "%s unloaded without WPP_CLEANUP: it is still registered with the trace provider",
                         verifier::DriverLabel(driver).c_str());
}

void TraceBoot(const KernelConfig&) { verifier::RegisterUnloadCheck("trace", CheckUnload); }

// Drivers do not outlive the kernel they ran in.
void TraceShutdown()
{
    // Only the registrations go. The settings, the captured messages and the text stream stay, so
    // a test can still query the capture after the kernel is down.
    State& s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    s.drivers.clear();
    g_registered.store(0);
}

const SubsystemHook g_traceHook(order::Other, "trace", TraceBoot, TraceShutdown);

// Returns copies, oldest first. The predicate runs with the lock held, so it must not call a
// function that takes the lock again; the mutex is not recursive.
template <class Pred>
std::vector<Message> Select(Pred pred)
{
    State& s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    std::vector<Message> out;
    for (const Message& m : s.ring)
        if (pred(m))
            out.push_back(m);
    return out;
}

template <class Pred>
size_t CountIf(Pred pred)
{
    State& s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    return (size_t)std::count_if(s.ring.begin(), s.ring.end(), pred);
}

} // namespace

void EnableProvider(ULONG flags, UCHAR maxLevel)
{
    g_flags.store(flags);
    g_maxLevel.store(maxLevel);
}

// Level 0 alone closes the provider, since WppIsTraceEnabled rejects it whatever the flags are.
void DisableProvider() { EnableProvider(0, 0); }

ProviderSettings CurrentSettings() { return {g_flags.load(), g_maxLevel.load()}; }

size_t RegisteredDrivers() { return g_registered.load(); }

bool IsRegistered(const void* driverObject)
{
    State& s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    return std::find(s.drivers.begin(), s.drivers.end(), driverObject) != s.drivers.end();
}

void StartCapture(size_t capacity)
{
    State& s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    s.capturing = true;
    s.capacity = capacity;
    // Messages from an earlier capture are kept as far as they fit. With ten held and a capacity
    // of four, the six oldest go and the dropped count rises by six.
    while (s.ring.size() > capacity)
    {
        s.ring.pop_front();
        ++s.dropped;
    }
}

void StopCapture()
{
    State& s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    s.capturing = false;
}

// Record writes under this same lock, so once this returns no thread is still writing to the
// previous stream and its owner may close it.
void SetTextOutput(FILE* out)
{
    State& s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    s.out = out;
}

std::string TextLine(const Message& m)
{
    char head[64];
    // Both forms fill twelve columns, which keeps the levels aligned: a time of 123456789 prints
    // as "  12.3456789", and a message without a time gets a dash padded to the same width.
    if (m.time == kNoTime)
        snprintf(head, sizeof head, "%12s %u 0x%08X ", "-", (unsigned)m.level, (unsigned)m.flag);
    else
        snprintf(head, sizeof head, "%4lld.%07lld %u 0x%08X ", (long long)(m.time / kTicksPerSecond),
                 (long long)(m.time % kTicksPerSecond), (unsigned)m.level, (unsigned)m.flag);
    std::string line = head;
    // Line breaks at the end are dropped, since Record adds its own; "Done\r\n" becomes "Done".
    // Those inside the text are escaped below.
    size_t end = m.text.size();
    while (end && (m.text[end - 1] == '\n' || m.text[end - 1] == '\r'))
        --end;
    for (size_t i = 0; i < end; ++i)
    {
        // Unsigned, because a signed char of 0x80 or more would be negative and be taken for a
        // control byte.
        auto c = (UCHAR)m.text[i];
        if (c == '\r')
            line += "\\r";
        else if (c == '\n')
            line += "\\n";
        else if ((c < 0x20 && c != '\t') || c == 0x7F)
        {
            char esc[5];
            snprintf(esc, sizeof esc, "\\x%02X", c);
            line += esc;
        }
        else if (c >= 0x80)
        {
            WCHAR w;
            // Converts a single byte through the system's ANSI code page; under 1252, byte 0x80
            // becomes U+20AC.
            RtlMultiByteToUnicodeN(&w, sizeof w, nullptr, (const CHAR*)&m.text[i], 1);
            AppendUtf8(line, w);
        }
        else
            line += (char)c;
    }
    return line;
}

std::vector<Message> Captured()
{
    return Select([](const Message&) { return true; });
}

std::vector<Message> CapturedWithFlag(ULONG flags)
{
    return Select([flags](const Message& m) { return FlagMatches(m.flag, flags); });
}

bool Contains(std::string_view text) { return CountContaining(text) != 0; }

size_t CountContaining(std::string_view text)
{
    // An empty text is found in every message, so it counts the whole ring.
    return CountIf([text](const Message& m) { return m.text.find(text) != std::string::npos; });
}

size_t CountByFlag(ULONG flags)
{
    return CountIf([flags](const Message& m) { return FlagMatches(m.flag, flags); });
}

ULONG64 DroppedFromCapture()
{
    State& s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.dropped;
}

void Clear()
{
    State& s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    s.ring.clear();
    s.dropped = 0;
}

void Reset()
{
    // Disabled first, so that new messages are already being refused while the rest is cleared.
    DisableProvider();
    State& s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    s.capturing = false;
    s.capacity = kDefaultCaptureCapacity;
    s.ring.clear();
    s.dropped = 0;
    // The stream is only forgotten, not closed; it belongs to whoever set it.
    s.out = nullptr;
    s.drivers.clear();
    g_registered.store(0);
}

Session::Session(ULONG flags, UCHAR maxLevel, size_t capacity) : previous_(CurrentSettings())
{
    {
        // The inner block releases the lock before StartCapture takes it again; holding it across
        // that call would deadlock. The old values must be read first, because StartCapture
        // overwrites them.
        State& s = S();
        std::lock_guard<std::mutex> guard(s.lock);
        wasCapturing_ = s.capturing;
        previousCapacity_ = s.capacity;
    }
    StartCapture(capacity);
    EnableProvider(flags, maxLevel);
}

// Sets the fields directly, because StartCapture would switch capturing on and trim what the
// session captured. Nested sessions must end in reverse order, as each restores what it found.
Session::~Session()
{
    EnableProvider(previous_.flags, previous_.maxLevel);
    State& s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    s.capturing = wasCapturing_;
    s.capacity = previousCapacity_;
}

} // namespace sim::trace

using namespace sim::trace;

void WppInitTracing(PVOID DriverObject, PCUNICODE_STRING RegistryPath)
{
    UNREFERENCED_PARAMETER(RegistryPath);
    State& s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    // A driver that registers twice is listed once, so a single cleanup is enough to unregister
    // it.
    if (std::find(s.drivers.begin(), s.drivers.end(), DriverObject) == s.drivers.end())
        s.drivers.push_back(DriverObject);
    g_registered.store(s.drivers.size());
}

void WppCleanupTracing(PVOID DriverObject) { Unregister(DriverObject); }

BOOLEAN WppIsTraceEnabled(ULONG Flag, UCHAR Level)
{
    // Counts registrations of all drivers together, not the caller's own. Relaxed loads suffice,
    // since no other data is read on the strength of these values.
    if (g_registered.load(std::memory_order_relaxed) == 0)
        return FALSE;
    UCHAR maxLevel = g_maxLevel.load(std::memory_order_relaxed);
    // With a maximum level of 4 and flags 0x40, a message of flag 0x40 passes at level 4 and fails
    // at level 5.
    return maxLevel != 0 && Level <= maxLevel && FlagMatches(Flag, g_flags.load(std::memory_order_relaxed));
}

void WppTraceMessageV(ULONG FileId, ULONG Line, ULONG Flag, UCHAR Level, PCSTR Format, va_list Arguments)
{
    if (!WppIsTraceEnabled(Flag, Level))
        return;
    Message m{FileId, Line, Flag, Level, {}, kNoTime, {}, nullptr};
    // Formatting happens before Record takes the lock, so a long message does not hold up other
    // threads. A refused format records nothing.
    if (!FormatText(Format, Arguments, m.text))
        return;
    m.time = sim::KernelRunning() ? sim::clock::SinceBoot() : kNoTime;
    m.thread = sim::CurrentThreadName();
    m.driver = sim::verifier::CurrentDriver();
    Record(std::move(m));
}

void WppTraceMessage(ULONG FileId, ULONG Line, ULONG Flag, UCHAR Level, PCSTR Format, ...)
{
    va_list ap;
    va_start(ap, Format);
    WppTraceMessageV(FileId, Line, Flag, Level, Format, ap);
    va_end(ap);
}
