#include "audio/core/AuTaggedFileIn.h"

namespace corvanel {

TAuTaggedFileIn::TAuTaggedFileIn()
    : FId3v1Tags(std::make_unique<TId3v1Tags>()),
      FId3v2Tags(std::make_unique<TId3v2Tags>()),
      FAPEv2Tags(std::make_unique<TAPEv2Tags>()) {}

// Released in the order they were made; the decoder, which may still refer to
// them, has closed itself in its own destructor before this runs.
TAuTaggedFileIn::~TAuTaggedFileIn() {
    FId3v1Tags.reset();
    FId3v2Tags.reset();
    FAPEv2Tags.reset();
}

}  // namespace corvanel
