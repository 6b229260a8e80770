#include "app/DecodeThread.h"

#include "audio/core/AuException.h"
#include "audio/inputs/FLACIn.h"
#include "audio/inputs/VorbisIn.h"
#include "audio/inputs/MACIn.h"
#include "audio/inputs/TTAIn.h"
#include "audio/inputs/WMIn.h"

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
        Row<TMP3In>(".mp3"),
        Row<TWMIn>(".wma"),
        Row<TVorbisIn>(".ogg"),
        Row<TFLACIn>(".flac"),
        Row<TTTAIn>(".tta"),
        Row<TMACIn>(".ape"),
        Unavailable(".mpc", "libmpcdec.so.6"),
    };
    return table;
}

}  // namespace corvanel
