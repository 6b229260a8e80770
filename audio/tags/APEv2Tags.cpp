/*
 * Locates an APEv2 tag by the footer in a stream's last 32 bytes and walks its items forward, up
 * to the footer. ReadAPEv2Items does the walking and leaves the choice of items to its two
 * callbacks; ReadAPEv2Tag supplies callbacks that keep text items listed in kStoredKeys and put
 * them into a TAPEv2Tags. The walk tracks an absolute position next to the stream's own, and the
 * two must agree whenever an item begins.
 */
#include "audio/tags/APEv2Tags.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "audio/core/ByteOrder.h"
#include "audio/core/TextCodec.h"

namespace corvanel {
namespace {

// The constructor adds these with empty values. The keys in kStoredKeys are spelled exactly as
// here, so a stored item lands on a name already added.
constexpr std::array<std::string_view, 25> kNames = {
    "Artist",   "Composer", "Album",  "Debut album", "Publisher",       "Conductor", "Copyright",
    "ISBN",     "ISRC",     "EAN/UPC", "LC",         "Catalog",         "Language",  "Genre",
    "Year",     "Record Date", "Record Location", "File", "Related",   "Abstract",  "Bibliography",
    "Track",    "Title",    "Subtitle", "Comment"};

// The item keys the reader stores, and whether the value is kept as narrow
// text (otherwise wide).
struct TStoredKey {
    std::string_view Key;
    bool Narrow;
};
constexpr std::array<TStoredKey, 7> kStoredKeys = {{{"Artist", false},
                                                    {"Album", false},
                                                    {"Copyright", false},
                                                    {"Genre", false},
                                                    {"Year", true},
                                                    {"Track", true},
                                                    {"Title", false}}};

// A key, its terminating zero byte included, never takes more than this.
constexpr std::size_t kKeyBufferSize = 512;
constexpr std::uint32_t kItemTypeText = 0;

// The result points into the static table and stays valid; null means the key is not stored.
const TStoredKey* FindStoredKey(std::string_view key) {
    for (const auto& k : kStoredKeys) {
        if (k.Key == key) return &k;
    }
    return nullptr;
}

}  // namespace

TAPEv2Tags::TAPEv2Tags() {
    for (std::string_view name : kNames) AddTag(name, TTagValue{});
}

std::optional<TAPEv2Footer> ParseAPEv2Footer(std::span<const std::uint8_t, TAPEv2Footer::kSize> bytes) {
    if (std::memcmp(bytes.data(), "APETAGEX", 8) != 0) return std::nullopt;
    if (bytes::GetLE32(bytes.data() + 8) != TAPEv2Footer::kVersion) return std::nullopt;
    TAPEv2Footer footer;
    footer.TagSize = bytes::GetLE32(bytes.data() + 12);
    // A count of 2^31 or more turns negative here, and the item loop then never runs.
    footer.ItemCount = static_cast<std::int32_t>(bytes::GetLE32(bytes.data() + 16));
    return footer;
}

void ReadAPEv2Items(TStream& stream, const TAPEv2ItemFilter& wanted, const TAPEv2ItemTaker& take) {
    constexpr auto kFooterSize = static_cast<std::int64_t>(TAPEv2Footer::kSize);
    const std::int64_t streamSize = stream.Size();
    if (streamSize < kFooterSize) return;
    if (stream.Seek(-kFooterSize, TSeekOrigin::soEnd) < 0) return;
    std::array<std::uint8_t, TAPEv2Footer::kSize> footerBytes{};
    if (stream.ReadFully(footerBytes.data(), kFooterSize) != kFooterSize) return;
    const auto footer = ParseAPEv2Footer(footerBytes);
    // The size includes the footer, so 32 means no items. In a 1000-byte stream a size of 132 puts
    // the items at 868 up to 968.
    if (!footer || footer->TagSize < kFooterSize || footer->TagSize > streamSize) return;

    // Items lie between the first item and the footer; nothing is read
    // beyond that.
    const std::int64_t itemsEnd = streamSize - kFooterSize;
    std::int64_t pos = stream.Seek(-static_cast<std::int64_t>(footer->TagSize), TSeekOrigin::soEnd);
    if (pos < 0) return;

    // The count is only an upper limit: the byte checks below end the walk when the items run out
    // first.
    for (std::int32_t item = 0; item < footer->ItemCount; ++item) {
        // The fixed fields and at least the key's zero byte.
        if (itemsEnd - pos < 9) return;
        std::array<std::uint8_t, 8> head{};
        if (stream.ReadFully(head.data(), 8) != 8) return;
        const std::uint32_t valueSize = bytes::GetLE32(head.data());
        // The type sits in bits 1 and 2 of the flags: flags of 2 give type 1.
        const std::uint32_t itemType = (bytes::GetLE32(head.data() + 4) >> 1) & 3;
        pos += 8;

        std::array<char, kKeyBufferSize> keyBuffer{};
        // The key's length is not stored, so up to 512 bytes are read ahead and searched for the
        // zero.
        const auto window = static_cast<std::int64_t>(
            std::min<std::int64_t>(kKeyBufferSize, itemsEnd - pos));
        if (stream.ReadFully(keyBuffer.data(), window) != window) return;
        const auto zero = std::find(keyBuffer.begin(), keyBuffer.begin() + window, '\0');
        if (zero == keyBuffer.begin() + window) return;
        // This view points into the item's own buffer, so a callback that keeps the key must copy
        // it.
        const std::string_view key(keyBuffer.data(), static_cast<std::size_t>(zero - keyBuffer.begin()));
        // With fixed fields at 868, the key "Title" starts at 876 and its value at 882.
        pos += static_cast<std::int64_t>(key.size()) + 1;

        // Compared in 64 bits, before the string is allocated, so a huge size cannot wrap past the
        // check.
        if (valueSize > itemsEnd - pos) return;
        // The key window may have read into the value; go back to its start.
        if (stream.Seek(pos, TSeekOrigin::soBeginning) != pos) return;
        if (!wanted(key, itemType)) {
            pos += valueSize;
            if (stream.Seek(pos, TSeekOrigin::soBeginning) != pos) return;
            continue;
        }
        std::string value(valueSize, '\0');
        if (stream.ReadFully(value.data(), valueSize) != valueSize) return;
        pos += valueSize;
        take(key, itemType, std::move(value));
    }
}

void ReadAPEv2Tag(TStream& stream, TAPEv2Tags& tags) {
    ReadAPEv2Items(
        stream,
        [](std::string_view key, std::uint32_t type) { return type == kItemTypeText && FindStoredKey(key) != nullptr; },
        [&tags](std::string_view key, std::uint32_t, std::string value) {
            // Never null: the filter above let through only keys that this lookup finds.
            const TStoredKey* stored = FindStoredKey(key);
            const std::u16string wide = Utf8ToUtf16(value);
            if (stored->Narrow) {
                tags.SetValue(stored->Key, Utf16ToUtf8(wide));
            } else {
                tags.SetValue(stored->Key, wide);
            }
        });
}

}  // namespace corvanel
