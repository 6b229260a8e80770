#pragma once

#include <functional>
#include <memory>

#include "app/window/ClipboardSelection.h"

namespace corvanel {

// Watches the Wayland clipboard through the compositor's data-control
// protocol (ext_data_control_manager_v1, else zwlr_data_control_manager_v1),
// which reports every selection to a client whether it has the focus or not.
// It holds its own connection to the compositor and runs it on its own
// thread, so that neither the compositor nor a clipboard owner that does not
// answer can hold the window.
class TDataControlWatch {
public:
    // Called on the watch's thread for each new selection while enabled, and
    // for the one that stands when watching is enabled.
    using TSink = std::function<void(TSelectionBytes)>;

    // Null when there is no compositor to connect to or it offers no
    // data-control protocol.
    static std::unique_ptr<TDataControlWatch> Connect(TSink sink);

    TDataControlWatch(const TDataControlWatch&) = delete;
    TDataControlWatch& operator=(const TDataControlWatch&) = delete;
    virtual ~TDataControlWatch() = default;

    // Thread-safe; takes effect on the watch's thread.
    virtual void SetEnabled(bool on) = 0;

protected:
    TDataControlWatch() = default;
};

}  // namespace corvanel
