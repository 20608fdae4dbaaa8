// A form freed while something of it runs: a handler of it with a dialog or
// a message box open under it, or its own modal run. The form leaves the
// screen at once, what was opened under it ends as a Cancel, and it is
// deleted only once its handler has returned, from the event loop. Each
// case that crashed or hung before runs in a child process of its own.
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

#include "FormsTestUtil.h"
#include "Kforms.h"

using namespace forms;
using namespace formstest;

namespace {

// A window with one button, whose handler the test gives.
struct Window {
    TForm* form = new TForm(nullptr);
    TButton* button = new TButton(form);
    QPointer<QWidget> widget = form->Widget();
    int destroyed = 0;

    Window() {
        form->SetCaption("Window");
        button->SetParent(form);
        form->OnDestroy = [this](TObject*) { ++destroyed; };
    }
    bool Gone() const { return widget.isNull(); }
};

TForm* Dialog(TComponent* owner) {
    auto* dialog = new TForm(owner);
    dialog->SetCaption("Dialog");
    dialog->SetBorderStyle(bsDialog);
    dialog->SetClientWidth(200);
    dialog->SetClientHeight(80);
    return dialog;
}

// Calls `act` once `ready` holds, from the event loop (inside whatever
// modal loop then runs); gives up after 5 s.
class Later {
public:
    Later(std::function<bool()> ready, std::function<void()> act) {
        QObject::connect(&timer_, &QTimer::timeout, [this, ready, act] {
            if (!ready() && clock_++ < 5000) return;
            timer_.stop();
            act();
        });
        timer_.start(1);
    }

private:
    QTimer timer_;
    int clock_ = 0;
};

bool Active(TForm* form) {
    return form && form->Modal() && QApplication::activeWindow() == form->Widget();
}

}  // namespace

CHILD_TEST(FormLife, FreedUnderItsHandlerItEndsTheDialogOpenedThereAndGoesAfterTheHandler) {
    const struct {
        const char* name;
        bool owned;
    } cases[] = {{"a dialog it owns", true}, {"a dialog of no owner", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Window w;
        w.form->Show();
        TForm* dialog = nullptr;
        int result = -1;
        bool aliveAfterRun = false;
        w.button->OnClick = [&](TObject*) {
            dialog = Dialog(c.owned ? w.form : nullptr);
            result = dialog->ShowModal();
            aliveAfterRun = !w.Gone() && w.destroyed == 0;
            dialog->Free();
            dialog = nullptr;
        };
        Later freeing([&] { return Active(dialog); }, [&] { w.form->Free(); });
        w.button->Click();
        EXPECT_EQ(result, mrCancel);
        EXPECT_TRUE(aliveAfterRun);
        EXPECT_FALSE(w.Gone());
        EXPECT_FALSE(w.widget->isVisible());
        QApplication::processEvents();
        EXPECT_TRUE(w.Gone());
        EXPECT_EQ(w.destroyed, 1);
    }
}

CHILD_TEST(FormLife, FreedUnderItsHandlersMessageBoxItEndsTheBoxAndShowsNoOther) {
    Window w;
    w.form->Show();
    int shown = 0;
    w.button->OnClick = [&](TObject*) {
        // The second box comes while the form is going: it is not shown.
        for (int i = 0; i < 2; ++i) {
            ++shown;
            ShowMessageBox(w.form, "Box", "Test", TMsgIcon::None);
        }
    };
    int boxes = 0;
    Later freeing([] { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr; },
                  [&] {
                      ++boxes;
                      w.form->Free();
                  });
    w.button->Click();
    EXPECT_EQ(shown, 2);
    EXPECT_EQ(boxes, 1);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    QApplication::processEvents();
    EXPECT_TRUE(w.Gone());
}

CHILD_TEST(FormLife, AModalFormFreedDuringItsRunEndsItAsACancel) {
    TForm* dialog = Dialog(nullptr);
    QPointer<QWidget> widget = dialog->Widget();
    Later freeing([&] { return Active(dialog); }, [&] { dialog->Free(); });
    EXPECT_EQ(dialog->ShowModal(), mrCancel);
    // Its creator may still read it, until the event loop runs.
    ASSERT_FALSE(widget.isNull());
    EXPECT_TRUE(dialog->Going());
    QApplication::processEvents();
    EXPECT_TRUE(widget.isNull());
}

CHILD_TEST(FormLife, AGoingFormRunsNoHandlerAndOpensNoDialog) {
    Window w;
    w.form->Show();
    TForm* dialog = Dialog(w.form);
    int clicks = 0;
    int result = -1;
    TButton* other = new TButton(w.form);
    other->SetParent(w.form);
    other->OnClick = [&](TObject*) { ++clicks; };
    w.button->OnClick = [&](TObject*) {
        w.form->Free();
        other->Click();
        result = dialog->ShowModal();
    };
    w.button->Click();
    EXPECT_EQ(clicks, 0);
    EXPECT_EQ(result, mrCancel);
    EXPECT_FALSE(dialog->Widget()->isVisible());
    QApplication::processEvents();
    EXPECT_TRUE(w.Gone());
}

TEST(FormLife, FreedWithNothingOfItRunningItGoesAtOnce) {
    Window w;
    w.form->Show();
    w.form->Free();
    EXPECT_TRUE(w.Gone());
}
