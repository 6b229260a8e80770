/*
 * Creates all three tag containers during construction, so the accessors can dereference them
 * without a null check.
 */
#include "audio/core/AuTaggedFileIn.h"

namespace corvanel {

TAuTaggedFileIn::TAuTaggedFileIn(const char* inactiveMessage)
    : TAuFileIn(inactiveMessage),
      FId3v1Tags(std::make_unique<TId3v1Tags>()),
      FId3v2Tags(std::make_unique<TId3v2Tags>()),
      FAPEv2Tags(std::make_unique<TAPEv2Tags>()) {}

}  // namespace corvanel
