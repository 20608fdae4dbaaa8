// Helpers for tests of windows: a message-box recorder and a driver that
// runs steps from inside a form's modal loop, as a user would act.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Kforms.h"
#include "winapi.h"

class QWidget;

namespace formstest {

struct Box {
    HWND owner;
    std::string text;
    std::string caption;
    UINT type;
};

// Records every message box instead of showing it, and answers OK at once.
class BoxRecorder {
public:
    BoxRecorder();
    ~BoxRecorder();
    BoxRecorder(const BoxRecorder&) = delete;
    BoxRecorder& operator=(const BoxRecorder&) = delete;

    const std::vector<Box>& Boxes() const { return boxes_; }
    std::vector<std::string> Texts() const;
    void Clear() { boxes_.clear(); }

private:
    static int Record(HWND owner, const char* text, const char* caption, UINT type);
    static BoxRecorder* current_;
    MessageBoxHandler previous_;
    std::vector<Box> boxes_;
};

using Step = std::function<void()>;

// Runs form->ShowModal() and, from inside its modal loop, the steps one
// after another: each once the form's window is active and the close
// attempt of the step before is over. A form still open after the last
// step (or after 10 s) fails the test and is closed by force, with mrAbort.
int RunModal(forms::TForm* form, std::vector<Step> steps);

// The same for a form that `run` creates and runs modally itself; `form`
// finds it (null until it exists). Returns what `run` returns.
int DriveModal(const std::function<forms::TForm*()>& form, const std::function<int()>& run, std::vector<Step> steps);

// Shows a form (not modally) and waits until its window is active.
void ShowActive(forms::TForm* form);

// What a user does: focus a control by clicking it, select all its text and
// type over it; press a key in the focused control; close the window by its
// close box.
void Click(QWidget* widget);
void TypeInto(forms::TEdit* edit, const std::string& text);
void PressKey(int qtKey);
void PressCloseBox(forms::TForm* form);

// A case that runs in a process of its own, so that a crash or a hang there
// fails the test that started it instead of taking the test program down.
// Its body may use the gtest expectations; a failed one makes it exit 1.
bool RegisterChildCase(const std::string& name, std::function<void()> body);
// For main, once the application is made: the exit status of the case that
// "--child-case NAME" asks for, or -1 when the arguments ask for none.
int RunChildCaseFromArguments(int argc, char** argv);
// Starts this program again for the named case, with the environment's
// variables and those of `environment` ("NAME=value", in place of the
// environment's own), and waits for it, at most `seconds`: "exit 0" when it
// ended normally, otherwise how it ended ("exit 1", "killed by signal 11",
// "still running after 60 s").
std::string RunInChild(const std::string& name, const std::vector<std::string>& environment = {},
                       int seconds = 60);

}  // namespace formstest

// A test whose body runs in a child process of its own (RunInChild).
#define CHILD_TEST(suite, name)                                                                          \
    static void suite##_##name##_Child();                                                                \
    static const bool suite##_##name##_registered =                                                      \
        formstest::RegisterChildCase(#suite "." #name, suite##_##name##_Child);                          \
    TEST(suite, name) {                                                                                  \
        ASSERT_TRUE(suite##_##name##_registered);                                                        \
        EXPECT_EQ(formstest::RunInChild(#suite "." #name), "exit 0");                                    \
    }                                                                                                    \
    static void suite##_##name##_Child()
