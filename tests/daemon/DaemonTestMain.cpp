// Test entry of the tray program's tests: one QApplication, headless.
#include <QApplication>

#include <gtest/gtest.h>

#include "Forms.h"

// Qt is not built with the thread sanitizer; what it allocates is left alone.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libQt6Core.so.6\n"
           "called_from_lib:libQt6Gui.so.6\n";
}

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    forms::Application();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
