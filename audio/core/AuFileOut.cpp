#include "audio/core/AuFileOut.h"

#include "audio/core/TextCodec.h"

namespace corvanel {

void TAuFileOut::SetFileName(const std::string& name) {
    FFileName = name;
    FWideFileName = Utf8ToUtf16(name);
}

}  // namespace corvanel
