/*
 * Builds the exceptions and texts for damaged, short and unreadable files; the factories take
 * their wording from the same functions callers can use.
 */
#include "audio/core/AuException.h"

#include <cstring>

namespace corvanel {

std::string EndsEarlyMessage(std::int64_t delivered, std::int64_t stated) {
    return "The file ends early: " + std::to_string(delivered) + " of " + std::to_string(stated) + " samples";
}

std::string DamagedMessage(std::int64_t sample) {
    return "The file is damaged at sample " + std::to_string(sample);
}

EAuException EAuException::Damaged(std::int64_t sample) {
    // The empty reason only fills the place before the sample.
    return EAuException(DamagedMessage(sample), {}, sample);
}

EAuException EAuException::EndsEarly(std::int64_t delivered, std::int64_t stated) {
    // With 900 of 1000 samples delivered, the failure lies at sample 900.
    return EAuException(EndsEarlyMessage(delivered, stated), {}, delivered);
}

EAuException EAuException::ReadFailed(const std::string& fileName, int error) {
    return EAuException("Cannot read file " + fileName, SystemReason(error));
}

std::string SystemReason(int error) {
    char text[256];
    // The GNU form returns the text, which may or may not live in the buffer.
    return ::strerror_r(error, text, sizeof text);
}

}  // namespace corvanel
