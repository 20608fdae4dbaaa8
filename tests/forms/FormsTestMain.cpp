// Test entry for window tests: one QApplication, headless unless told
// otherwise.
#include <QApplication>

#include <gtest/gtest.h>

#include "Forms.h"
#include "FormsTestUtil.h"

// Qt is not built with the thread sanitizer: its own threads (the image
// conversion pool behind saving a screenshot) synchronise in ways the
// sanitizer cannot see, so allocations made from inside Qt are left alone.
// Read only by a thread-sanitizer build.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libQt6Core.so.6\n"
           "called_from_lib:libQt6Gui.so.6\n";
}

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    forms::Application();
    if (const int status = formstest::RunChildCaseFromArguments(argc, argv); status >= 0) return status;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
