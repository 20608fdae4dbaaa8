// Helpers for tests of windows: the message-box recorder, the driver of a
// modal run, the user's input (clicks, typing, keys, the close box) and the
// cases that run in a child process.
//
// The driver is a zero-interval Qt timer inside the modal loop: whenever the
// form under test is modal, active and still open it runs the next step, one
// a turn, as a user acts only on the window that has the focus. A run still
// under way after 10 s, or a form still open after the last step, is a
// failure, and the form is closed with mrAbort so that the test goes on.
#include "FormsTestUtil.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

extern char** environ;

namespace formstest {

BoxRecorder* BoxRecorder::current_ = nullptr;

BoxRecorder::BoxRecorder() : previous_(SetMessageBoxHandler(Record)) {
    current_ = this;
}

BoxRecorder::~BoxRecorder() {
    current_ = nullptr;
    SetMessageBoxHandler(previous_);
}

std::vector<std::string> BoxRecorder::Texts() const {
    std::vector<std::string> texts;
    for (const Box& b : boxes_) texts.push_back(b.text);
    return texts;
}

int BoxRecorder::Record(HWND owner, const char* text, const char* caption, UINT type) {
    if (current_) current_->boxes_.push_back({owner, text ? text : "", caption ? caption : "", type});
    return IDOK;
}

int DriveModal(const std::function<forms::TForm*()>& formOf, const std::function<int()>& run, std::vector<Step> steps) {
    QTimer driver;
    QElapsedTimer clock;
    clock.start();
    size_t next = 0;
    QObject::connect(&driver, &QTimer::timeout, [&] {
        forms::TForm* form = formOf();
        if (!form || !form->Modal()) return;
        const bool late = clock.elapsed() > 10000;
        if (!late) {
            if (QApplication::activeWindow() != form->Widget()) return;
            if (form->ModalResult() != forms::mrNone) return;
            if (next < steps.size()) {
                steps[next++]();
                return;
            }
        }
        ADD_FAILURE() << (late ? "modal run took too long" : "the form is still open after the last step");
        form->OnCloseQuery = nullptr;
        form->OnClose = nullptr;
        form->SetModalResult(forms::mrAbort);
    });
    driver.start(0);
    const int result = run();
    driver.stop();
    EXPECT_EQ(next, steps.size()) << "steps left when the form closed";
    return result;
}

int RunModal(forms::TForm* form, std::vector<Step> steps) {
    return DriveModal([form] { return form; }, [form] { return form->ShowModal(); }, std::move(steps));
}

void ShowActive(forms::TForm* form) {
    form->Show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form->Widget(), 5000));
}

void Click(QWidget* widget) {
    QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, QPoint(widget->width() / 2, widget->height() / 2));
}

void TypeInto(forms::TEdit* edit, const std::string& text) {
    Click(edit->Widget());
    QTest::keyClick(edit->Widget(), Qt::Key_A, Qt::ControlModifier);
    if (text.empty())
        QTest::keyClick(edit->Widget(), Qt::Key_Delete);
    else
        // One key per character; QTest's own typing knows only ASCII keys.
        for (char32_t c : QString::fromUtf8(text.c_str()).toUcs4()) {
            if (c < 0x80)
                QTest::keyClick(edit->Widget(), static_cast<char>(c));
            else
                QTest::sendKeyEvent(QTest::Click, edit->Widget(), Qt::Key_unknown, QString::fromUcs4(&c, 1),
                                    Qt::NoModifier);
        }
}

void PressKey(int qtKey) {
    QWidget* target = QApplication::focusWidget();
    if (!target) target = QApplication::activeWindow();
    ASSERT_NE(target, nullptr);
    QTest::keyClick(target, static_cast<Qt::Key>(qtKey));
}

void PressCloseBox(forms::TForm* form) {
    form->Widget()->close();
}

namespace {

std::map<std::string, std::function<void()>>& ChildCases() {
    static std::map<std::string, std::function<void()>> cases;
    return cases;
}

}  // namespace

bool RegisterChildCase(const std::string& name, std::function<void()> body) {
    return ChildCases().emplace(name, std::move(body)).second;
}

int RunChildCaseFromArguments(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "--child-case") != 0) return -1;
    const auto found = ChildCases().find(argv[2]);
    if (found == ChildCases().end()) {
        fprintf(stderr, "no child case %s\n", argv[2]);
        return 2;
    }
    found->second();
    return ::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed() ? 1 : 0;
}

std::string RunInChild(const std::string& name, const std::vector<std::string>& environment, int seconds) {
    std::string self = "/proc/self/exe";
    char* args[] = {self.data(), const_cast<char*>("--child-case"), const_cast<char*>(name.c_str()), nullptr};
    std::vector<char*> variables;
    for (const std::string& v : environment) variables.push_back(const_cast<char*>(v.c_str()));
    for (char** v = environ; *v; ++v) {
        const std::string own(*v, std::strcspn(*v, "="));
        if (std::none_of(environment.begin(), environment.end(),
                         [&](const std::string& e) { return e.compare(0, own.size() + 1, own + "=") == 0; }))
            variables.push_back(*v);
    }
    variables.push_back(nullptr);
    pid_t pid = 0;
    if (const int error = posix_spawn(&pid, self.c_str(), nullptr, nullptr, args, variables.data()); error != 0)
        return std::string("not started: ") + std::strerror(error);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0) return std::string("lost: ") + std::strerror(errno);
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return "still running after " + std::to_string(seconds) + " s";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "exit " + std::to_string(WEXITSTATUS(status));
}

}  // namespace formstest
