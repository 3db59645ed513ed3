// The trace provider as the machine and the tests see it: a session enables it (flags and a
// maximum level), and emitted messages go to a capture ring, to a text stream, or both.
// Drivers never include this header (they use <wpptrace.h>). Every routine is thread-safe.
#pragma once

#include <wpptrace.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

struct _DRIVER_OBJECT;

namespace sim::trace {

// One emitted message.
struct Message {
    ULONG fileId;
    ULONG line;
    ULONG flag;
    UCHAR level;
    std::string text;            // as formatted (code page 1252 bytes)
    LONGLONG time;               // simulated time since boot, 100 ns units; kNoTime with no kernel
    std::string thread;          // the emitting thread as reports name it
    struct _DRIVER_OBJECT* driver; // the driver the emitting thread was running (nullptr: none)
};
constexpr LONGLONG kNoTime = -1;

// ----- The session side -----

// Enables the provider: a message is emitted when its flag shares a bit with flags and its
// level is at most maxLevel (0 emits nothing). Replaces the previous setting.
void EnableProvider(ULONG flags, UCHAR maxLevel);
void DisableProvider();
struct ProviderSettings {
    ULONG flags = 0;
    UCHAR maxLevel = 0;
    bool operator==(const ProviderSettings&) const = default;
};
ProviderSettings CurrentSettings();

// Drivers that have registered (WPP_INIT_TRACING) and not yet unregistered.
size_t RegisteredDrivers();
bool IsRegistered(const void* driverObject);

// ----- Sinks -----

// Keeps the last `capacity` messages in memory; older ones are dropped (and counted).
constexpr size_t kDefaultCaptureCapacity = 1u << 16;
void StartCapture(size_t capacity = kDefaultCaptureCapacity);
void StopCapture(); // keeps what was captured
// Writes each message as one line (TextLine) to out, flushed per line; nullptr stops.
// The stream must outlive its use.
void SetTextOutput(FILE* out);

// One line of the text output, without its newline: time since boot in seconds, the level,
// the flag and the text ("    1.2500000 4 0x00000040 SendData"). Line breaks inside the text are
// shown as \r and \n, other control bytes as \xNN; bytes above 0x7F are written as UTF-8.
std::string TextLine(const Message& message);

// ----- Queries on the capture -----

std::vector<Message> Captured();
// Messages whose flag shares a bit with flags.
std::vector<Message> CapturedWithFlag(ULONG flags);
// Whether any captured message's text contains text.
bool Contains(std::string_view text);
size_t CountContaining(std::string_view text);
size_t CountByFlag(ULONG flags);
// Messages dropped from the full capture ring since the last Clear.
ULONG64 DroppedFromCapture();
// Forgets the captured messages.
void Clear();

// Everything off: provider disabled, capture stopped and cleared, no text output, no driver
// registered. For test fixtures.
void Reset();

// A trace session for a test: enables the provider and captures while it lives, then restores
// the previous settings and capture state (what it captured stays readable until Clear).
class Session {
public:
    Session(ULONG flags, UCHAR maxLevel, size_t capacity = kDefaultCaptureCapacity);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

private:
    ProviderSettings previous_;
    bool wasCapturing_;
    size_t previousCapacity_;
};

} // namespace sim::trace
