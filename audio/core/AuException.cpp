#include "audio/core/AuException.h"

#include <cstring>

namespace corvanel {

std::string SystemReason(int error) {
    char text[256];
    // The GNU form returns the text, which may or may not live in the buffer.
    return ::strerror_r(error, text, sizeof text);
}

}  // namespace corvanel
