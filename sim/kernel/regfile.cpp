// Registry seed and dump: the .reg text subset the machine reads and writes. Seeding parses the
// whole text first and applies it only when every line is well-formed.
#include <algorithm>
#include <cstdio>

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

struct SeedOp {
    enum Kind { CreateKey, DeleteKey, SetValue, DeleteValue } kind;
    ULONG line;
    std::u16string key; // a section's; a value names its section's op by keyOp
    size_t keyOp = 0;
    std::u16string name;
    ULONG type = REG_NONE;
    std::vector<UCHAR> data;
};

struct ParseError {
    ULONG line;
    std::string message;
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimLeft(std::string_view s)
{
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    return s;
}

std::string_view TrimRight(std::string_view s)
{
    while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix)
{
    if (s.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (tolower((unsigned char)s[i]) != tolower((unsigned char)prefix[i]))
            return false;
    return true;
}

int HexDigit(char c)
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
bool ReadHex(std::string_view& s, size_t maxDigits, ULONG* value)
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
    explicit Parser(std::string_view text) : text_(text) {}

    bool Run(std::vector<SeedOp>& ops, ParseError& error)
    {
        if (text_.substr(0, kUtf8Bom.size()) == kUtf8Bom)
            text_.remove_prefix(kUtf8Bom.size());
        bool first = true;
        std::string logical;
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
            // A value's data may continue over lines that end in a backslash.
            logical.assign(line);
            if (line.front() != '[')
                while (!logical.empty() && logical.back() == '\\')
                {
                    logical.pop_back();
                    if (!NextPhysical())
                        return Fail(error, start, "the last line ends in a continuation backslash");
                    logical += TrimLeft(TrimRight(physical_));
                }
            if (!ParseLine(logical, start, ops, error))
                return false;
        }
        return true;
    }

private:
    bool NextPhysical()
    {
        if (pos_ > text_.size() || (pos_ == text_.size() && lineNumber_ > 0))
            return false;
        size_t end = text_.find('\n', pos_);
        if (end == std::string_view::npos)
            end = text_.size();
        physical_ = text_.substr(pos_, end - pos_);
        pos_ = end + 1;
        ++lineNumber_;
        return true;
    }

    static bool Fail(ParseError& error, ULONG line, std::string message)
    {
        error = ParseError{line, "line " + std::to_string(line) + ": " + std::move(message)};
        return false;
    }

    bool ParseLine(std::string_view line, ULONG number, std::vector<SeedOp>& ops, ParseError& error)
    {
        if (line.front() == '[')
            return ParseSection(line, number, ops, error);
        if (line.front() == '"' || line.front() == '@')
            return ParseValue(line, number, ops, error);
        if (line == kHeader)
            return Fail(error, number, "the header line must come first");
        return Fail(error, number, "expected [key], \"name\"=value or @=value");
    }

    bool ParseSection(std::string_view line, ULONG number, std::vector<SeedOp>& ops, ParseError& error)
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
        std::u16string path;
        for (const auto& root : kRootNames)
            if (StartsWithNoCase(name, root.text) &&
                (name.size() == root.text.size() || name[root.text.size()] == '\\'))
            {
                path = std::u16string(root.path) + Widen(name.substr(root.text.size()));
                break;
            }
        if (path.empty())
        {
            if (!StartsWithNoCase(name, "\\Registry") || (name.size() > 9 && name[9] != '\\'))
                return Fail(error, number, "unknown root key (HKEY_LOCAL_MACHINE, HKEY_USERS or \\Registry)");
            path = Widen(name);
        }
        // Every component must be a key name: not empty, not too long, no NUL.
        size_t components = 0;
        switch (FindPathFault(path, &components))
        {
        case PathFault::None: break;
        case PathFault::EmptyName: return Fail(error, number, "empty key name in the path");
        case PathFault::LongName: return Fail(error, number, "key name longer than 255 characters");
        case PathFault::NulInName: return Fail(error, number, "NUL character in a key name");
        }
        if (remove && components <= 3)
            return Fail(error, number, "a hive root cannot be deleted");
        keyOp_ = ops.size();
        ops.push_back(
            SeedOp{remove ? SeedOp::DeleteKey : SeedOp::CreateKey, number, std::move(path), 0, {}, REG_NONE, {}});
        haveKey_ = true;
        keyDeleted_ = remove;
        return true;
    }

    // A quoted string with \\ and \" escapes, from the opening quote.
    static bool ReadQuoted(std::string_view& s, std::string* out, std::string* why)
    {
        out->clear();
        size_t i = 1;
        while (i < s.size() && s[i] != '"')
        {
            if (s[i] == '\\')
            {
                if (i + 1 >= s.size() || (s[i + 1] != '\\' && s[i + 1] != '"'))
                {
                    *why = "unknown escape in a string (only \\\\ and \\\")";
                    return false;
                }
                ++i;
            }
            out->push_back(s[i++]);
        }
        if (i >= s.size())
        {
            *why = "string without a closing quote";
            return false;
        }
        s.remove_prefix(i + 1);
        return true;
    }

    bool ParseValue(std::string_view line, ULONG number, std::vector<SeedOp>& ops, ParseError& error)
    {
        if (!haveKey_)
            return Fail(error, number, "value before any [key] section");
        if (keyDeleted_)
            return Fail(error, number, "value under a deleted [-key]");
        std::string name, why;
        std::string_view rest = line;
        if (rest.front() == '@')
            rest.remove_prefix(1);
        else if (!ReadQuoted(rest, &name, &why))
            return Fail(error, number, "value name: " + why);
        rest = TrimLeft(rest);
        if (rest.empty() || rest.front() != '=')
            return Fail(error, number, "expected = after the value name");
        rest = TrimLeft(rest.substr(1));
        SeedOp op{SeedOp::SetValue, number, {}, keyOp_, Widen(name), REG_NONE, {}};
        if (op.name.size() > kMaxValueNameChars)
            return Fail(error, number, "value name longer than 16383 characters");

        if (!rest.empty() && rest.front() == '-')
        {
            op.kind = SeedOp::DeleteValue;
            rest.remove_prefix(1);
        }
        else if (!rest.empty() && rest.front() == '"')
        {
            std::string text;
            if (!ReadQuoted(rest, &text, &why))
                return Fail(error, number, "string value: " + why);
            std::u16string wide = Widen(text);
            wide.push_back(u'\0');
            op.type = REG_SZ;
            op.data.resize(wide.size() * sizeof(char16_t));
            memcpy(op.data.data(), wide.data(), op.data.size());
        }
        else if (StartsWithNoCase(rest, "dword:"))
        {
            rest.remove_prefix(6);
            ULONG value;
            if (!ReadHex(rest, 8, &value))
                return Fail(error, number, "dword value needs 1 to 8 hex digits");
            op.type = REG_DWORD;
            op.data.resize(sizeof(value));
            memcpy(op.data.data(), &value, sizeof(value));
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
            while (!rest.empty() && rest.front() != ';')
            {
                ULONG byte;
                if (!ReadHex(rest, 2, &byte))
                    return Fail(error, number, "hex data: expected a byte of 1 or 2 hex digits at byte " +
                                                   std::to_string(op.data.size()));
                op.data.push_back((UCHAR)byte);
                rest = TrimLeft(rest);
                if (rest.empty() || rest.front() != ',')
                    break;
                rest = TrimLeft(rest.substr(1));
                if (rest.empty() || rest.front() == ';')
                    return Fail(error, number, "hex data ends with a comma");
            }
        }
        else
            return Fail(error, number, "unknown value data (expected \"string\", dword:, hex:, hex(type): or -)");
        if (!AtEnd(rest))
            return Fail(error, number, "unexpected text after the value");
        ops.push_back(std::move(op));
        return true;
    }

    std::string_view text_;
    size_t pos_ = 0;
    ULONG lineNumber_ = 0;
    std::string_view physical_;
    bool haveKey_ = false; // a section came before
    size_t keyOp_ = 0;     // the current section's op
    bool keyDeleted_ = false;
};

// ----- Dump -----

void AppendSectionName(std::string& out, std::u16string_view path)
{
    for (const auto& root : kRootNames)
    {
        if (root.path == kDefaultUser)
            continue;
        if (path.size() >= root.path.size() && NamesEqual(path.substr(0, root.path.size()), root.path) &&
            (path.size() == root.path.size() || path[root.path.size()] == u'\\'))
        {
            out += root.text;
            AppendNarrow(out, path.substr(root.path.size()));
            return;
        }
    }
    AppendNarrow(out, path);
}

// s in quotes, with backslashes and quotes escaped.
void AppendQuoted(std::string& out, std::u16string_view s)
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
    for (size_t i = 0; i < text->size(); ++i)
    {
        char16_t c = (*text)[i];
        if (c < 0x20 || c == 0x7F)
            return false;
        if (c >= 0xD800 && c <= 0xDBFF)
        {
            if (i + 1 >= text->size() || (*text)[i + 1] < 0xDC00 || (*text)[i + 1] > 0xDFFF)
                return false;
            ++i;
        }
        else if (c >= 0xDC00 && c <= 0xDFFF)
            return false;
    }
    return true;
}

// Bytes as "xx,xx,...", wrapping before kHexWrapColumn; column is where the list starts.
void AppendHexList(std::string& out, size_t column, const std::vector<UCHAR>& data)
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
    std::vector<SeedOp> ops;
    ParseError error{};
    if (!Parser(text).Run(ops, error))
        return SeedResult{STATUS_INVALID_PARAMETER, error.line, error.message};
    for (const auto& op : ops)
    {
        NTSTATUS status = STATUS_SUCCESS;
        switch (op.kind)
        {
        case SeedOp::CreateKey: status = CreateKey(op.key); break;
        case SeedOp::DeleteKey:
            status = DeleteKeyTree(op.key);
            if (status == STATUS_OBJECT_NAME_NOT_FOUND)
                status = STATUS_SUCCESS; // deleting what is not there is no error
            break;
        case SeedOp::SetValue:
            status = SetValue(ops[op.keyOp].key, op.name, op.type, op.data.data(), op.data.size());
            break;
        case SeedOp::DeleteValue:
            status = DeleteValue(ops[op.keyOp].key, op.name);
            if (status == STATUS_OBJECT_NAME_NOT_FOUND)
                status = STATUS_SUCCESS;
            break;
        }
        if (!NT_SUCCESS(status))
        {
            char message[96];
            snprintf(message, sizeof(message), "line %u: applying the line failed with 0x%08X", op.line,
                     (unsigned)status);
            return SeedResult{status, op.line, message};
        }
    }
    return SeedResult{};
}

// Built into one buffer straight from the tree: a snapshot copied every key and value first.
std::string Dump(std::u16string_view root)
{
    std::string out(kHeader);
    out += "\n\n";
    std::vector<const Value*> sorted;
    std::u16string scratch;
    VisitKeys(root, [&](std::u16string_view path, const std::vector<Value>& values) {
        out.push_back('[');
        AppendSectionName(out, path);
        out += "]\n";
        sorted.clear();
        for (const auto& v : values)
            sorted.push_back(&v);
        std::sort(sorted.begin(), sorted.end(),
                  [](const Value* a, const Value* b) { return CompareNames(a->name, b->name) < 0; });
        for (const Value* v : sorted)
            DumpValue(out, *v, scratch);
        out.push_back('\n');
    });
    return out;
}

} // namespace sim::registry
