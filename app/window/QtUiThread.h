#pragma once

namespace corvanel {

// Makes the calling thread, which runs the Qt event loop, the program's
// user-interface thread for RunOnUiThread: calls from other threads are
// queued and run by the event loop. The installation lasts for the object's
// lifetime; create it after the application object and destroy it before.
class TQtUiThread {
public:
    TQtUiThread();
    TQtUiThread(const TQtUiThread&) = delete;
    TQtUiThread& operator=(const TQtUiThread&) = delete;
    ~TQtUiThread();
};

}  // namespace corvanel
