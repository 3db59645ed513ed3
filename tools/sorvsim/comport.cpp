/*
 * Drives a serial port of the simulated machine as a user program would, and takes apart the text
 * that came back. A port is opened first, with its read timeouts set, then written and read
 * through asynchronous requests; in the waiting calls a request that takes too long is cancelled
 * and waited for, so it no longer uses its buffer on return. Reads share one buffer in the port
 * object, so one must end before the next begins. The parsers work on the text received so far and
 * ignore an unfinished last line.
 */
#include "tools/sorvsim/comport.h"

#include <ntddser.h>

#include <cstdio>

#include "sim/kernel/iouser.h"
#include "sim/kernel/kernel.h"
#include "sim/modem/nmea.h"

namespace sorvsim
{

namespace
{

constexpr ULONG kReadChunk = 512;
constexpr ULONG kForever = 0xFFFFFFFF; // MAXDWORD in a SERIAL_TIMEOUTS field

std::u16string Widen(const std::string& text)
{
    return std::u16string(text.begin(), text.end());
}

} // namespace

std::string StatusText(NTSTATUS status)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", (unsigned)status);
    return text;
}

NTSTATUS ComPort::Open(const std::string& name, LONGLONG readWait)
{
    // Opening again replaces the old port; a failure at a later step leaves handle_ null, which is
    // how Close knows there is nothing to do.
    Close();
    name_ = name;
    NTSTATUS status = process_.CreateFile(u"\\\\.\\" + Widen(name), GENERIC_READ | GENERIC_WRITE, 0,
                                          sim::user::Disposition::OpenExisting, &handle_);
    if (!NT_SUCCESS(status))
    {
        handle_ = nullptr;
        return status;
    }
    // Interval and multiplier MAXDWORD with a constant: a read returns as soon as a byte is
    // there, or empty after the constant. All zero: a read waits for its whole length.
    SERIAL_TIMEOUTS timeouts = {};
    if (readWait > 0)
    {
        timeouts.ReadIntervalTimeout = kForever;
        timeouts.ReadTotalTimeoutMultiplier = kForever;
        timeouts.ReadTotalTimeoutConstant = ULONG(readWait / sim::clock::kMillisecond);
    }
    ULONG bytes = 0;
    status = process_.DeviceIoControl(handle_, IOCTL_SERIAL_SET_TIMEOUTS, &timeouts, sizeof timeouts, nullptr, 0,
                                      &bytes);
    if (!NT_SUCCESS(status))
        Close();
    return status;
}

NTSTATUS ComPort::Write(std::string_view bytes, LONGLONG wait)
{
    std::unique_ptr<sim::user::IoRequest> write = process_.WriteFileAsync(handle_, bytes.data(), ULONG(bytes.size()));
    NTSTATUS status = Finish(*write, wait);
    // A write that succeeds with fewer bytes than asked is reported as a timeout, so success means
    // the whole text was taken.
    if (NT_SUCCESS(status) && write->Information() != bytes.size())
        status = STATUS_IO_TIMEOUT;
    return status;
}

NTSTATUS ComPort::Finish(sim::user::IoRequest& request, LONGLONG wait)
{
    // A request that outlives the wait is called back, as a program cancels its own.
    NTSTATUS status = request.Wait(wait);
    if (status == STATUS_TIMEOUT)
    {
        request.Cancel();
        // The second wait gives the final outcome, which may be success if the request finished
        // before the cancel reached it.
        status = request.Wait();
    }
    return status;
}

NTSTATUS ComPort::ReadUntil(std::string& text, LONGLONG wait, const std::function<bool(const std::string&)>& done)
{
    const LONGLONG deadline = sim::clock::SinceBoot() + wait;
    buffer_.resize(kReadChunk);
    // Checked before the deadline, so text already complete needs no read and bytes from the last
    // read still count.
    while (!done(text))
    {
        const LONGLONG left = deadline - sim::clock::SinceBoot();
        if (left <= 0)
            return STATUS_TIMEOUT;
        std::unique_ptr<sim::user::IoRequest> read = process_.ReadFileAsync(handle_, buffer_.data(), kReadChunk);
        const NTSTATUS status = Finish(*read, left);
        // A cancelled read may have brought bytes, so they are kept whatever the status, and
        // cancellation only leads back to the checks above.
        text.append(buffer_.data(), read->Information());
        if (!NT_SUCCESS(status) && status != STATUS_CANCELLED)
            return status;
    }
    return STATUS_SUCCESS;
}

std::unique_ptr<sim::user::IoRequest> ComPort::ReadAsync(ULONG length)
{
    buffer_.resize(length);
    return process_.ReadFileAsync(handle_, buffer_.data(), length);
}

NTSTATUS ComPort::Close()
{
    if (handle_ == nullptr)
        return STATUS_SUCCESS;
    const NTSTATUS status = process_.CloseHandle(handle_);
    handle_ = nullptr;
    return status;
}

bool ParseAtAnswer(const std::string& received, const std::string& command, AtAnswer& answer)
{
    answer = {};
    std::vector<std::string> lines;
    std::string line;
    for (char c : received)
    {
        if (c == '\r' || c == '\n')
        {
            if (!line.empty())
                lines.push_back(line);
            line.clear();
        }
        else
        {
            line.push_back(c);
        }
    }
    // Only whole lines count: the result code ends with its line end.
    for (const std::string& text : lines)
    {
        // With command AT, "AT\r\r\nOK\r\n" gives result OK and no lines; without the final line
        // end, OK never reaches this loop and the function returns false.
        if (text == "OK" || text == "ERROR")
        {
            answer.result = text;
            return true;
        }
        if (text != command) // the echo of the command line
            answer.lines.push_back(text);
    }
    return false;
}

std::vector<std::string> NmeaSentences(const std::string& received, size_t* bad)
{
    std::vector<std::string> sentences;
    size_t wrong = 0;
    size_t at = received.find('$');
    while (at != std::string::npos)
    {
        const size_t end = received.find("\r\n", at);
        // A sentence without its line end is left out and not counted as bad, since the rest may
        // still arrive.
        if (end == std::string::npos)
            break;
        const std::string sentence = received.substr(at, end + 2 - at);
        if (sim::modem::NmeaWellFormed(sentence))
            sentences.push_back(sentence);
        else
            ++wrong;
        at = received.find('$', end);
    }
    if (bad != nullptr)
        *bad = wrong;
    return sentences;
}

} // namespace sorvsim
