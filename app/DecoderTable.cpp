/*
 * Pairs each file extension with a factory for its decoder input and offers the pairs as one table
 * through a single accessor.
 */
#include "app/DecodeThread.h"

#include "audio/inputs/FLACIn.h"
#include "audio/inputs/VorbisIn.h"
#include "audio/inputs/MPCIn.h"
#include "audio/inputs/MACIn.h"
#include "audio/inputs/TTAIn.h"
#include "audio/inputs/WMIn.h"

namespace corvanel {
namespace {

template <typename TInput>
TDecoderRow Row(std::string extension) {
    return {std::move(extension), []() -> std::unique_ptr<TAuFileIn> { return std::make_unique<TInput>(); }};
}

}  // namespace

const std::vector<TDecoderRow>& StandardDecoderTable() {
    // Built on the first call and unchanged after it, so callers may keep its address, as the
    // default conversion settings do.
    static const std::vector<TDecoderRow> table = {
        Row<TMP3In>(".mp3"),
        Row<TWMIn>(".wma"),
        Row<TVorbisIn>(".ogg"),
        Row<TFLACIn>(".flac"),
        Row<TTTAIn>(".tta"),
        Row<TMACIn>(".ape"),
        Row<TMPCIn>(".mpc"),
    };
    return table;
}

}  // namespace corvanel
