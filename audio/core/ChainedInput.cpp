#include "audio/core/ChainedInput.h"

#include <algorithm>
#include <stdexcept>

namespace corvanel {

TChainedInput::TChainedInput(std::vector<std::unique_ptr<TAuInput>> parts) : Parts(std::move(parts)) {
    if (Parts.empty()) throw std::invalid_argument("a chained input needs a part");
}

TChainedInput::~TChainedInput() {
    for (auto& part : Parts)
        if (part->Active()) part->AbortInput();
}

void TChainedInput::StartPart(std::size_t index) {
    TAuInput& part = *Parts[index];
    part.SetStrictDamage(StrictDamage());
    part.BeginRead();
    if (const EAuException* failed = part.StartError()) throw *failed;
}

void TChainedInput::StartInput() {
    if (FActive) throw EAuException("The component is Busy");
    TAuInput& first = *Parts.front();
    for (auto& part : Parts) {
        // Joined bytes of two layouts would be neither.
        if (part->BitsPerSample() != first.BitsPerSample() || part->Channels() != first.Channels() ||
            part->SampleRate() != first.SampleRate() || part->FloatSamples() != first.FloatSamples())
            throw EAuException("The files of the track differ in format");
    }
    // Every part's run opens now, so that the whole's size is known from
    // the start and a part that cannot be read fails before any is written.
    Current = 0;
    FActive = true;
    std::int64_t size = 0;
    bool exact = true;
    try {
        for (std::size_t i = 0; i < Parts.size(); ++i) {
            StartPart(i);
            exact = exact && Parts[i]->SizeExact() && Parts[i]->Size() >= 0;
            size += std::max<std::int64_t>(Parts[i]->Size(), 0);
        }
    } catch (...) {
        for (auto& part : Parts)
            if (part->Active()) part->AbortInput();
        FActive = false;
        throw;
    }
    FPosition = 0;
    FFrameBytes = first.FrameBytes();
    FSize = exact ? size : -1;
    FSizeExact = exact;
}

void TChainedInput::FinishInput() {
    for (auto& part : Parts) {
        if (!part->Active()) continue;
        AddConcealed(part->Concealed());
        part->EndRead();
    }
    FActive = false;
}

void TChainedInput::ReadBlock(const std::uint8_t*& Buffer, std::uint32_t& Bytes) {
    const std::uint32_t wanted = Bytes;
    // Asked again after the last part ended, as a writer that gathered the
    // end's bytes asks once more: nothing is left.
    while (Current < Parts.size()) {
        Bytes = wanted;
        Parts[Current]->ReadData(Buffer, Bytes);
        if (Bytes > 0 && Buffer != nullptr) {
            FPosition += Bytes;
            return;
        }
        TAuInput& done = *Parts[Current];
        AddConcealed(done.Concealed());
        done.EndRead();
        if (++Current == Parts.size()) FEnded = true;
    }
    Buffer = nullptr;
    Bytes = 0;
}

}  // namespace corvanel
