#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "audio/core/AuException.h"

namespace corvanel {

// One tag value: null, an integer of one of six widths, narrow text (the
// system's encoding, UTF-8 here) or wide text (UTF-16).
using TTagValue = std::variant<std::monostate, std::int8_t, std::uint8_t, std::int16_t,
                               std::uint16_t, std::int32_t, std::uint32_t, std::string,
                               std::u16string>;

// Whether writing b over a stored a changes anything: null equals only null,
// integers compare by value whatever their width, and narrow and wide text
// compare as text. An integer never equals a text.
bool SameTagValue(const TTagValue& a, const TTagValue& b);

// Raised when an assignment is asked between objects that cannot take each
// other's content.
class EConvertError : public EAuException {
public:
    using EAuException::EAuException;
};

// The assignment protocol: Assign asks the source to copy itself into this
// object through AssignTo; an object that knows neither side fails.
class TPersistent {
public:
    TPersistent() = default;
    TPersistent(const TPersistent&) = delete;
    TPersistent& operator=(const TPersistent&) = delete;
    virtual ~TPersistent() = default;

    virtual std::string ClassName() const = 0;
    virtual void Assign(const TPersistent& source);
    virtual void AssignTo(TPersistent& destination) const;
};

// A fixed set of named values. Each kind declares its names once, in its
// constructor; afterwards values change but names are never added, so a value
// written under an undeclared name is dropped. Names compare without regard to
// (ASCII) case and are kept sorted that way.
class TAuTags : public TPersistent {
public:
    TAuTags() = default;

    std::string ClassName() const override { return "TAuTags"; }

    int Count() const { return static_cast<int>(Values.size()); }
    // Empty text for an index outside 0..Count-1.
    std::string NameAt(int index) const;
    // Null for an undeclared name.
    TTagValue Value(std::string_view name) const;
    // Ignored for an undeclared name and for a value the same as the stored one.
    void SetValue(std::string_view name, const TTagValue& value);

    std::int32_t AsInteger(std::string_view name) const;
    std::string AsString(std::string_view name) const;
    std::u16string AsWideString(std::string_view name) const;

    // Declares a name with an initial value; an existing name keeps its value.
    // False only for an empty name.
    bool AddTag(std::string_view name, const TTagValue& initial);
    // Sets every value to null; the names stay.
    void Clear();

    bool Empty() const { return FEmpty; }
    bool Changed() const { return FChanged; }

    // Between tag containers of any kinds only the names both declare are
    // copied; with anything else an EConvertError is raised.
    void Assign(const TPersistent& source) override;
    void AssignTo(TPersistent& destination) const override;

    // File descriptor operations; -1 is the invalid handle. The base answers
    // whether the handle is valid (ReadFromFile also clears); kinds that keep
    // their tag in a file override them.
    virtual bool DetectInFile(int fd);
    virtual bool ReadFromFile(int fd);
    virtual bool WriteToFile(int fd, bool wideAsUtf8);

protected:
    using TEntry = std::pair<std::string, TTagValue>;
    const TEntry* Find(std::string_view name) const;
    TEntry* Find(std::string_view name);

private:
    void CopyInto(TAuTags& destination) const;

    std::vector<TEntry> Values;
    bool FEmpty = true;
    bool FChanged = false;
};

// Shared by the tag kinds: names compare by ASCII letters without case.
int CompareTextNoCase(std::string_view a, std::string_view b);
// Reads the whole text as a signed decimal 32-bit integer (leading blanks and
// a sign allowed); false when it is not one or does not fit.
bool ParseDecimal(std::string_view text, std::int32_t& value);

}  // namespace corvanel
