// Security: SIDs and tokens, security descriptors parsed from their definition-language text, the
// access check an open is subject to, the run-time routines on binary SIDs and descriptors, and
// IoCreateDeviceSecure.
//
// Descriptor text comes from drivers and tests, so the parser treats it as outside input: every
// read is bounds-checked and anything it does not understand is refused, never guessed at.
#include <wdm.h>
#include <wdmsec.h>

#include <map>
#include <memory>
#include <mutex>

#include "io_internal.h"
#include "iouser.h"

namespace sim::se {

namespace {

constexpr SID_IDENTIFIER_AUTHORITY kWorldAuthority = SECURITY_WORLD_SID_AUTHORITY;
constexpr SID_IDENTIFIER_AUTHORITY kNtAuthority = SECURITY_NT_AUTHORITY;

// A machine-local domain for the accounts the tokens name.
constexpr ULONG kLocalDomain[] = {1004336348, 1177238915, 682003330};
constexpr ULONG kFirstUserRid = 1001;

// Eight bytes: revision, count and the six of the authority. sizeof(SID) would not do, as it
// already includes one sub authority.
constexpr size_t kSidHeaderBytes = offsetof(SID, SubAuthority);
constexpr UCHAR kMaxAuthorityBytes = 6;

// Folds ASCII letters and leaves other characters alone, which is enough for the keywords and hex
// digits compared here.
char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? (char16_t)(c - u'a' + u'A') : c; }

bool EqualsIgnoringCase(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Upper(a[i]) != Upper(b[i]))
            return false;
    return true;
}

int HexDigit(char16_t c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    c = Upper(c);
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

// An unsigned number of at most max: decimal, or 0x and hex digits when hex is allowed. The
// whole of text must be the number.
std::optional<ULONGLONG> ParseNumber(std::u16string_view text, ULONGLONG max, bool hexAllowed)
{
    int base = 10;
    // A bare "0x" is too short to count as hex; it is read as decimal and refused at the 'x'.
    if (hexAllowed && text.size() > 2 && text[0] == u'0' && Upper(text[1]) == u'X')
    {
        base = 16;
        text.remove_prefix(2);
    }
    // An empty text is no number, which is also how a doubled or trailing '-' in a SID gets
    // refused.
    if (text.empty())
        return std::nullopt;
    ULONGLONG value = 0;
    for (char16_t c : text)
    {
        int digit = base == 16 ? HexDigit(c) : (c >= u'0' && c <= u'9' ? c - u'0' : -1);
        if (digit < 0)
            return std::nullopt;
        // Tested before multiplying, so value can neither pass max nor wrap. With max 255 and
        // value 25, a next digit 5 passes (250 / 10 = 25) but 6 does not (249 / 10 = 24). max must
        // be at least as large as one digit, or the subtraction itself wraps.
        if (value > (max - (ULONGLONG)digit) / (ULONGLONG)base)
            return std::nullopt;
        value = value * (ULONGLONG)base + (ULONGLONG)digit;
    }
    return value;
}

// Holds a function rather than a Sid, so the table needs no construction at start-up and a SID is
// built only when its alias is matched.
struct SidAlias {
    const char16_t* alias;
    Sid (*make)();
};

const SidAlias kSidAliases[] = {
    {u"SY", LocalSystemSid},    {u"BA", AdministratorsSid},     {u"BU", UsersSid},
    {u"WD", WorldSid},          {u"AU", AuthenticatedUsersSid}, {u"IU", InteractiveSid},
    {u"RC", RestrictedCodeSid}, {u"LS", LocalServiceSid},       {u"NS", NetworkServiceSid},
};

struct RightCode {
    const char16_t* code;
    ACCESS_MASK mask;
};

// RC and WD are also SID aliases with other meanings. The field a code stands in decides which
// table is searched: the third field of an entry comes here, the sixth goes to kSidAliases.
const RightCode kRightCodes[] = {
    {u"GA", GENERIC_ALL},        {u"GR", GENERIC_READ},
    {u"GW", GENERIC_WRITE},      {u"GX", GENERIC_EXECUTE},
    {u"FA", FILE_ALL_ACCESS},    {u"FR", FILE_GENERIC_READ},
    {u"FW", FILE_GENERIC_WRITE}, {u"FX", FILE_GENERIC_EXECUTE},
    {u"RC", READ_CONTROL},       {u"SD", DELETE},
    {u"WD", WRITE_DAC},          {u"WO", WRITE_OWNER},
};

struct FlagCode {
    const char16_t* code;
    UCHAR flag;
};

// INHERIT_ONLY_ACE is the one flag AccessCheck acts on; the rest are carried through to the binary
// form.
const FlagCode kAceFlagCodes[] = {
    {u"OI", OBJECT_INHERIT_ACE}, {u"CI", CONTAINER_INHERIT_ACE}, {u"NP", NO_PROPAGATE_INHERIT_ACE},
    {u"IO", INHERIT_ONLY_ACE},   {u"ID", INHERITED_ACE},
};

// "ACE rights": a hex mask or a run of two-letter codes; empty is no rights.
std::optional<ACCESS_MASK> ParseRights(std::u16string_view text)
{
    // The hex form must fill the whole field and fit 32 bits. Decimal masks are not accepted:
    // their digits would be looked up as letter codes and fail.
    if (text.size() > 2 && text[0] == u'0' && Upper(text[1]) == u'X')
    {
        std::optional<ULONGLONG> value = ParseNumber(text, 0xFFFFFFFFull, true);
        if (!value)
            return std::nullopt;
        return (ACCESS_MASK)*value;
    }
    if (text.size() % 2 != 0)
        return std::nullopt;
    ACCESS_MASK mask = 0;
    // Codes are taken two characters at a time with no separator, so "GRGW" gives GENERIC_READ |
    // GENERIC_WRITE. Generic bits stay as they are here; AccessCheck turns them into file rights.
    for (size_t i = 0; i < text.size(); i += 2)
    {
        std::u16string_view code = text.substr(i, 2);
        bool known = false;
        for (const RightCode& right : kRightCodes)
            if (EqualsIgnoringCase(code, right.code))
            {
                mask |= right.mask;
                known = true;
                break;
            }
        if (!known)
            return std::nullopt;
    }
    return mask;
}

// Same scheme as ParseRights without a hex form: "OICI" sets two flags, an empty field sets none,
// and one unknown pair refuses the whole field.
std::optional<UCHAR> ParseAceFlags(std::u16string_view text)
{
    if (text.size() % 2 != 0)
        return std::nullopt;
    UCHAR flags = 0;
    for (size_t i = 0; i < text.size(); i += 2)
    {
        std::u16string_view code = text.substr(i, 2);
        bool known = false;
        for (const FlagCode& flag : kAceFlagCodes)
            if (EqualsIgnoringCase(code, flag.code))
            {
                flags |= flag.flag;
                known = true;
                break;
            }
        if (!known)
            return std::nullopt;
    }
    return flags;
}

// One entry's text between its parentheses: six fields separated by ';'.
std::optional<Ace> ParseAce(std::u16string_view text)
{
    constexpr size_t kFields = 6;
    std::u16string_view fields[kFields];
    size_t count = 0;
    size_t start = 0;
    // Runs one step past the end so that the last field, which no ';' follows, is stored too.
    // "A;;GA;;;SY" gives "A", "", "GA", "", "", "SY"; empty fields keep their place, so the count
    // still has to come to six.
    for (size_t i = 0; i <= text.size(); ++i)
    {
        if (i < text.size() && text[i] != u';')
            continue;
        if (count == kFields)
            return std::nullopt; // too many fields
        fields[count++] = text.substr(start, i - start);
        start = i + 1;
    }
    if (count != kFields)
        return std::nullopt;
    Ace ace{};
    if (EqualsIgnoringCase(fields[0], u"A"))
        ace.type = ACCESS_ALLOWED_ACE_TYPE;
    else if (EqualsIgnoringCase(fields[0], u"D"))
        ace.type = ACCESS_DENIED_ACE_TYPE;
    else
        return std::nullopt;
    // Both fields may be empty and then give 0; a missing optional means unreadable text, not an
    // absence of flags or rights.
    std::optional<UCHAR> flags = ParseAceFlags(fields[1]);
    std::optional<ACCESS_MASK> rights = ParseRights(fields[2]);
    if (!flags || !rights)
        return std::nullopt;
    // Object and inherited-object GUIDs belong to object entries, which devices do not use.
    if (!fields[3].empty() || !fields[4].empty())
        return std::nullopt;
    std::optional<Sid> sid = Sid::Parse(fields[5]);
    if (!sid)
        return std::nullopt;
    ace.flags = *flags;
    ace.mask = *rights;
    ace.sid = std::move(*sid);
    return ace;
}

// SidStart is the first ULONG of the SID itself, so the fixed part is counted up to it and not by
// sizeof, which would add four bytes too many. For S-1-5-18 that is 8 + 12 = 20 bytes. Denied
// entries have the same layout.
ULONG AceSize(const Ace& ace) { return (ULONG)(offsetof(ACCESS_ALLOWED_ACE, SidStart) + ace.sid.Length()); }

// ---------------------------------------------------------------------------------------------
// Descriptors of devices, parsed once per distinct text. The binary forms are handed to drivers
// through DEVICE_OBJECT::SecurityDescriptor and so live as long as the process.

struct CachedDescriptor {
    // Failures are cached as well: status then holds the error and binary stays empty, so status
    // has to be checked before either form is used.
    NTSTATUS status;
    SecurityDescriptor parsed;
    std::vector<UCHAR> binary;
};

struct DescriptorCache {
    std::mutex lock;
    std::map<std::u16string, std::unique_ptr<CachedDescriptor>> entries;
};

DescriptorCache& Cache()
{
    // Allocated and never deleted, so that no static destructor frees descriptors that device
    // objects may still point to at process exit.
    static DescriptorCache* cache = new DescriptorCache;
    return *cache;
}

// Entries are neither changed nor removed once inserted, so the reference stays good after the
// lock is released. The key is the exact text: two spellings that differ only in case get separate
// entries.
const CachedDescriptor& CachedParse(std::u16string_view sddl)
{
    DescriptorCache& cache = Cache();
    // Held across the parse too, so two threads asking for the same new text cannot both build an
    // entry.
    std::lock_guard<std::mutex> guard(cache.lock);
    auto it = cache.entries.find(std::u16string(sddl));
    if (it != cache.entries.end())
        return *it->second;
    auto entry = std::make_unique<CachedDescriptor>();
    entry->status = ParseSddl(sddl, &entry->parsed);
    if (NT_SUCCESS(entry->status))
        entry->binary = entry->parsed.ToSelfRelative();
    // Taken before the move, which leaves entry null; the object it points to stays where it is.
    const CachedDescriptor& result = *entry;
    cache.entries.emplace(std::u16string(sddl), std::move(entry));
    return result;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// SIDs

Sid::Sid(const SID_IDENTIFIER_AUTHORITY& authority, std::initializer_list<ULONG> subAuthorities)
{
    // The count is not checked here, so callers must keep within SID_MAX_SUB_AUTHORITIES; those in
    // this file pass at most five. Five sub authorities take 8 + 20 = 28 bytes.
    bytes_.resize(kSidHeaderBytes + subAuthorities.size() * sizeof(ULONG));
    SID* sid = (SID*)bytes_.data();
    sid->Revision = SID_REVISION;
    sid->SubAuthorityCount = (UCHAR)subAuthorities.size();
    sid->IdentifierAuthority = authority;
    size_t i = 0;
    for (ULONG sub : subAuthorities)
        memcpy(bytes_.data() + kSidHeaderBytes + sizeof(ULONG) * i++, &sub, sizeof(ULONG));
}

std::optional<Sid> Sid::Parse(std::u16string_view text)
{
    // Two characters can be nothing but an alias, since the shortest numeric form is longer. "S-"
    // therefore ends here as an unknown alias.
    if (text.size() == 2)
    {
        for (const SidAlias& alias : kSidAliases)
            if (EqualsIgnoringCase(text, alias.alias))
                return alias.make();
        return std::nullopt;
    }
    // S-<revision>-<authority>(-<sub authority>)*
    if (text.size() < 2 || Upper(text[0]) != u'S' || text[1] != u'-')
        return std::nullopt;
    std::vector<std::u16string_view> parts;
    size_t start = 2;
    // Splits at '-' in the way ParseAce splits at ';': "S-1-5-18" gives "1", "5" and "18".
    for (size_t i = 2; i <= text.size(); ++i)
    {
        if (i < text.size() && text[i] != u'-')
            continue;
        parts.push_back(text.substr(start, i - start));
        start = i + 1;
    }
    // Revision and authority are required, sub authorities are not, so "S-1-5" is accepted. The
    // upper limit also keeps the count within the UCHAR it is stored in below.
    if (parts.size() < 2 || parts.size() - 2 > SID_MAX_SUB_AUTHORITIES)
        return std::nullopt;
    std::optional<ULONGLONG> revision = ParseNumber(parts[0], 0xFF, false);
    if (!revision || *revision != SID_REVISION)
        return std::nullopt;
    // The authority is a 48-bit value and may be written in hex; the revision and the sub
    // authorities must be decimal.
    std::optional<ULONGLONG> authority = ParseNumber(parts[1], 0xFFFFFFFFFFFFull, true);
    if (!authority)
        return std::nullopt;
    Sid sid;
    sid.bytes_.resize(kSidHeaderBytes + (parts.size() - 2) * sizeof(ULONG));
    SID* raw = (SID*)sid.bytes_.data();
    raw->Revision = SID_REVISION;
    raw->SubAuthorityCount = (UCHAR)(parts.size() - 2);
    // The authority is stored with its highest byte first, unlike the sub authorities, which keep
    // the host's order. Authority 5 becomes 0, 0, 0, 0, 0, 5.
    for (UCHAR i = 0; i < kMaxAuthorityBytes; ++i)
        raw->IdentifierAuthority.Value[i] = (UCHAR)(*authority >> (8 * (kMaxAuthorityBytes - 1 - i)));
    for (size_t i = 2; i < parts.size(); ++i)
    {
        std::optional<ULONGLONG> sub = ParseNumber(parts[i], 0xFFFFFFFFull, false);
        if (!sub)
            return std::nullopt;
        ULONG value = (ULONG)*sub;
        // Copied byte-wise because SID declares a single sub authority; the others lie past its
        // end, within the vector.
        memcpy(sid.bytes_.data() + kSidHeaderBytes + sizeof(ULONG) * (i - 2), &value, sizeof(ULONG));
    }
    return sid;
}

std::u16string Sid::ToString() const
{
    // A Sid without a full header gives an empty string instead of a read past its bytes.
    if (bytes_.size() < kSidHeaderBytes)
        return u"";
    const SID* raw = (const SID*)bytes_.data();
    ULONGLONG authority = 0;
    for (UCHAR b : raw->IdentifierAuthority.Value)
        authority = (authority << 8) | b;
    // The authority comes out in decimal even if it was parsed from hex; Parse reads either form
    // back to the same SID.
    std::string text = "S-" + std::to_string(raw->Revision) + "-" + std::to_string(authority);
    for (UCHAR i = 0; i < raw->SubAuthorityCount; ++i)
    {
        ULONG sub;
        memcpy(&sub, bytes_.data() + kSidHeaderBytes + sizeof(ULONG) * i, sizeof(ULONG));
        text += "-" + std::to_string(sub);
    }
    // The text holds only ASCII, so widening each char is a full conversion.
    return std::u16string(text.begin(), text.end());
}

Sid LocalSystemSid() { return Sid(kNtAuthority, {SECURITY_LOCAL_SYSTEM_RID}); }
// Built-in groups take two sub authorities, the built-in domain and then the alias: S-1-5-32-544
// here.
Sid AdministratorsSid() { return Sid(kNtAuthority, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}); }
Sid UsersSid() { return Sid(kNtAuthority, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS}); }
Sid WorldSid() { return Sid(kWorldAuthority, {SECURITY_WORLD_RID}); }
Sid AuthenticatedUsersSid() { return Sid(kNtAuthority, {SECURITY_AUTHENTICATED_USER_RID}); }
Sid InteractiveSid() { return Sid(kNtAuthority, {SECURITY_INTERACTIVE_RID}); }
Sid RestrictedCodeSid() { return Sid(kNtAuthority, {SECURITY_RESTRICTED_CODE_RID}); }
Sid LocalServiceSid() { return Sid(kNtAuthority, {SECURITY_LOCAL_SERVICE_RID}); }
Sid NetworkServiceSid() { return Sid(kNtAuthority, {SECURITY_NETWORK_SERVICE_RID}); }

// User and groups count alike, for allowing and for denying entries.
bool Token::Has(const Sid& sid) const
{
    if (user == sid)
        return true;
    for (const Sid& group : groups)
        if (group == sid)
            return true;
    return false;
}

Token SystemToken()
{
    // Not a member of Users or Interactive, so an entry for BU or IU does nothing for this token.
    // It gets in through SY, BA, WD or AU.
    return Token{"SYSTEM", LocalSystemSid(), {AdministratorsSid(), WorldSid(), AuthenticatedUsersSid()}};
}

Token AdministratorToken()
{
    // S-1-5-21, the three numbers of the local domain, then the administrator's RID. UserToken
    // differs in the RID and in lacking the Administrators group, so a BA entry does not match it.
    Sid account(kNtAuthority, {SECURITY_NT_NON_UNIQUE, kLocalDomain[0], kLocalDomain[1], kLocalDomain[2],
                               DOMAIN_USER_RID_ADMIN});
    return Token{"administrator",
                 account,
                 {AdministratorsSid(), UsersSid(), WorldSid(), AuthenticatedUsersSid(), InteractiveSid()}};
}

Token UserToken()
{
    Sid account(kNtAuthority,
                {SECURITY_NT_NON_UNIQUE, kLocalDomain[0], kLocalDomain[1], kLocalDomain[2], kFirstUserRid});
    return Token{"user", account, {UsersSid(), WorldSid(), AuthenticatedUsersSid(), InteractiveSid()}};
}

// ---------------------------------------------------------------------------------------------
// Descriptors

std::vector<UCHAR> SecurityDescriptor::ToSelfRelative() const
{
    // The size has to be known before the buffer is made, as everything goes into one block:
    // header, ACL header, then the entries end to end. One entry for SY takes 20 + 8 + 20 = 48
    // bytes.
    ULONG aclSize = sizeof(ACL);
    for (const Ace& ace : dacl)
        aclSize += AceSize(ace);
    bool hasDacl = (control & SE_DACL_PRESENT) != 0;
    std::vector<UCHAR> out(sizeof(SECURITY_DESCRIPTOR_RELATIVE) + (hasDacl ? aclSize : 0));
    SECURITY_DESCRIPTOR_RELATIVE header{};
    header.Revision = SECURITY_DESCRIPTOR_REVISION;
    header.Control = (SECURITY_DESCRIPTOR_CONTROL)(control | SE_SELF_RELATIVE);
    // In this form Dacl is an offset from the start of the block. Owner, group and SACL offsets
    // stay 0, meaning absent.
    header.Dacl = hasDacl ? (ULONG)sizeof(SECURITY_DESCRIPTOR_RELATIVE) : 0;
    memcpy(out.data(), &header, sizeof(header));
    if (!hasDacl)
        return out;
    UCHAR* acl = out.data() + sizeof(SECURITY_DESCRIPTOR_RELATIVE);
    ACL aclHeader{};
    aclHeader.AclRevision = ACL_REVISION;
    // ParseSddl refuses entries that add up to more than MAXUSHORT, so the cast loses nothing for
    // a parsed descriptor. One put together by hand has to keep to the same limit.
    aclHeader.AclSize = (USHORT)aclSize;
    aclHeader.AceCount = (USHORT)dacl.size();
    memcpy(acl, &aclHeader, sizeof(aclHeader));
    UCHAR* entry = acl + sizeof(ACL);
    for (const Ace& ace : dacl)
    {
        ACCESS_ALLOWED_ACE fixed{};
        fixed.Header.AceType = ace.type;
        fixed.Header.AceFlags = ace.flags;
        fixed.Header.AceSize = (USHORT)AceSize(ace);
        fixed.Mask = ace.mask;
        // Copies the header and mask but not the placeholder at SidStart; the SID's own bytes are
        // written there next.
        memcpy(entry, &fixed, offsetof(ACCESS_ALLOWED_ACE, SidStart));
        memcpy(entry + offsetof(ACCESS_ALLOWED_ACE, SidStart), ace.sid.Get(), ace.sid.Length());
        entry += AceSize(ace);
    }
    return out;
}

// Reads a DACL and nothing else: text that starts with an owner, group or SACL part is refused.
// The result is built in a local and moved out at the end, so a failure at any entry leaves
// *descriptor default-constructed rather than half filled. "D:" alone succeeds and gives a present
// DACL without entries.
NTSTATUS ParseSddl(std::u16string_view sddl, SecurityDescriptor* descriptor)
{
    *descriptor = SecurityDescriptor{};
    if (sddl.size() < 2 || Upper(sddl[0]) != u'D' || sddl[1] != u':')
        return STATUS_INVALID_PARAMETER;
    std::u16string_view rest = sddl.substr(2);
    SecurityDescriptor parsed;
    parsed.control = SE_DACL_PRESENT;
    // DACL flags, in any order, until the first entry.
    while (!rest.empty() && rest[0] != u'(')
    {
        // Each branch consumes what it matched, so the loop ends and flags may follow each other
        // directly, as in "PAI". The order of the tests does not matter: no other flag begins with
        // P.
        if (Upper(rest[0]) == u'P')
        {
            parsed.control |= SE_DACL_PROTECTED;
            rest.remove_prefix(1);
        }
        else if (rest.size() >= 2 && EqualsIgnoringCase(rest.substr(0, 2), u"AI"))
        {
            parsed.control |= SE_DACL_AUTO_INHERITED;
            rest.remove_prefix(2);
        }
        else if (rest.size() >= 2 && EqualsIgnoringCase(rest.substr(0, 2), u"AR"))
        {
            parsed.control |= SE_DACL_AUTO_INHERIT_REQ;
            rest.remove_prefix(2);
        }
        else
        {
            return STATUS_INVALID_PARAMETER;
        }
    }
    ULONG aclSize = sizeof(ACL);
    while (!rest.empty())
    {
        // Entries must follow each other directly; a space between them is refused.
        if (rest[0] != u'(')
            return STATUS_INVALID_PARAMETER;
        size_t close = rest.find(u')');
        if (close == std::u16string_view::npos)
            return STATUS_INVALID_PARAMETER;
        std::u16string_view body = rest.substr(1, close - 1);
        // The search stops at the first ')', so an entry that lacks its own would run into the
        // next one; the '(' found inside gives that away.
        if (body.find(u'(') != std::u16string_view::npos)
            return STATUS_INVALID_PARAMETER;
        std::optional<Ace> ace = ParseAce(body);
        if (!ace)
            return STATUS_INVALID_PARAMETER;
        aclSize += AceSize(*ace);
        // Checked after each entry, which also keeps the running sum far from wrapping, since a
        // single entry is small.
        if (aclSize > MAXUSHORT)
            return STATUS_INVALID_PARAMETER; // more than an ACL can hold
        parsed.dacl.push_back(std::move(*ace));
        rest.remove_prefix(close + 1);
    }
    *descriptor = std::move(parsed);
    return STATUS_SUCCESS;
}

ACCESS_MASK MapGenericFileRights(ACCESS_MASK access)
{
    RtlMapGenericMask(&access, IoGetFileObjectGenericMapping());
    return access;
}

NTSTATUS AccessCheck(const SecurityDescriptor& descriptor, const Token& token, ACCESS_MASK desired,
                     ACCESS_MASK* granted)
{
    *granted = 0;
    // Request and entries both go through the same mapping, so that GENERIC_READ in one can be met
    // by FILE_GENERIC_READ in the other.
    ACCESS_MASK wanted = MapGenericFileRights(desired);
    bool maximum = (wanted & MAXIMUM_ALLOWED) != 0;
    // MAXIMUM_ALLOWED asks for whatever can be had and is no right itself; left in, it would count
    // as a right that the entries fail to grant.
    wanted &= ~(ACCESS_MASK)MAXIMUM_ALLOWED;
    // Not the same as a DACL that is present but empty: that one goes through the loop with
    // nothing allowed, and any request for a right fails.
    if (!(descriptor.control & SE_DACL_PRESENT))
    {
        // No DACL at all: nothing is protected.
        *granted = maximum ? (wanted | FILE_ALL_ACCESS) : wanted;
        return STATUS_SUCCESS;
    }
    // Each right is decided by the first entry that names it for one of the token's SIDs.
    ACCESS_MASK allowed = 0;
    // A bit enters whichever set names it first and cannot enter the other later. With a denial of
    // GW ahead of an allowance of GA, the write bits stay denied, and so do READ_CONTROL and
    // SYNCHRONIZE, which FILE_GENERIC_READ also contains; a request for GENERIC_READ then fails as
    // well.
    ACCESS_MASK denied = 0;
    for (const Ace& ace : descriptor.dacl)
    {
        // Inherit-only entries are meant for children of the object, not for the object itself.
        if ((ace.flags & INHERIT_ONLY_ACE) || !token.Has(ace.sid))
            continue;
        ACCESS_MASK mask = MapGenericFileRights(ace.mask);
        if (ace.type == ACCESS_ALLOWED_ACE_TYPE)
            allowed |= mask & ~denied;
        else if (ace.type == ACCESS_DENIED_ACE_TYPE)
            denied |= mask & ~allowed;
        // Once everything wanted is allowed, later denials cannot take it back, so the rest need
        // not be read. A maximum request has to go through all entries to collect what they give.
        if (!maximum && (wanted & ~allowed) == 0)
            break;
    }
    // Applies to maximum requests too: rights named beside MAXIMUM_ALLOWED must be granted in
    // full.
    if ((wanted & ~allowed) != 0)
        return STATUS_ACCESS_DENIED;
    ACCESS_MASK result = maximum ? (allowed | wanted) : wanted;
    // A maximum request that yields no rights is a refusal, whereas a plain request for 0 succeeds
    // with 0 granted.
    if (maximum && result == 0)
        return STATUS_ACCESS_DENIED;
    *granted = result;
    return STATUS_SUCCESS;
}

SecurityDescriptor DeviceSecurity(PDEVICE_OBJECT device)
{
    std::u16string sddl = sim::io::DeviceSddl(device);
    const CachedDescriptor& entry =
        CachedParse(sddl.empty() ? kDefaultDeviceSddl : std::u16string_view(sddl));
    if (!NT_SUCCESS(entry.status))
    {
        // Unreadable text must not end up as a descriptor without a DACL, which AccessCheck would
        // let through. An empty DACL refuses every request for a right instead.
        SecurityDescriptor nothing;
        nothing.control = SE_DACL_PRESENT | SE_DACL_PROTECTED;
        return nothing;
    }
    return entry.parsed;
}

} // namespace sim::se

// ---------------------------------------------------------------------------------------------
// Run-time routines on binary SIDs and descriptors

namespace {

constexpr size_t kSidFixedBytes = offsetof(SID, SubAuthority);

// The SID at offset in a buffer of length bytes, if one fits there entirely and is valid.
bool SidFits(const UCHAR* base, ULONG length, ULONG offset)
{
    // The order matters: with offset beyond length, the unsigned subtraction would wrap to a huge
    // remainder and pass.
    if (offset > length || length - offset < kSidFixedBytes)
        return false;
    const SID* sid = (const SID*)(base + offset);
    if (sid->Revision != SID_REVISION || sid->SubAuthorityCount > SID_MAX_SUB_AUTHORITIES)
        return false;
    // The count may be read by now, as the fixed part is known to fit; this makes sure the sub
    // authorities it promises fit as well.
    return length - offset >= kSidFixedBytes + sid->SubAuthorityCount * sizeof(ULONG);
}

// An ACL at offset: header inside, AclSize inside, every entry inside AclSize, and each entry's
// SID inside its entry.
bool AclFits(const UCHAR* base, ULONG length, ULONG offset)
{
    if (offset > length || length - offset < sizeof(ACL))
        return false;
    ACL acl;
    // Copied out because an offset taken from the data need not be aligned for the structure.
    memcpy(&acl, base + offset, sizeof(acl));
    if ((acl.AclRevision != ACL_REVISION && acl.AclRevision != ACL_REVISION_DS) ||
        acl.AclSize < sizeof(ACL) || acl.AclSize > length - offset)
        return false;
    const UCHAR* aclBase = base + offset;
    ULONG at = sizeof(ACL);
    for (USHORT i = 0; i < acl.AceCount; ++i)
    {
        // at starts no higher than AclSize and grows by no more than what remains, so this
        // subtraction cannot wrap.
        if (acl.AclSize - at < sizeof(ACE_HEADER))
            return false;
        ACE_HEADER header;
        memcpy(&header, aclBase + at, sizeof(header));
        // The lower bound makes every step move forward; an entry of size 0 would otherwise be
        // read over and over.
        if (header.AceSize < sizeof(ACE_HEADER) || header.AceSize > acl.AclSize - at)
            return false;
        // Entries of other types have only their size checked, since their SID, if any, may sit
        // elsewhere.
        if (header.AceType == ACCESS_ALLOWED_ACE_TYPE || header.AceType == ACCESS_DENIED_ACE_TYPE)
        {
            constexpr ULONG kSidStart = offsetof(ACCESS_ALLOWED_ACE, SidStart);
            if (header.AceSize < kSidStart || !SidFits(aclBase + at, header.AceSize, kSidStart))
                return false;
        }
        at += header.AceSize;
    }
    return true;
}

} // namespace

BOOLEAN RtlValidSid(PSID Sid)
{
    // Looks at the revision and the count alone. There is no length to check against, so the
    // caller must know that the memory is readable.
    const SID* sid = (const SID*)Sid;
    return (BOOLEAN)(sid != NULL && sid->Revision == SID_REVISION &&
                     sid->SubAuthorityCount <= SID_MAX_SUB_AUTHORITIES);
}

ULONG RtlLengthSid(PSID Sid)
{
    // The count is taken as it stands, so Sid must be non-null and valid. S-1-5-32-544 gives 8 + 2
    // * 4 = 16.
    const SID* sid = (const SID*)Sid;
    return (ULONG)(kSidFixedBytes + sid->SubAuthorityCount * sizeof(ULONG));
}

BOOLEAN RtlEqualSid(PSID Sid1, PSID Sid2)
{
    // Lengths are compared first, so memcmp does not read past the shorter of the two.
    ULONG length = RtlLengthSid(Sid1);
    return (BOOLEAN)(length == RtlLengthSid(Sid2) && memcmp(Sid1, Sid2, length) == 0);
}

void RtlMapGenericMask(PACCESS_MASK AccessMask, const GENERIC_MAPPING* GenericMapping)
{
    // Specific, standard and MAXIMUM_ALLOWED bits pass through unchanged; generic bits are cleared
    // once what they stand for has been added. Mapping an already mapped file mask again changes
    // nothing.
    ACCESS_MASK mask = *AccessMask;
    if (mask & GENERIC_READ)
        mask |= GenericMapping->GenericRead;
    if (mask & GENERIC_WRITE)
        mask |= GenericMapping->GenericWrite;
    if (mask & GENERIC_EXECUTE)
        mask |= GenericMapping->GenericExecute;
    if (mask & GENERIC_ALL)
        mask |= GenericMapping->GenericAll;
    *AccessMask = mask & ~(ACCESS_MASK)(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

NTSTATUS RtlCreateSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor, ULONG Revision)
{
    if (Revision != SECURITY_DESCRIPTOR_REVISION)
        return STATUS_UNKNOWN_REVISION;
    PISECURITY_DESCRIPTOR descriptor = (PISECURITY_DESCRIPTOR)SecurityDescriptor;
    // Leaves an absolute descriptor with no owner, no group and SE_DACL_PRESENT clear, so it has
    // no DACL until one is set. An unknown revision returns before this and leaves the buffer as
    // it was.
    RtlZeroMemory(descriptor, sizeof(*descriptor));
    descriptor->Revision = (UCHAR)Revision;
    return STATUS_SUCCESS;
}

BOOLEAN RtlValidRelativeSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptorInput,
                                           ULONG SecurityDescriptorLength,
                                           SECURITY_INFORMATION RequiredInformation)
{
    const UCHAR* base = (const UCHAR*)SecurityDescriptorInput;
    if (base == NULL || SecurityDescriptorLength < sizeof(SECURITY_DESCRIPTOR_RELATIVE))
        return FALSE;
    SECURITY_DESCRIPTOR_RELATIVE header;
    memcpy(&header, base, sizeof(header));
    // The absolute form holds pointers where this one holds offsets, so it cannot be checked
    // against a buffer length.
    if (header.Revision != SECURITY_DESCRIPTOR_REVISION || !(header.Control & SE_SELF_RELATIVE))
        return FALSE;
    ULONG length = SecurityDescriptorLength;
    // A non-zero offset must lead to a valid SID whether or not the caller asked for the owner; a
    // zero offset fails only if it did. The group below follows the same rule.
    if (header.Owner != 0 ? !SidFits(base, length, header.Owner)
                          : (RequiredInformation & OWNER_SECURITY_INFORMATION))
        return FALSE;
    if (header.Group != 0 ? !SidFits(base, length, header.Group)
                          : (RequiredInformation & GROUP_SECURITY_INFORMATION))
        return FALSE;
    bool daclPresent = (header.Control & SE_DACL_PRESENT) != 0;
    // A DACL marked present with offset 0 is a null DACL. It is accepted and also meets a request
    // for DACL_SECURITY_INFORMATION, which looks at the flag alone.
    if (daclPresent && header.Dacl != 0 && !AclFits(base, length, header.Dacl))
        return FALSE;
    if ((RequiredInformation & DACL_SECURITY_INFORMATION) && !daclPresent)
        return FALSE;
    if ((header.Control & SE_SACL_PRESENT) && header.Sacl != 0 && !AclFits(base, length, header.Sacl))
        return FALSE;
    return TRUE;
}

ULONG RtlLengthSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor)
{
    const UCHAR* base = (const UCHAR*)SecurityDescriptor;
    SECURITY_DESCRIPTOR_CONTROL control;
    // Control lies at the same offset in both forms, so it can be read before the form is known.
    memcpy(&control, base + offsetof(SECURITY_DESCRIPTOR_RELATIVE, Control), sizeof(control));
    auto aclSize = [](const void* acl) {
        ACL header;
        memcpy(&header, acl, sizeof(header));
        return (ULONG)header.AclSize;
    };
    if (control & SE_SELF_RELATIVE)
    {
        SECURITY_DESCRIPTOR_RELATIVE header;
        memcpy(&header, base, sizeof(header));
        // Parts may lie in any order, with gaps or shared, so the length is the furthest end of
        // any of them and not their sum. A 28-byte DACL at offset 20 gives 48. Offsets and sizes
        // are taken as they stand; the descriptor must be valid already.
        ULONG end = sizeof(header);
        auto extend = [&end](ULONG offset, ULONG size) {
            if (offset != 0 && offset + size > end)
                end = offset + size;
        };
        if (header.Owner)
            extend(header.Owner, RtlLengthSid((PSID)(base + header.Owner)));
        if (header.Group)
            extend(header.Group, RtlLengthSid((PSID)(base + header.Group)));
        if ((control & SE_DACL_PRESENT) && header.Dacl)
            extend(header.Dacl, aclSize(base + header.Dacl));
        if ((control & SE_SACL_PRESENT) && header.Sacl)
            extend(header.Sacl, aclSize(base + header.Sacl));
        return end;
    }
    const SECURITY_DESCRIPTOR* absolute = (const SECURITY_DESCRIPTOR*)SecurityDescriptor;
    // For the absolute form the result is the room its parts would need as one self-relative
    // block, hence the relative header size in place of the absolute one.
    ULONG length = sizeof(SECURITY_DESCRIPTOR_RELATIVE);
    if (absolute->Owner)
        length += RtlLengthSid(absolute->Owner);
    if (absolute->Group)
        length += RtlLengthSid(absolute->Group);
    if ((control & SE_DACL_PRESENT) && absolute->Dacl)
        length += aclSize(absolute->Dacl);
    if ((control & SE_SACL_PRESENT) && absolute->Sacl)
        length += aclSize(absolute->Sacl);
    return length;
}

PGENERIC_MAPPING IoGetFileObjectGenericMapping(void)
{
    // One table shared by all callers, MapGenericFileRights among them, so the returned pointer is
    // to be read and not written through.
    static GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                                      FILE_ALL_ACCESS};
    return &mapping;
}

// ---------------------------------------------------------------------------------------------
// Secure device creation

// IoCreateDevice with the descriptor DefaultSDDLString gives; the text is checked first, so a
// malformed one creates nothing. PASSIVE_LEVEL.
NTSTATUS IoCreateDeviceSecure(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                              PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics,
                              BOOLEAN Exclusive, PCUNICODE_STRING DefaultSDDLString, LPCGUID DeviceClassGuid,
                              PDEVICE_OBJECT* DeviceObject)
{
    *DeviceObject = NULL;
    // Length counts bytes, so an odd value would split a character. A null Buffer is let through
    // with Length 0; unlike in DeviceSecurity, empty text gets no default here and fails in
    // ParseSddl.
    if (DefaultSDDLString == NULL || (DefaultSDDLString->Length % sizeof(WCHAR)) != 0 ||
        DefaultSDDLString->Length > DefaultSDDLString->MaximumLength ||
        (DefaultSDDLString->Buffer == NULL && DefaultSDDLString->Length != 0))
        return STATUS_INVALID_PARAMETER;
    std::u16string sddl = sim::io::detail::ToString(DefaultSDDLString);
    const sim::se::CachedDescriptor& descriptor = sim::se::CachedParse(sddl);
    if (!NT_SUCCESS(descriptor.status))
        return STATUS_INVALID_PARAMETER;
    PDEVICE_OBJECT device;
    // The new device goes to a local first, so the caller's pointer stays NULL if creation fails.
    NTSTATUS status = IoCreateDevice(DriverObject, DeviceExtensionSize, DeviceName, DeviceType,
                                     DeviceCharacteristics, Exclusive, &device);
    if (!NT_SUCCESS(status))
        return status;
    sim::io::SetDeviceSecurity(device, sddl, DeviceClassGuid);
    // Points into the cache entry, which devices with the same text share. It does not belong to
    // the device and must not be freed or changed through it.
    device->SecurityDescriptor = (PSECURITY_DESCRIPTOR)descriptor.binary.data();
    *DeviceObject = device;
    return STATUS_SUCCESS;
}

// The requestor's access to the file an I/O control came through, for codes declared with
// FILE_ANY_ACCESS that a driver wants to restrict. Up to DISPATCH_LEVEL.
NTSTATUS IoValidateDeviceIoControlAccess(PIRP Irp, ULONG RequiredAccess)
{
    // At least one of the two access bits is required and no other bit may be set.
    if (RequiredAccess == 0 || (RequiredAccess & ~(ULONG)(FILE_READ_ACCESS | FILE_WRITE_ACCESS)) != 0)
        return STATUS_INVALID_PARAMETER;
    // Kernel-mode requests pass without a look at the file, so they succeed even when the stack
    // location has no file object.
    if (Irp->RequestorMode == KernelMode)
        return STATUS_SUCCESS;
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    if (file == NULL)
        return STATUS_ACCESS_DENIED;
    // Each requested bit is checked by itself, so asking for both needs a file opened for both.
    if ((RequiredAccess & FILE_READ_ACCESS) && !file->ReadAccess)
        return STATUS_ACCESS_DENIED;
    if ((RequiredAccess & FILE_WRITE_ACCESS) && !file->WriteAccess)
        return STATUS_ACCESS_DENIED;
    return STATUS_SUCCESS;
}
