// Registry seed and dump: the .reg text subset the machine reads and writes. Seeding parses the
// whole text first and applies it only when every line is well-formed.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "not_traced.h"
#include "registry.h"

namespace sim::registry {

namespace {

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
// Dumped hex lists wrap before this column, continuing on lines indented by two spaces.
constexpr size_t kHexWrapColumn = 77;

struct RootName {
    std::string_view text; // as written in a section
    std::u16string_view path;
};
// Written in this order by the dump: the first prefix that matches a path names it.
constexpr RootName kRootNames[] = {
    {"HKEY_LOCAL_MACHINE", kMachine},
    {"HKEY_USERS", kUsers},
    {"HKEY_CURRENT_USER", kDefaultUser}, // read only: the machine has one user
};

// A seed's parsed lines. Their names and data sit in the scratch's two buffers (a string and a
// vector per line were most of a small seed's allocations); an op names its text by offset.
struct SeedOp {
    enum Kind { CreateKey, DeleteKey, SetValue, DeleteValue } kind;
    ULONG line;
    size_t keyAt = 0, keyUnits = 0; // a section's path in units; a value names its section by keyOp
    size_t keyOp = 0;
    size_t nameAt = 0, nameUnits = 0;
    ULONG type = REG_NONE;
    size_t dataAt = 0, dataBytes = 0;
};

// What one thread's seeds reuse from one call to the next: after the first few seeds a parse
// allocates nothing. (Seeding calls nothing that seeds again.)
struct SeedScratch {
    std::vector<SeedOp> ops;
    std::u16string units;    // the paths and value names, widened
    std::vector<UCHAR> data; // the values' bytes
    std::string logical;     // a line continued over several
    std::string quoted;      // a quoted string, unescaped

    void Clear()
    {
        ops.clear();
        units.clear();
        data.clear();
    }
    // A huge text's buffers are not kept for the rest of the thread's life. (The dump of a tree a
    // few hundred keys deep names every key by its whole path, a few hundred KiB of units: such
    // texts are seeded again and again, and buffers dropped each time were made anew each time.)
    void Trim()
    {
        constexpr size_t kKeptBytes = 1024 * 1024;
        if (ops.capacity() * sizeof(SeedOp) + units.capacity() * sizeof(char16_t) + data.capacity() +
                logical.capacity() + quoted.capacity() >
            kKeptBytes)
            *this = SeedScratch{};
    }
    std::u16string_view Units(size_t at, size_t count) const { return std::u16string_view(units).substr(at, count); }
};

struct ParseError {
    ULONG line;
    std::string message;
};

// The per-character scans below are untraced, and not inlined into the traced parser (clang would
// trace them as their caller): per character they were most of a text's cost under comparison
// tracing, while the parser's own branch on what they found is what tells a fuzzer anything.
SIM_NOT_TRACED inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }

__attribute__((noinline)) SIM_NOT_TRACED std::string_view TrimLeft(std::string_view s)
{
    size_t i = 0;
    while (i < s.size() && IsBlank(s[i]))
        ++i;
    return s.substr(i);
}

__attribute__((noinline)) SIM_NOT_TRACED std::string_view TrimRight(std::string_view s)
{
    size_t n = s.size();
    while (n > 0 && (IsBlank(s[n - 1]) || s[n - 1] == '\r'))
        --n;
    return s.substr(0, n);
}

SIM_NOT_TRACED inline char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c; }

__attribute__((noinline)) SIM_NOT_TRACED bool StartsWithNoCase(std::string_view s, std::string_view prefix)
{
    if (s.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (LowerAscii(s[i]) != LowerAscii(prefix[i]))
            return false;
    return true;
}

SIM_NOT_TRACED inline int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads 1 to maxDigits hex digits from the front of s.
__attribute__((noinline)) SIM_NOT_TRACED bool ReadHex(std::string_view& s, size_t maxDigits, ULONG* value)
{
    size_t n = 0;
    ULONG v = 0;
    while (n < s.size() && HexDigit(s[n]) >= 0)
    {
        if (n == maxDigits)
            return false;
        v = v << 4 | (ULONG)HexDigit(s[n]);
        ++n;
    }
    if (n == 0)
        return false;
    s.remove_prefix(n);
    *value = v;
    return true;
}

// A hex list, "xx,xx,...", up to what cannot continue it: bytes appended to data, s past them.
enum class HexList { Read, BadByte, EndsWithComma };
__attribute__((noinline)) SIM_NOT_TRACED HexList ReadHexList(std::string_view& s, std::vector<UCHAR>& data)
{
    while (!s.empty() && s.front() != ';')
    {
        ULONG byte;
        if (!ReadHex(s, 2, &byte))
            return HexList::BadByte;
        data.push_back((UCHAR)byte);
        s = TrimLeft(s);
        if (s.empty() || s.front() != ',')
            break;
        s = TrimLeft(s.substr(1));
        if (s.empty() || s.front() == ';')
            return HexList::EndsWithComma;
    }
    return HexList::Read;
}

// Where the run of plain characters from s[i] ends: at a quote, a backslash or the end.
__attribute__((noinline)) SIM_NOT_TRACED size_t PlainRunEnd(std::string_view s, size_t i)
{
    while (i < s.size() && s[i] != '"' && s[i] != '\\')
        ++i;
    return i;
}

// Where the line from pos ends (the text's size without a newline).
__attribute__((noinline)) SIM_NOT_TRACED size_t LineEnd(std::string_view text, size_t pos)
{
    if (pos >= text.size())
        return text.size();
    const void* newline = memchr(text.data() + pos, '\n', text.size() - pos);
    return newline ? size_t(static_cast<const char*>(newline) - text.data()) : text.size();
}

// text widened onto out: ASCII (nearly every text) in one untraced pass, anything else by
// AppendWide, whose decoding branches stay traced.
__attribute__((noinline)) SIM_NOT_TRACED bool AppendAscii(std::u16string& out, std::string_view text)
{
    for (char c : text)
        if ((unsigned char)c >= 0x80)
            return false;
    const size_t at = out.size();
    out.resize(at + text.size());
    for (size_t i = 0; i < text.size(); ++i)
        out[at + i] = char16_t((unsigned char)text[i]);
    return true;
}

void WidenOnto(std::u16string& out, std::string_view text)
{
    if (!AppendAscii(out, text))
        AppendWide(out, text);
}

// What may follow a complete entry: nothing, or a comment.
bool AtEnd(std::string_view rest)
{
    rest = TrimLeft(rest);
    return rest.empty() || rest.front() == ';';
}

enum class PathFault { None, EmptyName, LongName, NulInName };

// The first fault of a key path's components (after its leading backslash), and how many there
// are. Scanned untraced, and not inlined into the traced parser: per character it was most of a
// section's cost, while the parser's own branch on the fault is what tells the fuzzer anything.
__attribute__((noinline)) SIM_NOT_TRACED PathFault FindPathFault(std::u16string_view path, size_t* components)
{
    *components = 0;
    const char16_t* p = path.data();
    for (size_t start = 1; start <= path.size(); ++*components)
    {
        size_t end = start;
        bool nul = false;
        for (; end < path.size() && p[end] != u'\\'; ++end)
            nul |= p[end] == u'\0';
        if (end == start)
            return PathFault::EmptyName;
        if (end - start > kMaxKeyNameChars)
            return PathFault::LongName;
        if (nul)
            return PathFault::NulInName;
        start = end + 1;
    }
    return PathFault::None;
}

class Parser {
public:
    Parser(std::string_view text, SeedScratch& scratch) : text_(text), s_(scratch) {}

    bool Run(ParseError& error)
    {
        if (text_.substr(0, kUtf8Bom.size()) == kUtf8Bom)
            text_.remove_prefix(kUtf8Bom.size());
        bool first = true;
        while (NextPhysical())
        {
            std::string_view line = TrimLeft(TrimRight(physical_));
            if (line.empty() || line.front() == ';')
                continue;
            ULONG start = lineNumber_;
            if (first && line == kHeader)
            {
                first = false;
                continue;
            }
            first = false;
            // A value's data may continue over lines that end in a backslash (only such a line is
            // copied).
            if (line.front() != '[' && line.back() == '\\')
            {
                std::string& logical = s_.logical;
                logical.assign(line);
                while (!logical.empty() && logical.back() == '\\')
                {
                    logical.pop_back();
                    if (!NextPhysical())
                        return Fail(error, start, "the last line ends in a continuation backslash");
                    logical += TrimLeft(TrimRight(physical_));
                }
                line = logical;
            }
            if (!ParseLine(line, start, error))
                return false;
        }
        return true;
    }

private:
    bool NextPhysical()
    {
        if (pos_ > text_.size() || (pos_ == text_.size() && lineNumber_ > 0))
            return false;
        const size_t end = LineEnd(text_, pos_);
        physical_ = text_.substr(pos_, end - pos_);
        pos_ = end + 1;
        ++lineNumber_;
        return true;
    }

    // The message is built once, in place: a refused text is most of what a fuzzer feeds.
    static bool Fail(ParseError& error, ULONG line, const char* message, const char* detail = "")
    {
        char text[192];
        snprintf(text, sizeof(text), "line %u: %s%s", line, message, detail);
        error.line = line;
        error.message.assign(text);
        return false;
    }

    bool ParseLine(std::string_view line, ULONG number, ParseError& error)
    {
        if (line.empty())
            return Fail(error, number, "expected [key], \"name\"=value or @=value");
        if (line.front() == '[')
            return ParseSection(line, number, error);
        if (line.front() == '"' || line.front() == '@')
            return ParseValue(line, number, error);
        if (line == kHeader)
            return Fail(error, number, "the header line must come first");
        return Fail(error, number, "expected [key], \"name\"=value or @=value");
    }

    bool ParseSection(std::string_view line, ULONG number, ParseError& error)
    {
        size_t close = line.rfind(']');
        if (close == std::string_view::npos)
            return Fail(error, number, "section without a closing ]");
        if (!AtEnd(line.substr(close + 1)))
            return Fail(error, number, "text after the section's closing ]");
        std::string_view name = line.substr(1, close - 1);
        bool remove = !name.empty() && name.front() == '-';
        if (remove)
            name.remove_prefix(1);
        std::u16string& units = s_.units;
        const size_t at = units.size();
        size_t components = 0;
        if (haveKey_ && name.size() > lastName_.size() && name[lastName_.size()] == '\\' &&
            name.substr(0, lastName_.size()) == lastName_)
        {
            // Below the last section's key, as a dump writes its keys: that path is well formed,
            // so it is copied and only what follows is widened and checked.
            const std::string_view below = name.substr(lastName_.size());
            units.reserve(at + lastUnits_ + below.size());
            units.append(units.data() + lastAt_, lastUnits_);
            const size_t tail = units.size();
            WidenOnto(units, below);
            if (!CheckPath(s_.Units(tail, units.size() - tail), number, error, &components))
                return false;
            components += lastComponents_;
        }
        else
        {
            for (const auto& root : kRootNames)
                if (StartsWithNoCase(name, root.text) &&
                    (name.size() == root.text.size() || name[root.text.size()] == '\\'))
                {
                    units.append(root.path);
                    WidenOnto(units, name.substr(root.text.size()));
                    break;
                }
            if (units.size() == at)
            {
                if (!StartsWithNoCase(name, "\\Registry") || (name.size() > 9 && name[9] != '\\'))
                    return Fail(error, number, "unknown root key (HKEY_LOCAL_MACHINE, HKEY_USERS or \\Registry)");
                WidenOnto(units, name);
            }
            if (!CheckPath(s_.Units(at, units.size() - at), number, error, &components))
                return false;
        }
        if (remove && components <= 3)
            return Fail(error, number, "a hive root cannot be deleted");
        lastName_ = name;
        lastAt_ = at;
        lastUnits_ = units.size() - at;
        lastComponents_ = components;
        keyOp_ = s_.ops.size();
        SeedOp op{remove ? SeedOp::DeleteKey : SeedOp::CreateKey, number};
        op.keyAt = at;
        op.keyUnits = units.size() - at;
        s_.ops.push_back(op);
        haveKey_ = true;
        keyDeleted_ = remove;
        return true;
    }

    // Every component of a path (from its leading backslash on) must be a key name: not empty,
    // not too long, no NUL.
    static bool CheckPath(std::u16string_view path, ULONG number, ParseError& error, size_t* components)
    {
        switch (FindPathFault(path, components))
        {
        case PathFault::None: return true;
        case PathFault::EmptyName: return Fail(error, number, "empty key name in the path");
        case PathFault::LongName: return Fail(error, number, "key name longer than 255 characters");
        case PathFault::NulInName: return Fail(error, number, "NUL character in a key name");
        }
        return Fail(error, number, "empty key name in the path");
    }

    // A quoted string with \\ and \" escapes, from the opening quote, into out.
    static bool ReadQuoted(std::string_view& s, std::string& out, const char** why)
    {
        out.clear();
        size_t i = 1;
        while (true)
        {
            const size_t end = PlainRunEnd(s, i);
            out.append(s.data() + i, end - i);
            i = end;
            if (i >= s.size() || s[i] == '"')
                break;
            // A backslash.
            if (i + 1 >= s.size() || (s[i + 1] != '\\' && s[i + 1] != '"'))
            {
                *why = "unknown escape in a string (only \\\\ and \\\")";
                return false;
            }
            out.push_back(s[i + 1]);
            i += 2;
        }
        if (i >= s.size())
        {
            *why = "string without a closing quote";
            return false;
        }
        s.remove_prefix(i + 1);
        return true;
    }

    bool ParseValue(std::string_view line, ULONG number, ParseError& error)
    {
        if (!haveKey_)
            return Fail(error, number, "value before any [key] section");
        if (keyDeleted_)
            return Fail(error, number, "value under a deleted [-key]");
        const char* why = "";
        std::string_view rest = line;
        SeedOp op{SeedOp::SetValue, number};
        op.keyOp = keyOp_;
        std::u16string& units = s_.units;
        op.nameAt = units.size();
        if (rest.front() == '@')
            rest.remove_prefix(1);
        else if (!ReadQuoted(rest, s_.quoted, &why))
            return Fail(error, number, "value name: ", why);
        else
            WidenOnto(units, s_.quoted);
        op.nameUnits = units.size() - op.nameAt;
        rest = TrimLeft(rest);
        if (rest.empty() || rest.front() != '=')
            return Fail(error, number, "expected = after the value name");
        rest = TrimLeft(rest.substr(1));
        if (op.nameUnits > kMaxValueNameChars)
            return Fail(error, number, "value name longer than 16383 characters");

        std::vector<UCHAR>& data = s_.data;
        op.dataAt = data.size();
        if (!rest.empty() && rest.front() == '-')
        {
            op.kind = SeedOp::DeleteValue;
            rest.remove_prefix(1);
        }
        else if (!rest.empty() && rest.front() == '"')
        {
            if (!ReadQuoted(rest, s_.quoted, &why))
                return Fail(error, number, "string value: ", why);
            // Widened behind the names, with its terminator, then moved to the data.
            const size_t wide = units.size();
            WidenOnto(units, s_.quoted);
            units.push_back(u'\0');
            const auto* bytes = reinterpret_cast<const UCHAR*>(units.data() + wide);
            data.insert(data.end(), bytes, bytes + (units.size() - wide) * sizeof(char16_t));
            units.resize(wide);
            op.type = REG_SZ;
        }
        else if (StartsWithNoCase(rest, "dword:"))
        {
            rest.remove_prefix(6);
            ULONG value;
            if (!ReadHex(rest, 8, &value))
                return Fail(error, number, "dword value needs 1 to 8 hex digits");
            op.type = REG_DWORD;
            const auto* bytes = reinterpret_cast<const UCHAR*>(&value);
            data.insert(data.end(), bytes, bytes + sizeof(value));
        }
        else if (StartsWithNoCase(rest, "hex"))
        {
            rest.remove_prefix(3);
            op.type = REG_BINARY;
            if (!rest.empty() && rest.front() == '(')
            {
                rest.remove_prefix(1);
                if (!ReadHex(rest, 8, &op.type) || rest.empty() || rest.front() != ')')
                    return Fail(error, number, "hex(type) needs a type of 1 to 8 hex digits");
                rest.remove_prefix(1);
            }
            if (rest.empty() || rest.front() != ':')
                return Fail(error, number, "expected : after hex");
            rest = TrimLeft(rest.substr(1));
            switch (ReadHexList(rest, data))
            {
            case HexList::Read: break;
            case HexList::BadByte:
            {
                char at[24];
                snprintf(at, sizeof(at), "%zu", data.size() - op.dataAt);
                return Fail(error, number, "hex data: expected a byte of 1 or 2 hex digits at byte ", at);
            }
            case HexList::EndsWithComma: return Fail(error, number, "hex data ends with a comma");
            }
        }
        else
            return Fail(error, number, "unknown value data (expected \"string\", dword:, hex:, hex(type): or -)");
        if (!AtEnd(rest))
            return Fail(error, number, "unexpected text after the value");
        op.dataBytes = data.size() - op.dataAt;
        s_.ops.push_back(op);
        return true;
    }

    std::string_view text_;
    SeedScratch& s_;
    size_t pos_ = 0;
    ULONG lineNumber_ = 0;
    std::string_view physical_;
    bool haveKey_ = false; // a section came before
    size_t keyOp_ = 0;     // the current section's op
    std::string_view lastName_; // the last section's key as written (after a leading -)
    size_t lastAt_ = 0, lastUnits_ = 0, lastComponents_ = 0; // and its path
    bool keyDeleted_ = false;
};

// ----- Dump -----

// Which of kRootNames names path's root in a section (-1: none, the path is written whole).
int SectionRoot(std::u16string_view path)
{
    for (int i = 0; i < int(std::size(kRootNames)); ++i)
    {
        const RootName& root = kRootNames[i];
        if (root.path == kDefaultUser)
            continue;
        if (path.size() >= root.path.size() && NamesEqual(path.substr(0, root.path.size()), root.path) &&
            (path.size() == root.path.size() || path[root.path.size()] == u'\\'))
            return i;
    }
    return -1;
}

// A section's name: its path, narrowed in shown, with the root written as a root key's name (a
// root's path is ASCII, and only ASCII folds to ASCII: narrowed, its prefix is as long).
void AppendSectionName(std::string& out, int root, std::string_view shown)
{
    if (root >= 0)
    {
        out += kRootNames[root].text;
        shown.remove_prefix(kRootNames[root].path.size());
    }
    out += shown;
}

// (The dump's per-character loops below are untraced and not inlined, as the parser's scans.)
// s in quotes, with backslashes and quotes escaped.
__attribute__((noinline)) SIM_NOT_TRACED void AppendQuoted(std::string& out, std::u16string_view s)
{
    out.push_back('"');
    size_t at = out.size();
    AppendNarrow(out, s);
    size_t escapes = 0;
    for (size_t i = at; i < out.size(); ++i)
        escapes += out[i] == '\\' || out[i] == '"';
    if (escapes)
    {
        // Spread the text out from its end, escaping as it goes.
        size_t from = out.size();
        out.resize(out.size() + escapes);
        size_t to = out.size();
        while (from > at)
        {
            char c = out[--from];
            out[--to] = c;
            if (c == '\\' || c == '"')
                out[--to] = '\\';
        }
    }
    out.push_back('"');
}

// No control character and no broken surrogate pair.
__attribute__((noinline)) SIM_NOT_TRACED bool PrintableUnits(std::u16string_view text)
{
    for (size_t i = 0; i < text.size(); ++i)
    {
        char16_t c = text[i];
        if (c < 0x20 || c == 0x7F)
            return false;
        if (c >= 0xD800 && c <= 0xDBFF)
        {
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)
                return false;
            ++i;
        }
        else if (c >= 0xDC00 && c <= 0xDFFF)
            return false;
    }
    return true;
}

// A REG_SZ that reads back identically from "quoted" form: one terminating NUL, nothing
// unprintable, no broken surrogate pairs.
bool PrintableString(const std::vector<UCHAR>& data, std::u16string* text)
{
    if (data.size() < sizeof(char16_t) || data.size() % sizeof(char16_t))
        return false;
    text->resize(data.size() / sizeof(char16_t));
    memcpy(text->data(), data.data(), data.size());
    if (text->back() != u'\0')
        return false;
    text->pop_back();
    return PrintableUnits(*text);
}

// Bytes as "xx,xx,...", wrapping before kHexWrapColumn; column is where the list starts.
__attribute__((noinline)) SIM_NOT_TRACED void AppendHexList(std::string& out, size_t column, const std::vector<UCHAR>& data)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < data.size(); ++i)
    {
        const size_t width = i + 1 == data.size() ? 2 : 3;
        if (i > 0 && column + width > kHexWrapColumn)
        {
            out += "\\\n  ";
            column = 2;
        }
        out.push_back(kDigits[data[i] >> 4]);
        out.push_back(kDigits[data[i] & 0xF]);
        if (width == 3)
            out.push_back(',');
        column += width;
    }
}

// One value's line; scratch is room for a string value's characters.
void DumpValue(std::string& out, const Value& v, std::u16string& scratch)
{
    const size_t lineStart = out.size();
    if (v.name.empty())
        out.push_back('@');
    else
        AppendQuoted(out, v.name);
    out.push_back('=');
    if (v.type == REG_SZ && PrintableString(v.data, &scratch))
        AppendQuoted(out, scratch);
    else if (v.type == REG_DWORD && v.data.size() == sizeof(ULONG))
    {
        ULONG value;
        memcpy(&value, v.data.data(), sizeof(value));
        char digits[16];
        snprintf(digits, sizeof(digits), "dword:%08x", value);
        out += digits;
    }
    else
    {
        char prefix[24];
        if (v.type == REG_BINARY)
            snprintf(prefix, sizeof(prefix), "hex:");
        else
            snprintf(prefix, sizeof(prefix), "hex(%x):", v.type);
        out += prefix;
        AppendHexList(out, out.size() - lineStart, v.data);
    }
    out.push_back('\n');
}

} // namespace

SeedResult Seed(std::string_view text)
{
    thread_local SeedScratch scratch;
    scratch.Clear();
    ParseError error{};
    if (!Parser(text, scratch).Run(error))
    {
        scratch.Trim();
        return SeedResult{STATUS_INVALID_PARAMETER, error.line, std::move(error.message)};
    }
    SeedResult result;
    for (const auto& op : scratch.ops)
    {
        NTSTATUS status = STATUS_SUCCESS;
        const SeedOp& section = op.kind == SeedOp::CreateKey || op.kind == SeedOp::DeleteKey ? op : scratch.ops[op.keyOp];
        const std::u16string_view key = scratch.Units(section.keyAt, section.keyUnits);
        switch (op.kind)
        {
        case SeedOp::CreateKey: status = CreateKey(key); break;
        case SeedOp::DeleteKey:
            status = DeleteKeyTree(key);
            if (status == STATUS_OBJECT_NAME_NOT_FOUND)
                status = STATUS_SUCCESS; // deleting what is not there is no error
            break;
        case SeedOp::SetValue:
            status = SetValue(key, scratch.Units(op.nameAt, op.nameUnits), op.type,
                              op.dataBytes ? scratch.data.data() + op.dataAt : nullptr, op.dataBytes);
            break;
        case SeedOp::DeleteValue:
            status = DeleteValue(key, scratch.Units(op.nameAt, op.nameUnits));
            if (status == STATUS_OBJECT_NAME_NOT_FOUND)
                status = STATUS_SUCCESS;
            break;
        }
        if (!NT_SUCCESS(status))
        {
            char message[96];
            snprintf(message, sizeof(message), "line %u: applying the line failed with 0x%08X", op.line,
                     (unsigned)status);
            result = SeedResult{status, op.line, message};
            break;
        }
    }
    scratch.Trim();
    return result;
}

// Built into the caller's buffer straight from the tree: a snapshot copied every key and value
// first. A key's path is its parent's and its own name: each section narrows only its key's own
// name and copies its parent's narrowed path (narrowing every path whole made a deep tree's dump
// quadratic in conversions, not only in bytes).
void DumpTo(std::string& out, std::u16string_view root)
{
    struct Shown {
        size_t units; // a path's length
        size_t bytes; // its length narrowed
        int root;     // its SectionRoot
    };
    // Reused from one dump to the next (a dump calls nothing that dumps).
    struct Scratch {
        std::string path;         // the last section's path, narrowed
        std::vector<Shown> chain; // that section's key and its ancestors dumped before it
        std::vector<const Value*> sorted;
        std::u16string text;
    };
    thread_local Scratch s;
    s.path.clear();
    s.chain.clear();
    out.assign(kHeader);
    out += "\n\n";
    VisitKeys(root, [&out](std::u16string_view path, const std::vector<Value>& values) {
        // Keys come parent first: a parent dumped is on the chain, right below its subtree.
        const size_t parent = path.rfind(u'\\');
        while (!s.chain.empty() && s.chain.back().units > parent)
            s.chain.pop_back();
        int root;
        if (!s.chain.empty() && s.chain.back().units == parent)
        {
            s.path.resize(s.chain.back().bytes);
            AppendNarrow(s.path, path.substr(parent));
            // A key is below its parent's root; only a key right below \REGISTRY may be a root.
            root = s.chain.back().root >= 0 || parent != kRoot.size() ? s.chain.back().root : SectionRoot(path);
        }
        else
        {
            s.chain.clear();
            s.path.clear();
            AppendNarrow(s.path, path);
            root = SectionRoot(path);
        }
        s.chain.push_back(Shown{path.size(), s.path.size(), root});
        out.push_back('[');
        AppendSectionName(out, root, s.path);
        out += "]\n";
        s.sorted.clear();
        for (const auto& v : values)
            s.sorted.push_back(&v);
        std::sort(s.sorted.begin(), s.sorted.end(),
                  [](const Value* a, const Value* b) { return CompareNames(a->name, b->name) < 0; });
        for (const Value* v : s.sorted)
            DumpValue(out, *v, s.text);
        out.push_back('\n');
    });
    // A huge tree's buffers are not kept for the rest of the thread's life.
    constexpr size_t kKeptBytes = 64 * 1024;
    if (s.path.capacity() + s.text.capacity() * sizeof(char16_t) > kKeptBytes)
        s = Scratch{};
}

std::string Dump(std::u16string_view root)
{
    std::string out;
    DumpTo(out, root);
    return out;
}

} // namespace sim::registry
