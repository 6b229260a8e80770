#pragma once

#include <string>

#include "audio/core/AuOutput.h"

namespace corvanel {

enum TFileOutputMode { foRewrite = 0, foAppend = 1 };

// The base of outputs that write a named file.
class TAuFileOut : public TAuStreamedOutput {
public:
    const std::string& FileName() const { return FFileName; }
    // Stores the name (UTF-8 bytes, used as they are); an open file is not touched.
    void SetFileName(const std::string& name);
    const std::u16string& WideFileName() const { return FWideFileName; }

    TFileOutputMode FileMode() const { return FFileMode; }
    // A file output that cannot append stays in rewrite mode; writers that can
    // append override this.
    virtual void SetFileMode(TFileOutputMode) { FFileMode = foRewrite; }

protected:
    TFileOutputMode FFileMode = foRewrite;

private:
    std::string FFileName;
    std::u16string FWideFileName;
};

}  // namespace corvanel
