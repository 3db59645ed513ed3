// The AT port's command interpreter.
#include "sim/modem/atcmd.h"

#include "sim/kernel/not_traced.h"

namespace sim::modem
{

namespace
{

constexpr uint8_t kCr = '\r';
constexpr uint8_t kLf = '\n';
constexpr uint8_t kBackspace = 0x08;

// Letters in any case: the command set is ASCII.
char Upper(char c)
{
    return c >= 'a' && c <= 'z' ? char(c - ('a' - 'A')) : c;
}

// Where the next line-control byte (CR, LF, backspace) lies at or after from (bytes.size() when
// there is none). The walks over plain characters below are untraced in the fuzz build: what a
// fuzzer learns from is how each control byte and command is handled, not the scan past text.
// They stay out of line: inlined, they would be traced as part of their traced caller.
[[gnu::noinline]] SIM_NOT_TRACED size_t NextControl(std::span<const uint8_t> bytes, size_t from)
{
    for (size_t i = from; i < bytes.size(); ++i)
    {
        const uint8_t b = bytes[i];
        if (b == kCr || b == kLf || b == kBackspace)
            return i;
    }
    return bytes.size();
}

// The command line without spaces, in upper case, into s.
[[gnu::noinline]] SIM_NOT_TRACED void Normalize(std::string_view raw, std::string& s)
{
    s.clear();
    for (const char c : raw)
        if (c != ' ')
            s.push_back(Upper(c));
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

AtInterpreter::AtInterpreter(AtIdentity identity, bool echo)
    : identity_(std::move(identity)), powerOnEcho_(echo), echo_(echo)
{
}

void AtInterpreter::Feed(std::span<const uint8_t> bytes, std::vector<AtOutput>& out)
{
    auto emit = [&out](bool answer, const uint8_t* data, size_t size)
    {
        if (size == 0)
            return;
        if (out.empty() || out.back().answer != answer)
            out.push_back({answer, {}});
        out.back().bytes.insert(out.back().bytes.end(), data, data + size);
    };
    // A character is echoed as it arrives, with the echo setting of that moment: the line that
    // turns echo off is still echoed whole. The setting changes only when a line runs, so the
    // echo of the characters since the last line is written at once, just before the next runs.
    size_t echoFrom = 0;
    auto echo = [&](size_t through)
    {
        if (echo_)
            emit(false, bytes.data() + echoFrom, through - echoFrom);
        echoFrom = through;
    };
    // The plain characters between two control bytes join the line in one piece, as far as it
    // has room.
    for (size_t i = 0; i < bytes.size(); ++i)
    {
        const size_t control = NextControl(bytes, i);
        if (control > i)
        {
            const size_t room = line_.size() < kAtMaxLine + 2 ? kAtMaxLine + 2 - line_.size() : 0;
            const size_t run = control - i;
            line_.append(reinterpret_cast<const char*>(bytes.data() + i), run < room ? run : room);
            if (run > room)
                overflow_ = true;
            i = control;
            if (i == bytes.size())
                break;
        }
        const uint8_t b = bytes[i];
        if (b == kLf)
            continue;
        if (b == kBackspace)
        {
            if (!line_.empty())
                line_.pop_back();
            continue;
        }
        echo(i + 1);
        // The line is run from its own buffer, which is emptied after, keeping its room.
        const bool overflow = overflow_;
        overflow_ = false;
        size_t at = 0;
        while (at < line_.size() && line_[at] == ' ')
            ++at;
        if (line_.size() - at < 2 || Upper(line_[at]) != 'A' || Upper(line_[at + 1]) != 'T')
        {
            line_.clear();
            continue;
        }
        ++lines_;
        if (overflow)
        {
            ++errors_;
            answer_.clear();
            AppendResult(false);
        }
        else
        {
            Run(std::string_view(line_).substr(at + 2));
        }
        line_.clear();
        emit(true, reinterpret_cast<const uint8_t*>(answer_.data()), answer_.size());
    }
    echo(bytes.size());
}

void AtInterpreter::AppendText(const std::string& text)
{
    if (verbose_)
        answer_ += "\r\n";
    answer_ += text;
    answer_ += "\r\n";
}

void AtInterpreter::AppendResult(bool ok)
{
    if (quiet_)
        return;
    if (verbose_)
        answer_ += ok ? "\r\nOK\r\n" : "\r\nERROR\r\n";
    else
        answer_ += ok ? "0\r" : "4\r";
}

void AtInterpreter::Run(std::string_view raw)
{
    std::string& s = command_;
    Normalize(raw, s);
    // The information texts gather in the answer; an error answers with its result code alone.
    answer_.clear();
    auto fail = [this]
    {
        ++errors_;
        answer_.clear();
        AppendResult(false);
    };
    size_t at = 0;
    while (at < s.size())
    {
        const char c = s[at++];
        if (c == ';')
            continue;
        if (c == '+')
        {
            size_t end = at;
            while (end < s.size() && s[end] != ';' && s[end] != '=' && s[end] != '?')
                ++end;
            const std::string_view name = std::string_view(s).substr(at, end - at);
            size_t next = end;
            while (next < s.size() && s[next] != ';')
                ++next;
            const std::string_view suffix = std::string_view(s).substr(end, next - end);
            at = next;
            const std::string* value = nullptr;
            if (name == "CGMI" || name == "GMI")
                value = &identity_.manufacturer;
            else if (name == "CGMM" || name == "GMM")
                value = &identity_.model;
            else if (name == "CGMR" || name == "GMR")
                value = &identity_.revision;
            else if (name == "CGSN" || name == "GSN")
                value = &identity_.serialNumber;
            if (!value)
                return fail();
            if (suffix == "=?")
                continue;
            if (!suffix.empty())
                return fail();
            AppendText(*value);
            continue;
        }
        // A basic command: one letter and an optional number.
        uint32_t n = 0;
        size_t digits = 0;
        while (at < s.size() && IsDigit(s[at]) && digits < 3)
        {
            n = n * 10 + uint32_t(s[at++] - '0');
            ++digits;
        }
        if (at < s.size() && IsDigit(s[at]))
            return fail();
        switch (c)
        {
        case 'E':
        case 'V':
        case 'Q':
        {
            if (n > 1)
                return fail();
            bool& flag = c == 'E' ? echo_ : c == 'V' ? verbose_ : quiet_;
            flag = n == 1;
            break;
        }
        case 'Z':
            if (n != 0)
                return fail();
            echo_ = powerOnEcho_;
            verbose_ = true;
            quiet_ = false;
            break;
        case 'I':
            if (n != 0)
                return fail();
            AppendText(identity_.manufacturer);
            AppendText(identity_.model);
            AppendText(identity_.revision);
            break;
        default:
            return fail();
        }
    }
    AppendResult(true);
}

} // namespace sim::modem
