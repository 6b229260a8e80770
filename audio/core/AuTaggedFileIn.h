#pragma once

#include <memory>

#include "audio/core/AuInput.h"
#include "audio/tags/APEv2Tags.h"
#include "audio/tags/Id3v1Tags.h"
#include "audio/tags/Id3v2Tags.h"

namespace corvanel {

// A file input that carries one container for each tag format that can sit
// at the start or the end of an audio file. It adds nothing to the source
// contract: a decoder derived from it fills the containers while it opens its
// file, and whoever holds the input reads them afterwards. The containers live
// as long as the input and are never replaced.
class TAuTaggedFileIn : public TAuFileIn {
public:
    explicit TAuTaggedFileIn(const char* inactiveMessage = "The Stream is not opened");

    TId3v1Tags& Id3v1Tags() { return *FId3v1Tags; }
    const TId3v1Tags& Id3v1Tags() const { return *FId3v1Tags; }
    TId3v2Tags& Id3v2Tags() { return *FId3v2Tags; }
    const TId3v2Tags& Id3v2Tags() const { return *FId3v2Tags; }
    TAPEv2Tags& APEv2Tags() { return *FAPEv2Tags; }
    const TAPEv2Tags& APEv2Tags() const { return *FAPEv2Tags; }

private:
    std::unique_ptr<TId3v1Tags> FId3v1Tags;
    std::unique_ptr<TId3v2Tags> FId3v2Tags;
    std::unique_ptr<TAPEv2Tags> FAPEv2Tags;
};

}  // namespace corvanel
