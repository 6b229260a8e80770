/*
 * Keeps named values of varying type in a list sorted by name without regard to case, and converts
 * them on reading. AddTag alone brings in names; SetValue changes only names already there, and
 * Clear empties values but keeps the names. The lookups rest on a binary search, so insertion and
 * search must share the order CompareTextNoCase gives. FEmpty and FChanged follow the changes made
 * through SetValue and Clear. Assign and AssignTo copy between containers by way of CopyInto.
 */
#include "audio/tags/AuTags.h"

#include <algorithm>
#include <limits>
#include <type_traits>

#include "audio/core/TextCodec.h"

namespace corvanel {
namespace {

// Tied to the order of the alternatives in TTagValue: the integer types must keep places 1 to 6,
// so a type added or moved there needs these bounds changed.
bool IsInteger(const TTagValue& v) {
    return v.index() >= 1 && v.index() <= 6;
}
bool IsText(const TTagValue& v) {
    return std::holds_alternative<std::string>(v) || std::holds_alternative<std::u16string>(v);
}

std::int64_t IntegerOf(const TTagValue& v) {
    return std::visit(
        [](const auto& x) -> std::int64_t {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_integral_v<T>) {
                return static_cast<std::int64_t>(x);
            } else {
                return 0;
            }
        },
        v);
}

// Numbers and null give an empty string; AsWideString therefore handles integers before it calls
// this.
std::u16string WideOf(const TTagValue& v) {
    if (const auto* s = std::get_if<std::string>(&v)) return Utf8ToUtf16(*s);
    if (const auto* w = std::get_if<std::u16string>(&v)) return *w;
    return {};
}

char FoldAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The first entry not sorting before name: where name is, or would go.
template <typename Entries>
auto LowerBound(Entries& values, std::string_view name) {
    // Valid only while the entries are sorted by this same comparison.
    return std::lower_bound(values.begin(), values.end(), name, [](const auto& e, std::string_view n) {
        return CompareTextNoCase(e.first, n) < 0;
    });
}

}  // namespace

// Compares by meaning rather than by stored type: integers of different widths match when their
// values do, and narrow text matches wide text with the same characters. Null equals only null,
// and the number 5 differs from the text "5".
bool SameTagValue(const TTagValue& a, const TTagValue& b) {
    const bool aNull = std::holds_alternative<std::monostate>(a);
    const bool bNull = std::holds_alternative<std::monostate>(b);
    if (aNull || bNull) return aNull && bNull;
    if (IsInteger(a) && IsInteger(b)) return IntegerOf(a) == IntegerOf(b);
    if (a.index() == b.index()) return a == b;
    if (IsText(a) && IsText(b)) return WideOf(a) == WideOf(b);
    return false;
}

int CompareTextNoCase(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Unsigned, so that bytes from 0x80 up sort after ASCII whether or not plain char is
        // signed.
        const auto ca = static_cast<unsigned char>(FoldAscii(a[i]));
        const auto cb = static_cast<unsigned char>(FoldAscii(b[i]));
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    // When one name begins the other, the shorter sorts first.
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

// Takes leading blanks, one sign and then digits to the very end: " -12" gives -12, while "3/12"
// and "12 " are refused. On failure value is left untouched.
bool ParseDecimal(std::string_view text, std::int32_t& value) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return false;
    std::int64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        magnitude = magnitude * 10 + (text[i] - '0');
        // Lets 2147483648 through because its negative fits; without a minus sign the check after
        // the loop refuses it. Stopping here also keeps a long run of digits from overflowing the
        // 64-bit sum.
        if (magnitude > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return false;
    }
    const std::int64_t result = negative ? -magnitude : magnitude;
    if (result > std::numeric_limits<std::int32_t>::max()) return false;
    value = static_cast<std::int32_t>(result);
    return true;
}

// Hands the work to the source, which may know how to write itself into this type. A source
// without an AssignTo of its own ends in the base version, which throws.
void TPersistent::Assign(const TPersistent& source) {
    source.AssignTo(*this);
}

void TPersistent::AssignTo(TPersistent& destination) const {
    throw EConvertError("Cannot assign a " + ClassName() + " to a " + destination.ClassName());
}

const TAuTags::TEntry* TAuTags::Find(std::string_view name) const {
    const auto it = LowerBound(Values, name);
    // The search gives only the place where the name would go, so the entry there still has to be
    // compared.
    if (it == Values.end() || CompareTextNoCase(it->first, name) != 0) return nullptr;
    return &*it;
}

TAuTags::TEntry* TAuTags::Find(std::string_view name) {
    // The cast is sound because this object is not const. The pointer holds only until AddTag
    // inserts an entry.
    return const_cast<TEntry*>(std::as_const(*this).Find(name));
}

std::string TAuTags::NameAt(int index) const {
    if (index < 0 || index >= Count()) return {};
    return Values[static_cast<std::size_t>(index)].first;
}

TTagValue TAuTags::Value(std::string_view name) const {
    const TEntry* e = Find(name);
    return e ? e->second : TTagValue{};
}

void TAuTags::SetValue(std::string_view name, const TTagValue& value) {
    TEntry* e = Find(name);
    // An equal value returns early, so it neither marks a change nor replaces the stored type:
    // wide "Rock" over narrow "Rock" keeps the narrow one.
    if (!e || SameTagValue(e->second, value)) return;
    e->second = value;
    FEmpty = false;
    FChanged = true;
}

std::int32_t TAuTags::AsInteger(std::string_view name) const {
    const TEntry* e = Find(name);
    if (!e) return 0;
    if (IsInteger(e->second)) return static_cast<std::int32_t>(IntegerOf(e->second));
    if (IsText(e->second)) {
        std::int32_t v = 0;
        // Text that is not wholly a number counts as 0: "07" gives 7, "3/12" gives 0.
        return ParseDecimal(AsString(name), v) ? v : 0;
    }
    return 0;
}

std::string TAuTags::AsString(std::string_view name) const {
    const TEntry* e = Find(name);
    if (!e) return {};
    if (IsInteger(e->second)) return std::to_string(IntegerOf(e->second));
    if (const auto* s = std::get_if<std::string>(&e->second)) return *s;
    if (const auto* w = std::get_if<std::u16string>(&e->second)) return Utf16ToUtf8(*w);
    return {};
}

std::u16string TAuTags::AsWideString(std::string_view name) const {
    const TEntry* e = Find(name);
    if (!e) return {};
    if (IsInteger(e->second)) return Utf8ToUtf16(std::to_string(IntegerOf(e->second)));
    return WideOf(e->second);
}

// Answers true for a name already present as well, whose value then stays as it was; only an empty
// name is refused. Inserting at the found place keeps the list sorted, and neither flag is
// touched.
bool TAuTags::AddTag(std::string_view name, const TTagValue& initial) {
    if (name.empty()) return false;
    const auto it = LowerBound(Values, name);
    if (it == Values.end() || CompareTextNoCase(it->first, name) != 0) {
        Values.insert(it, TEntry{std::string(name), initial});
    }
    return true;
}

void TAuTags::Clear() {
    for (auto& e : Values) e.second = TTagValue{};
    FEmpty = true;
    FChanged = true;
}

void TAuTags::CopyInto(TAuTags& destination) const {
    // Assigning a container to itself would clear it before the copy.
    if (&destination == this) return;
    destination.Clear();
    // Names the destination lacks are dropped. Null values change nothing there after the Clear,
    // so copying a container of nulls leaves it marked empty.
    for (const auto& [name, value] : Values) destination.SetValue(name, value);
}

void TAuTags::Assign(const TPersistent& source) {
    if (const auto* tags = dynamic_cast<const TAuTags*>(&source)) {
        tags->CopyInto(*this);
        return;
    }
    // Any other kind of source gets the chance to write itself into this container through its
    // AssignTo.
    TPersistent::Assign(source);
}

void TAuTags::AssignTo(TPersistent& destination) const {
    if (auto* tags = dynamic_cast<TAuTags*>(&destination)) {
        CopyInto(*tags);
        return;
    }
    TPersistent::AssignTo(destination);
}

bool TAuTags::DetectInFile(int fd) {
    return fd >= 0;
}

// Reads nothing from the descriptor: a valid one only clears the values, and a negative one leaves
// them alone.
bool TAuTags::ReadFromFile(int fd) {
    if (fd < 0) return false;
    Clear();
    return true;
}

bool TAuTags::WriteToFile(int fd, bool /*wideAsUtf8*/) {
    return fd >= 0;
}

}  // namespace corvanel
