// What a terminal program does with the modem's COM ports in the session: open a port, write a
// command, read what comes back with time-outs that return whatever has arrived, and close it;
// and the two exchanges of the session built on it, the AT command on the AT port and the NMEA
// sentences of the GPS port.
#pragma once

#include <wdm.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sim::user
{
class IoRequest;
class Process;
} // namespace sim::user

namespace sorvsim
{

// One program's handle on a COM port. Reads wait in machine time.
class ComPort
{
  public:
    explicit ComPort(sim::user::Process& process) : process_(process) {}
    ~ComPort() { Close(); }
    ComPort(const ComPort&) = delete;
    ComPort& operator=(const ComPort&) = delete;

    // Opens "\\.\<name>" for reading and writing and sets read time-outs that return what has
    // arrived, or nothing after readWait (100 ns units; 0: reads wait for their whole length).
    NTSTATUS Open(const std::string& name, LONGLONG readWait);
    // Writes bytes, waiting at most `wait` (100 ns units) before the write is cancelled.
    NTSTATUS Write(std::string_view bytes, LONGLONG wait);
    // Reads and appends to text until done(text) holds (STATUS_SUCCESS) or `wait` (100 ns units)
    // has passed (STATUS_TIMEOUT); a read that fails ends it with its status.
    NTSTATUS ReadUntil(std::string& text, LONGLONG wait, const std::function<bool(const std::string&)>& done);
    // A read of up to length bytes left pending; the caller waits for it.
    std::unique_ptr<sim::user::IoRequest> ReadAsync(ULONG length);
    // Closes the handle (once); its status, STATUS_SUCCESS when it was not open.
    NTSTATUS Close();

    const std::string& name() const { return name_; }
    bool open() const { return handle_ != nullptr; }

  private:
    // The request's status once it ended, cancelled when it outlived `wait`.
    static NTSTATUS Finish(sim::user::IoRequest& request, LONGLONG wait);

    sim::user::Process& process_;
    std::string name_;
    HANDLE handle_ = nullptr;
    std::vector<char> buffer_;
};

// "0xC0000001".
std::string StatusText(NTSTATUS status);

// The AT port's answer to a command: its lines without the echo, and its final result code.
struct AtAnswer
{
    std::vector<std::string> lines; // information texts
    std::string result;             // "OK", "ERROR", or empty when none came
};
// Parses what the AT port sent back for command (echo included or not) once a result code came;
// false while the answer is incomplete.
bool ParseAtAnswer(const std::string& received, const std::string& command, AtAnswer& answer);

// The whole NMEA sentences ("$...*HH\r\n") at the start of received, in order; a sentence with a
// bad checksum counts in *bad. Bytes before the first '$' and a partial sentence at the end are
// left out.
std::vector<std::string> NmeaSentences(const std::string& received, size_t* bad);

} // namespace sorvsim
