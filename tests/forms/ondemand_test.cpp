// The form library loaded into a program that has no Qt of its own, and no
// display: the application object makes what it needs.
#include <QApplication>
#include <QGuiApplication>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

#include "Kforms.h"
#include "winapi.h"

using namespace forms;

TEST(OnDemand, TheApplicationObjectMakesAHeadlessQApplication) {
    unsetenv("QT_QPA_PLATFORM");
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    // Qt takes the locale from the environment; the program's number format
    // (the C library's) is to stay as it was.
    setenv("LC_ALL", "C.UTF-8", 1);
    setlocale(LC_NUMERIC, "C");
    ASSERT_EQ(QCoreApplication::instance(), nullptr);

    TApplication* app = Application();
    ASSERT_NE(qobject_cast<QApplication*>(QCoreApplication::instance()), nullptr);
    EXPECT_EQ(QGuiApplication::platformName(), "offscreen");
    EXPECT_EQ(app->Title(), "forms_ondemand_test");
    EXPECT_EQ(Application(), app);
    EXPECT_STREQ(setlocale(LC_NUMERIC, nullptr), "C");
    // Message boxes now go to Qt rather than to the plain default.
    const MessageBoxHandler qt = SetMessageBoxHandler(nullptr);
    EXPECT_NE(qt, nullptr);
    SetMessageBoxHandler(qt);

    TForm* form = new TForm(nullptr);
    form->SetCaption("Made on demand");
    EXPECT_EQ(form->Caption(), "Made on demand");
    form->Free();
    ReleaseApplication();
    EXPECT_EQ(QCoreApplication::instance(), nullptr);
}
