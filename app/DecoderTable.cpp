#include "app/DecodeThread.h"

#include "audio/core/AuException.h"
#include "audio/inputs/FLACIn.h"
#include "audio/inputs/VorbisIn.h"

namespace corvanel {
namespace {

// A row whose input is not built into this program behaves as one whose codec
// library could not be loaded.
TDecoderRow Unavailable(std::string extension, std::string libraryFile) {
    return {std::move(extension), [libraryFile]() -> std::unique_ptr<TAuFileIn> {
                throw EAuException(libraryFile + " library could not be loaded.");
            }};
}

template <typename TInput>
TDecoderRow Row(std::string extension) {
    return {std::move(extension), []() -> std::unique_ptr<TAuFileIn> { return std::make_unique<TInput>(); }};
}

}  // namespace

const std::vector<TDecoderRow>& StandardDecoderTable() {
    static const std::vector<TDecoderRow> table = {
        Unavailable(".mp3", "wmvcore"),
        Unavailable(".wma", "wmvcore"),
        Row<TVorbisIn>(".ogg"),
        Row<TFLACIn>(".flac"),
        Unavailable(".tta", "libcorvanel-tta.so"),
        Unavailable(".ape", "libcorvanel-mac.so"),
        Unavailable(".mpc", "libmpcdec.so.6"),
    };
    return table;
}

}  // namespace corvanel
