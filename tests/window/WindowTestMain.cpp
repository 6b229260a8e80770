// The main of the window tests: the application object on the offscreen
// platform (unless another is asked for), with Qt's event loop as the UI
// thread of the jobs.
#include <gtest/gtest.h>

#include <QApplication>

#include "app/window/QtUiThread.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    testing::InitGoogleTest(&argc, argv);
    QApplication application(argc, argv);
    corvanel::TQtUiThread uiThread;
    return RUN_ALL_TESTS();
}
