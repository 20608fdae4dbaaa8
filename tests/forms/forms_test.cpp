// The form library's behaviour that the windows rely on and Qt alone does
// not give.
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "FormsQt.h"
#include "FormsTestUtil.h"
#include "Kforms.h"
#include "msgloop.h"

using namespace forms;
using namespace formstest;

namespace {

// A small dialog: two edits, a check box, OK (default) and Cancel (cancel).
struct Dialog {
    // Made without an owner, so the destructor's Free on it is the only cleanup; every control
    // below is created with this form as owner and parent.
    TForm* form;
    TEdit* first;
    TEdit* second;
    TCheckBox* check;
    TButton* ok;
    TButton* cancel;
    // Counts of OnCloseQuery and OnClose calls; the Modal tests expect exactly one of each for a
    // completed close. A test that replaces a handler must keep counting itself.
    int queries = 0;
    int closes = 0;

    // The tests rely on this creation order for the tab order: first edit, second edit, check box,
    // then the buttons.
    Dialog() {
        form = new TForm(nullptr);
        form->SetCaption("Fixture");
        form->SetBorderStyle(bsDialog);
        form->SetClientWidth(220);
        form->SetClientHeight(120);
        first = Edit(8);
        second = Edit(36);
        check = new TCheckBox(form);
        check->SetParent(form);
        check->SetBounds(8, 64, 100, 17);
        // Being the default, OK is what Enter in an edit presses (mrOk); Cancel, as the cancel
        // button, is what Escape presses (mrCancel).
        ok = Button("OK", 8, mrOk);
        ok->SetDefault(true);
        cancel = Button("Cancel", 96, mrCancel);
        cancel->SetCancel(true);
        // Both handlers only count and leave canClose as it arrived, so every close attempt goes
        // through.
        form->OnCloseQuery = [this](TObject*, bool&) { ++queries; };
        form->OnClose = [this](TObject*, TCloseAction&) { ++closes; };
    }
    // Freeing the form here means a Dialog made with new can be deleted to free its form at a
    // chosen moment, as the Form tests do.
    ~Dialog() { form->Free(); }
    // A copy would free the same form a second time in its destructor.
    Dialog(const Dialog&) = delete;
    Dialog& operator=(const Dialog&) = delete;

    // Edits sit at left 8 with a fixed 120 by 21 size; only the top differs (8 and 36).
    TEdit* Edit(int top) {
        auto* e = new TEdit(form);
        e->SetParent(form);
        e->SetBounds(8, top, 120, 21);
        return e;
    }
    // Both buttons share top 88 and a 75 by 25 size; `result` becomes the ModalResult that
    // clicking them sets.
    TButton* Button(const char* caption, int left, int result) {
        auto* b = new TButton(form);
        b->SetParent(form);
        b->SetBounds(left, 88, 75, 25);
        b->SetCaption(caption);
        b->SetModalResult(result);
        return b;
    }
};

}  // namespace

// ---- change, click and exit events ------------------------------------------------

TEST(Events, EditOnChangeFiresForTextSetByTheProgramAndForTyping) {
    // Worked trace: SetText("7") gives "7"; the repeated "7" changes nothing and fires nothing.
    // TypeInto then selects all and types '1' over it ("1") and '2' ("12"), so the list is "7",
    // "1", "12".
    Dialog d;
    std::vector<std::string> seen;
    d.first->OnChange = [&](TObject* sender) { seen.push_back(static_cast<TEdit*>(sender)->Text()); };
    d.first->SetText("7");
    d.first->SetText("7");  // unchanged: no event
    ShowActive(d.form);
    TypeInto(d.first, "12");
    EXPECT_EQ(seen, (std::vector<std::string>{"7", "1", "12"}));
}

// Typing goes through the limit: of six keys after select-all only three land, giving "abc".
TEST(Events, MaxLengthLimitsTypingButNotTheProgram) {
    Dialog d;
    d.first->SetMaxLength(3);
    ShowActive(d.form);
    TypeInto(d.first, "abcdef");
    EXPECT_EQ(d.first->Text(), "abc");
    // Text set by the program is kept past the limit, and Backspace still edits it, taking ten
    // characters to nine.
    d.first->SetText("abcdefghij");
    EXPECT_EQ(d.first->Text(), "abcdefghij");
    QTest::keyClick(d.first->Widget(), Qt::Key_Backspace);
    EXPECT_EQ(d.first->Text(), "abcdefghi");
}

// OnClick fires only on a real change of Checked: the second SetChecked(true) adds no click. The
// mouse click then unchecks the box and counts as the second.
TEST(Events, CheckBoxOnClickFollowsCheckedWhoeverChangesIt) {
    Dialog d;
    int clicks = 0;
    d.check->OnClick = [&](TObject*) { ++clicks; };
    d.check->SetChecked(true);
    d.check->SetChecked(true);
    EXPECT_EQ(clicks, 1);
    ShowActive(d.form);
    Click(d.check->Widget());
    EXPECT_FALSE(d.check->Checked());
    EXPECT_EQ(clicks, 2);
}

TEST(Events, OnExitWhenTheFocusMovesNotWhenTheWindowIsLeft) {
    Dialog d;
    int exits = 0;
    int enters = 0;
    d.first->OnExit = [&](TObject*) { ++exits; };
    d.first->OnEnter = [&](TObject*) { ++enters; };
    ShowActive(d.form);
    d.first->SetFocus();
    ASSERT_TRUE(d.first->Focused());
    // SetFocus has fired OnEnter already; it is reset so that only later entries are counted.
    enters = 0;

    // Another window takes the activation and gives it back.
    Dialog other;
    // Activating another window and coming back must neither fire OnExit nor OnEnter, and must
    // give the focus back to the same edit.
    ShowActive(other.form);
    ShowActive(d.form);
    EXPECT_TRUE(d.first->Focused());
    EXPECT_EQ(exits, 0);
    EXPECT_EQ(enters, 0);

    // Tab moves the focus within the window, so this time OnExit fires once; clicking the first
    // edit brings one OnEnter.
    PressKey(Qt::Key_Tab);
    EXPECT_TRUE(d.second->Focused());
    EXPECT_EQ(exits, 1);
    Click(d.first->Widget());
    EXPECT_EQ(enters, 1);
}

// Two buttons go on the panel and the third on the form, so the panel's pair forms one group and
// the third its own.
TEST(Events, RadioButtonsOfOneParentCheckOneAtATime) {
    TForm* form = new TForm(nullptr);
    auto* group = new TPanel(form);
    group->SetParent(form);
    TRadioButton* radios[3];
    std::vector<int> clicked;
    for (int i = 0; i < 3; ++i) {
        radios[i] = new TRadioButton(form);
        radios[i]->SetParent(i < 2 ? static_cast<TWinControl*>(group) : form);
        radios[i]->SetTag(i);
        radios[i]->OnClick = [&](TObject* s) { clicked.push_back(static_cast<TRadioButton*>(s)->Tag()); };
    }
    radios[0]->SetChecked(true);
    // Checking radios[2] leaves radios[0] checked since they have different parents; checking
    // radios[1] then unchecks radios[0] without firing its OnClick, so the clicks are 0, 2, 1
    // only.
    radios[2]->SetChecked(true);  // another parent: independent
    radios[1]->SetChecked(true);
    EXPECT_FALSE(radios[0]->Checked());
    EXPECT_TRUE(radios[1]->Checked());
    EXPECT_TRUE(radios[2]->Checked());
    EXPECT_EQ(clicked, (std::vector<int>{0, 2, 1}));
    // Within a group only the checked button is a tab stop.
    EXPECT_FALSE(radios[0]->TabStop());
    EXPECT_TRUE(radios[1]->TabStop());
    form->Free();
}

// The buttons of one parent are one stop of the tab order, with one of them
// checked or none; the arrows choose among the enabled ones, round the end.
TEST(Events, ARadioGroupIsOneTabStopAndTheArrowsChooseAnEnabledButton) {
    // Tab order 2 puts the panel right after the two edits, so two Tabs from the first edit reach
    // the group.
    Dialog d;
    auto* group = new TPanel(d.form);
    group->SetParent(d.form);
    group->SetBounds(130, 8, 80, 30);
    group->SetTabOrder(2);  // after the edits
    TRadioButton* radios[4];
    std::vector<int> clicked;
    for (int i = 0; i < 4; ++i) {
        radios[i] = new TRadioButton(d.form);
        radios[i]->SetParent(group);
        radios[i]->SetBounds(4 + 18 * i, 4, 16, 17);
        radios[i]->SetTag(i);
        radios[i]->OnClick = [&](TObject* s) { clicked.push_back(static_cast<TRadioButton*>(s)->Tag()); };
    }
    // With radios 0 and 2 disabled the arrows may land only on 1 and 3.
    radios[0]->SetEnabled(false);
    radios[2]->SetEnabled(false);
    ShowActive(d.form);
    auto focused = [] { return QApplication::focusWidget(); };

    PressKey(Qt::Key_Tab);
    PressKey(Qt::Key_Tab);
    // Getting the focus does not check a button; only the arrows and Space below do.
    EXPECT_EQ(focused(), radios[1]->Widget()) << "none checked: the first enabled button";
    EXPECT_FALSE(radios[1]->Checked());
    const struct {
        Qt::Key key;
        int now;
    } steps[] = {{Qt::Key_Right, 3}, {Qt::Key_Right, 1}, {Qt::Key_Up, 3}, {Qt::Key_Down, 1}, {Qt::Key_Left, 3}};
    for (const auto& step : steps) {
        PressKey(step.key);
        EXPECT_EQ(focused(), radios[step.now]->Widget()) << step.key;
        for (int i = 0; i < 4; ++i) EXPECT_EQ(radios[i]->Checked(), i == step.now) << step.key << " " << i;
    }
    EXPECT_EQ(clicked, (std::vector<int>{3, 1, 3, 1, 3}));

    PressKey(Qt::Key_Tab);
    EXPECT_EQ(focused(), d.check->Widget()) << "one stop only";
    // PressKey takes no modifiers, so Shift+Tab is sent directly to the focused widget.
    QTest::keyClick(focused(), Qt::Key_Tab, Qt::ShiftModifier);
    EXPECT_EQ(focused(), radios[3]->Widget()) << "the checked button";
    // With 3 disabled and nothing checked the group's tab stop falls to the first enabled button,
    // 1.
    radios[3]->SetEnabled(false);
    radios[1]->SetChecked(false);
    radios[3]->SetChecked(false);
    EXPECT_TRUE(radios[1]->TabStop());
    EXPECT_FALSE(radios[3]->TabStop());
    // A single enabled button keeps the focus; Space checks it.
    radios[1]->SetFocus();
    // Right has no other enabled button to reach, so the focus stays and nothing is checked.
    PressKey(Qt::Key_Right);
    EXPECT_EQ(focused(), radios[1]->Widget());
    EXPECT_FALSE(radios[1]->Checked());
    PressKey(Qt::Key_Space);
    EXPECT_TRUE(radios[1]->Checked());
}

// ---- up-down ------------------------------------------------------------------

TEST(UpDown, PositionShowsAsPlainDigitsWithinASigned16BitRange) {
    // With Min 1 and Max 10000, values read as signed 16-bit and then clamped: 0 and -5 give 1,
    // 20000 and 32767 give 10000; 40000 reads as -25536 and 65535 as -1, both giving 1; 65536 + 7
    // reads as 7. The 1000 case shows no thousands separator.
    const struct {
        int set;
        const char* shown;
    } cases[] = {
        {5, "5"},         {0, "1"},          {-5, "1"},         {10000, "10000"}, {20000, "10000"},
        {32767, "10000"}, {40000, "1"},      {65535, "1"},      {65536 + 7, "7"}, {1000, "1000"},
    };
    TForm* form = new TForm(nullptr);
    auto* edit = new TEdit(form);
    edit->SetParent(form);
    auto* ud = new TUpDown(form);
    ud->SetParent(form);
    ud->SetMin(1);
    ud->SetMax(10000);
    ud->SetAssociate(edit);
    for (const auto& c : cases) {
        ud->SetPosition(c.set);
        EXPECT_EQ(edit->Text(), c.shown) << "position " << c.set;
    }
    form->Free();
}

// Range 1 to 1000 and an initial position of 5, which the typed text below overrides.
TEST(UpDown, ArrowsStepFromTheTypedTextAndStopAtTheBounds) {
    Dialog d;
    auto* ud = new TUpDown(d.form);
    ud->SetParent(d.form);
    ud->SetBounds(128, 8, 16, 21);
    ud->SetMin(1);
    ud->SetMax(1000);
    ud->SetAssociate(d.first);
    ud->SetPosition(5);
    ShowActive(d.form);
    // The up-down's two arrows are tool buttons, told apart by their arrow type rather than their
    // order.
    const auto arrows = ud->Widget()->findChildren<QToolButton*>();
    ASSERT_EQ(arrows.size(), 2);
    QToolButton* up = arrows[0]->arrowType() == Qt::UpArrow ? arrows[0] : arrows[1];
    QToolButton* down = up == arrows[0] ? arrows[1] : arrows[0];

    // The step starts from the edit's typed text, 998, not the stored position 5: one up gives
    // 999, Up in the edit gives 1000, and a further up stays at the maximum.
    TypeInto(d.first, "998");
    QTest::mouseClick(up, Qt::LeftButton);
    EXPECT_EQ(d.first->Text(), "999");
    QTest::keyClick(d.first->Widget(), Qt::Key_Up);
    EXPECT_EQ(d.first->Text(), "1000");
    QTest::mouseClick(up, Qt::LeftButton);
    EXPECT_EQ(d.first->Text(), "1000");
    // At the minimum, down leaves "1" unchanged.
    TypeInto(d.first, "1");
    QTest::mouseClick(down, Qt::LeftButton);
    EXPECT_EQ(d.first->Text(), "1");
}

// ---- modal runs -----------------------------------------------------------------

TEST(Modal, EveryWayOfClosingAsksTheCloseQueryAndGivesItsResult) {
    const struct {
        const char* how;
        std::function<void(Dialog&)> act;
        int result;
    } cases[] = {
        {"click OK", [](Dialog& d) { Click(d.ok->Widget()); }, mrOk},
        {"click Cancel", [](Dialog& d) { Click(d.cancel->Widget()); }, mrCancel},
        {"Enter in an edit", [](Dialog& d) { d.first->SetFocus(), PressKey(Qt::Key_Return); }, mrOk},
        {"Enter on the focused Cancel", [](Dialog& d) { d.cancel->SetFocus(), PressKey(Qt::Key_Return); }, mrCancel},
        {"Escape in an edit", [](Dialog& d) { d.first->SetFocus(), PressKey(Qt::Key_Escape); }, mrCancel},
        {"the close box", [](Dialog& d) { PressCloseBox(d.form); }, mrCancel},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        Dialog d;
        int clicks = 0;
        d.ok->OnClick = [&](TObject*) { ++clicks; };
        d.cancel->OnClick = [&](TObject*) { ++clicks; };
        // One step is enough: RunModal fails the test if the form is still open after it.
        EXPECT_EQ(RunModal(d.form, {[&] { c.act(d); }}), c.result);
        EXPECT_EQ(d.queries, 1);
        EXPECT_EQ(d.closes, 1);
        // Only the close box closes without pressing a button; every other way fires exactly one
        // button's OnClick.
        EXPECT_EQ(clicks, c.result == mrCancel && std::string(c.how) == "the close box" ? 0 : 1);
        EXPECT_FALSE(d.form->Widget()->isVisible());
    }
}

TEST(Modal, ARefusedCloseLeavesTheFormOpenAndSkipsOnClose) {
    Dialog d;
    bool allow = false;
    // This handler replaces the fixture's, so it counts queries itself; it refuses until `allow`
    // is set.
    d.form->OnCloseQuery = [&](TObject*, bool& canClose) {
        ++d.queries;
        canClose = allow;
    };
    const int result = RunModal(d.form, {
                                            [&] { PressKey(Qt::Key_Return); },
                                            [&] {
                                                EXPECT_TRUE(d.form->Widget()->isVisible());
                                                // A refused close puts ModalResult back to mrNone;
                                                // the driver only runs the next step once that
                                                // holds.
                                                EXPECT_EQ(d.form->ModalResult(), mrNone);
                                                EXPECT_EQ(d.closes, 0);
                                                PressCloseBox(d.form);
                                            },
                                            [&] {
                                                allow = true;
                                                PressKey(Qt::Key_Return);
                                            },
                                        });
    EXPECT_EQ(result, mrOk);
    // Three queries: Enter refused, the close box refused, Enter allowed. Only the allowed close
    // reaches OnClose.
    EXPECT_EQ(d.queries, 3);
    EXPECT_EQ(d.closes, 1);
}

TEST(Modal, AnExceptionInTheCloseQueryIsShownAndAbandonsTheClose) {
    // Declared first so its handler is in place before the form can raise a box, and removed only
    // after the form is freed.
    BoxRecorder boxes;
    Dialog d;
    int attempts = 0;
    d.form->OnCloseQuery = [&](TObject*, bool&) {
        // Only the first query raises, through StrToInt's conversion error; the second lets Escape
        // close.
        if (++attempts == 1) StrToInt("12abc");
    };
    const int result = RunModal(d.form, {[&] { PressKey(Qt::Key_Return); }, [&] { PressKey(Qt::Key_Escape); }});
    EXPECT_EQ(result, mrCancel);
    EXPECT_EQ(attempts, 2);
    ASSERT_EQ(boxes.Boxes().size(), 1u);
    // The box text is the error's message with a final period added (the bare message has none,
    // see the Conversions tests); its caption is the application's title.
    EXPECT_EQ(boxes.Boxes()[0].text, "'12abc' is not a valid integer value.");
    EXPECT_EQ(boxes.Boxes()[0].caption, Application()->Title());
    EXPECT_EQ(boxes.Boxes()[0].type, MB_OK | MB_ICONERROR);
    // The query that raised gave up the close before OnClose, so only the Escape close reached it.
    EXPECT_EQ(d.closes, 1);
}

// ---- our message loop inside Qt's ----------------------------------------------

TEST(MessageLoop, TimersKeepRunningInsideModalFormsAndMessageBoxes) {
    TForm* form = new TForm(nullptr);
    int ticks = 0;
    // A timer of the message loop, 5 ms apart; its third tick ends the modal run with mrOk. The 5
    // s single shot aborts a run that hangs.
    msgloop::LoopTimer timer;
    timer.SetInterval(5);
    timer.SetOnTimer([&] {
        if (++ticks == 3) form->SetModalResult(mrOk);
    });
    QTimer::singleShot(5000, [&] { form->SetModalResult(mrAbort); });
    EXPECT_EQ(form->ShowModal(), mrOk);
    EXPECT_EQ(ticks, 3);

    // A real (Qt) message box; the timer closes it.
    int boxTicks = 0;
    // The same timer gets a new callback: no BoxRecorder is active, so a real Qt box opens, and
    // the third tick accepts it from inside the box's own loop.
    timer.SetOnTimer([&] {
        if (++boxTicks == 3)
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) box->accept();
    });
    ShowMessageBox(nullptr, "Waiting for the timer", "Test", TMsgIcon::None);
    EXPECT_EQ(boxTicks, 3);
    form->Free();
}

TEST(MessageLoop, ACallPostedFromAnotherThreadRunsInsideTheModalLoop) {
    TForm* form = new TForm(nullptr);
    // The loop reference is taken on the GUI thread before the poster thread starts, so the posted
    // call goes back to it.
    const msgloop::LoopRef gui = msgloop::LoopRef::Current();
    bool ranOnGui = false;
    std::thread poster([&] {
        gui.Post([&] {
            // Written on the GUI thread inside ShowModal's loop and read only after join, so the
            // check sees the value the call stored.
            ranOnGui = gui.IsCurrentThread();
            form->SetModalResult(mrOk);
        });
    });
    QTimer::singleShot(5000, [&] { form->SetModalResult(mrAbort); });
    EXPECT_EQ(form->ShowModal(), mrOk);
    poster.join();
    EXPECT_TRUE(ranOnGui);
    form->Free();
}

// An ownerless timer on the stack; OnTimer's sender is the timer itself.
TEST(MessageLoop, TTimerFiresWithItsIntervalAndStopsWhenDisabled) {
    TTimer timer(nullptr);
    timer.SetInterval(5);
    int ticks = 0;
    timer.OnTimer = [&](TObject* sender) {
        EXPECT_EQ(sender, &timer);
        // Disabling from inside its own OnTimer must stop later ticks.
        if (++ticks == 2) timer.SetEnabled(false);
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return ticks >= 2; }, 10000));
    // 30 ms at a 5 ms interval leaves room for six more ticks; the count must still be 2.
    QTest::qWait(30);  // six more intervals: none may fire
    EXPECT_EQ(ticks, 2);
}

// ---- the standard error box -------------------------------------------------------

TEST(ErrorBox, AnExceptionLeavingAHandlerIsShownAndTheProgramGoesOn) {
    struct NotAnException {};
    const struct {
        std::function<void()> raise;
        const char* text;
    } cases[] = {
        {[] { throw Exception("Unable to write to x.ini"); }, "Unable to write to x.ini."},
        {[] { throw Exception("Already a sentence."); }, "Already a sentence."},
        {[] { StrToFloat("abc"); }, "'abc' is not a valid floating point value."},
        {[] { throw std::runtime_error("std"); }, "std."},
        {[] { throw NotAnException(); }, ""},
    };
    BoxRecorder boxes;
    // CallHandler reports false for each handler that raised, and the raise never leaves it.
    for (const auto& c : cases) EXPECT_FALSE(CallHandler(c.raise));
    ASSERT_EQ(boxes.Boxes().size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(boxes.Boxes()[i].text, cases[i].text);
        // The same caption for each of the five boxes.
        EXPECT_EQ(boxes.Boxes()[i].caption, "forms_test");
        EXPECT_EQ(boxes.Boxes()[i].type, MB_OK | MB_ICONERROR);
    }

    // Through a real event: the click's handler raises, the box follows, the
    // next click works.
    boxes.Clear();
    Dialog d;
    int clicks = 0;
    // The first click raises and the second must still run: the raise leaves the event loop
    // working.
    d.ok->OnClick = [&](TObject*) {
        if (++clicks == 1) throw Exception("First click");
    };
    ShowActive(d.form);
    Click(d.ok->Widget());
    Click(d.ok->Widget());
    EXPECT_EQ(clicks, 2);
    EXPECT_EQ(boxes.Texts(), (std::vector<std::string>{"First click."}));
}

TEST(MessageBoxes, OwnerIsTheControlsFormOrNone) {
    BoxRecorder boxes;
    Dialog d;
    // A control given as owner is replaced by its form's handle; the icon maps Error to
    // MB_ICONERROR, Warning to MB_ICONWARNING and None to no icon flag.
    ShowMessageBox(d.second, "owned", "Error", TMsgIcon::Error);
    ShowMessageBox(nullptr, "free", "Type error", TMsgIcon::Warning);
    ShowMessageBox(d.form, "plain", "Can't reset", TMsgIcon::None);
    ASSERT_EQ(boxes.Boxes().size(), 3u);
    EXPECT_EQ(boxes.Boxes()[0].owner, d.form->Handle());
    EXPECT_EQ(boxes.Boxes()[0].type, MB_OK | MB_ICONERROR);
    EXPECT_EQ(boxes.Boxes()[1].owner, nullptr);
    EXPECT_EQ(boxes.Boxes()[1].type, MB_OK | MB_ICONWARNING);
    EXPECT_EQ(boxes.Boxes()[2].type, MB_OK);
}

// ---- conversions ------------------------------------------------------------------

TEST(Conversions, StrToIntTakesOnlyAWholeDecimalInteger) {
    // Leading spaces and a plus sign are accepted; the smallest int is written as -2147483647 - 1
    // so that the literal stays an int.
    const struct {
        const char* text;
        int value;
    } good[] = {{"0", 0}, {"42", 42}, {"-7", -7}, {"+8", 8}, {"  12", 12}, {"2147483647", 2147483647},
                {"-2147483648", -2147483647 - 1}, {"70000", 70000}};
    for (const auto& c : good) EXPECT_EQ(StrToInt(c.text), c.value) << c.text;
    // Rejected: trailing space, fractions, hex and dollar prefixes, and anything past the int
    // range.
    for (const char* bad : {"", " ", "-", "12abc", "1.5", "12 ", "0x10", "$10", "2147483648", "99999999999"}) {
        try {
            StrToInt(bad);
            ADD_FAILURE() << "accepted '" << bad << "'";
        } catch (const EConvertError& e) {
            // The message here has no final period; the error box adds one.
            EXPECT_EQ(e.Message(), std::string("'") + bad + "' is not a valid integer value");
        }
    }
}

TEST(Conversions, StrToFloatTakesOnlyAWholeNumber) {
    // The accepted and rejected forms assume '.' as the separator.
    ASSERT_EQ(DecimalSeparator(), '.');  // the test locale
    const struct {
        const char* text;
        double value;
    } good[] = {{"12.5", 12.5}, {"-0.25", -0.25}, {"3", 3}, {".5", 0.5}, {"5.", 5}, {"1e3", 1000},
                {"2.5E-2", 0.025}, {" 7 ", 7}};
    for (const auto& c : good) EXPECT_DOUBLE_EQ(StrToFloat(c.text), c.value) << c.text;
    // Rejected: a comma, a lone point or sign, an exponent without digits, an inner space, inf,
    // nan and hex.
    for (const char* bad : {"", "abc", "12abc", "1,5", ".", "-", "1e", "1e+", "1 2", "inf", "nan", "0x10"}) {
        try {
            StrToFloat(bad);
            ADD_FAILURE() << "accepted '" << bad << "'";
        } catch (const EConvertError& e) {
            EXPECT_EQ(e.Message(), std::string("'") + bad + "' is not a valid floating point value");
        }
    }
}

TEST(Conversions, FloatToStrUsesTheGeneralFormatWith15Digits) {
    const struct {
        double value;
        const char* text;
    } cases[] = {{0, "0"},           {12.5, "12.5"},          {-3, "-3"},         {0.1, "0.1"},
                 {1.0 / 3, "0.333333333333333"}, {0.1f, "0.100000001490116"}, {1e20, "1E20"},
                 {1.5e-7, "1.5E-7"}, {123456789012345.0, "123456789012345"},  {0.00001, "0.00001"}};
    for (const auto& c : cases) EXPECT_EQ(FloatToStr(c.value), c.text) << c.value;
}

TEST(Conversions, CFormatAndScanIgnoreTheProcessLocale) {
    double value = 0;
    // Like sscanf, ScanC returns the number of conversions: 1 when it stops at the letters, EOF
    // for empty input, 0 when nothing converts.
    EXPECT_EQ(ScanC("12.5abc", "%lg", &value), 1);
    EXPECT_EQ(value, 12.5);
    EXPECT_EQ(ScanC("", "%lg", &value), EOF);
    EXPECT_EQ(ScanC("-", "%lg", &value), 0);
    // The decimal point is '.' whatever locale the process has.
    EXPECT_EQ(FormatC("%.6lg", 1234567.0), "1.23457e+06");
}

// ---- layout, lists, menus, destruction -----------------------------------------------

TEST(Layout, AlignedControlsShareTheClientAndAnchoredOnesFollowTheEdges) {
    TForm* form = new TForm(nullptr);
    form->SetClientWidth(300);
    form->SetClientHeight(200);
    auto* right = new TPanel(form);
    right->SetParent(form);
    right->SetWidth(100);
    right->SetAlign(alRight);
    auto* top = new TPanel(form);
    top->SetParent(form);
    top->SetHeight(30);
    top->SetAlign(alTop);
    auto* rest = new TPanel(form);
    rest->SetParent(form);
    rest->SetAlign(alClient);
    auto* button = new TButton(right);
    button->SetParent(right);
    button->SetBounds(10, 120, 75, 21);
    // Anchored left and bottom inside the right panel: 170 high, top 120 and height 21 leave 29
    // pixels below the button.
    button->SetAnchors(akLeft | akBottom);

    // Top and bottom take the whole width, the sides what is left below.
    EXPECT_EQ((std::vector<int>{top->Left(), top->Top(), top->Width(), top->Height()}),
              (std::vector<int>{0, 0, 300, 30}));
    // Right panel: left 300 - 100 = 200, below the 30-pixel top panel, so 200 - 30 = 170 high.
    EXPECT_EQ((std::vector<int>{right->Left(), right->Top(), right->Width(), right->Height()}),
              (std::vector<int>{200, 30, 100, 170}));
    EXPECT_EQ((std::vector<int>{rest->Left(), rest->Top(), rest->Width(), rest->Height()}),
              (std::vector<int>{0, 30, 200, 170}));
    // After the resize: right panel left 400 - 100 = 300, client panel 260 - 30 = 230 high, and
    // the button keeps its 29-pixel bottom gap: 230 - 21 - 29 = 180.
    form->SetClientWidth(400);
    form->SetClientHeight(260);
    EXPECT_EQ(right->Left(), 300);
    EXPECT_EQ(rest->Height(), 230);
    EXPECT_EQ(button->Top(), 180);
    form->Free();
}

TEST(ListView, SelectionEventsInsertDeleteAndHitTest) {
    TForm* form = new TForm(nullptr);
    form->SetClientWidth(300);
    form->SetClientHeight(200);
    auto* list = new TListView(form);
    list->SetParent(form);
    list->SetAlign(alClient);
    list->SetRowSelect(true);
    list->Columns()->Add()->SetCaption("Name");
    list->Columns()->Add()->SetCaption("Value");
    std::vector<std::string> events;
    list->OnSelectItem = [&](TObject*, TListItem* item, bool selected) {
        events.push_back(item->Caption() + (selected ? "+" : "-"));
    };
    for (const char* name : {"a", "c"}) {
        TListItem* item = list->Items()->Add();
        item->SetCaption(name);
        item->SubItems()->Add(std::string(name) + "1");
    }
    // Insert(1) puts "b" between "a" and "c", shifting "c" and its sub-item to index 2.
    list->Items()->Insert(1)->SetCaption("b");
    ASSERT_EQ(list->Items()->Count(), 3);
    EXPECT_EQ(list->Items()->Item(1)->Caption(), "b");
    EXPECT_EQ(list->Items()->Item(2)->SubItems()->Get(0), "c1");
    EXPECT_EQ(list->Items()->Item(2)->Index(), 2);

    list->Items()->Item(1)->SetSelected(true);
    list->Items()->Item(2)->SetSelected(true);
    // Selection is single: selecting "c" first reports "b" deselected, then "c" selected.
    EXPECT_EQ(events, (std::vector<std::string>{"b+", "b-", "c+"}));
    EXPECT_EQ(list->Selected(), list->Items()->Item(2));

    // Deleting the selected row selects no other.
    events.clear();
    // Deleting the selected row selects none and fires no deselection event.
    list->Items()->Delete(2);
    EXPECT_EQ(list->Selected(), nullptr);
    EXPECT_TRUE(events.empty());

    ShowActive(form);
    auto* tree = static_cast<QTreeWidget*>(list->Widget());
    const QRect row = tree->visualItemRect(tree->topLevelItem(0));
    // The point is taken a quarter of the row's width left of its centre in viewport coordinates
    // and mapped to the tree widget's, the coordinates the hit tests take.
    const QPoint label = tree->viewport()->mapTo(tree, row.center() - QPoint(row.width() / 4, 0));
    EXPECT_EQ(list->GetHitTestInfoAt(label.x(), label.y()), htOnLabel);
    EXPECT_EQ(list->GetItemAt(label.x(), label.y()), list->Items()->Item(0));
    const QPoint below = tree->viewport()->mapTo(tree, QPoint(10, tree->viewport()->height() - 2));
    EXPECT_EQ(list->GetHitTestInfoAt(below.x(), below.y()), htNowhere);
    // A point above the widget's top edge counts as above the items.
    EXPECT_EQ(list->GetHitTestInfoAt(10, -5), htAbove);
    form->Free();
}

// Texts are UTF-8. A byte that starts no valid sequence shows as Latin-1, a
// character cut at the end of a text (by a name's fixed width) as one
// replacement mark; the controls give back what the program set, so a row is
// found again by the bytes it was given.
TEST(Texts, Utf8WithLatin1ForStrayBytesAndOneMarkForACutCharacter) {
    const struct {
        std::string bytes;
        const char* shown;  // UTF-8
    } cases[] = {
        {"Pr\xC3\xBC" "fung", "Prüfung"},
        {"Pr\xFC" "fung", "Prüfung"},                       // Latin-1
        {"Caf\xE9 au lait", "Café au lait"},                // a lead byte that leads nothing
        {"Pr\xC3\xBC" "fungs\xC3", "Prüfungs\xEF\xBF\xBD"},    // cut after its first byte
        {"Preis \xE2\x82", "Preis \xEF\xBF\xBD"},              // three bytes cut to two: one mark
        {"\xE2\x82\xAC 5", "€ 5"},
        {"\xF0\x9F\x94\xA7", "\xF0\x9F\x94\xA7"},                   // outside the 16-bit plane
        {"\xC0\xAF", "\xC3\x80\xC2\xAF"},                        // an overlong form is no sequence
        {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},                // nor is a surrogate
        {"\xBC", "\xC2\xBC"},                                 // a lone continuation byte
        {"", ""},
    };
    // Each text is decoded as UTF-8 where valid; a byte that starts no valid sequence becomes its
    // Latin-1 character, and a sequence cut at the end becomes one replacement mark.
    for (const auto& c : cases)
        EXPECT_EQ(detail::ToQ(c.bytes).toStdString(), std::string(c.shown)) << c.bytes;
    // The way back gives UTF-8 bytes.
    EXPECT_EQ(detail::FromQ(QString::fromUtf8("Prüfung €")), "Prüfung €");

    TForm* form = new TForm(nullptr);
    auto* label = new TLabel(form);
    label->SetParent(form);
    label->SetCaption("Pr\xC3\xBC" "fung");
    EXPECT_EQ(static_cast<QLabel*>(label->Widget())->text(), QString::fromUtf8("Prüfung"));
    // The label shows the decoded text but gives back the bytes it was given.
    EXPECT_EQ(label->Caption(), "Pr\xC3\xBC" "fung");
    auto* list = new TListView(form);
    list->SetParent(form);
    list->Columns()->Add()->SetCaption("Name");
    for (const auto& c : cases) list->Items()->Add()->SetCaption(c.bytes);
    auto* tree = static_cast<QTreeWidget*>(list->Widget());
    for (int i = 0; i < list->Items()->Count(); ++i) {
        // Captions give back the exact bytes set, even invalid ones, while the tree shows the
        // decoded form; a row is found by comparing bytes, not displayed text.
        EXPECT_EQ(list->Items()->Item(i)->Caption(), cases[i].bytes) << i;
        EXPECT_EQ(tree->topLevelItem(i)->text(0).toStdString(), std::string(cases[i].shown)) << i;
    }
    form->Free();
}

TEST(PopupMenu, OnPopupSeesThePointEntriesClickOnlyWhenEnabledSubMenusNest) {
    TForm* form = new TForm(nullptr);
    auto* menu = new TPopupMenu(form);
    TPoint seen{};
    // OnPopup runs inside Popup and sees the point that was passed to it.
    menu->OnPopup = [&](TObject*) { seen = menu->PopupPoint(); };
    auto* devices = new TMenuItem(menu);
    devices->SetCaption("Devices");
    devices->SetAutoHotkeys(maManual);
    menu->Items()->Add(devices);
    auto* sub = new TMenuItem(menu);
    sub->SetCaption("Ctrl 12");
    sub->SetName("SER-1");
    devices->Add(sub);
    int clicks = 0;
    auto* open = new TMenuItem(sub);
    open->SetCaption("Open");
    open->SetTag(3);
    open->OnClick = [&](TObject* s) { clicks += static_cast<TMenuItem*>(s)->Tag(); };
    sub->Add(open);

    menu->Popup(40, 50);
    EXPECT_EQ(seen.X, 40);
    EXPECT_EQ(seen.Y, 50);
    // The shown menu is hidden again so that it does not stay open for the rest of the test.
    menu->Menu()->hide();
    EXPECT_EQ(devices->Find("Ctrl 12"), sub);
    // The sub-item is found by its caption and keeps the name it was given.
    EXPECT_EQ(devices->Items(0)->Name(), "SER-1");
    EXPECT_EQ(open->Parent(), sub);
    open->Click();
    open->SetEnabled(false);
    // A disabled item's Click runs no handler, so the count stays at the first click's tag, 3.
    open->Click();
    EXPECT_EQ(clicks, 3);
    form->Free();
}

TEST(PopupMenu, AShortcutWorksWhileTheFocusIsInAControlWithTheMenu) {
    Dialog d;
    auto* menu = new TPopupMenu(d.form);
    int setups = 0;
    auto* setup = new TMenuItem(menu);
    setup->SetCaption("Setup");
    setup->SetShortCut(TextToShortCut("Ctrl+S"));
    setup->OnClick = [&](TObject*) { ++setups; };
    menu->Items()->Add(setup);
    d.first->SetPopupMenu(menu);
    ShowActive(d.form);
    // The menu belongs to the first edit only, so Ctrl+S with the focus in the second does
    // nothing.
    d.second->SetFocus();
    QTest::keyClick(d.second->Widget(), Qt::Key_S, Qt::ControlModifier);
    EXPECT_EQ(setups, 0);
    d.first->SetFocus();
    QTest::keyClick(d.first->Widget(), Qt::Key_S, Qt::ControlModifier);
    EXPECT_EQ(setups, 1);
    // A disabled item ignores its shortcut too.
    setup->SetEnabled(false);
    QTest::keyClick(d.first->Widget(), Qt::Key_S, Qt::ControlModifier);
    EXPECT_EQ(setups, 1);
}

TEST(PopupMenu, ShortCutTexts) {
    // Modifier names are joined by '+' in any combination; F5 maps to vkF1 + 4, and an unknown
    // modifier name gives 0.
    EXPECT_EQ(TextToShortCut("Ctrl+S"), ShortCut('S', scCtrl));
    EXPECT_EQ(TextToShortCut("Shift+Del"), ShortCut(vkDelete, scShift));
    EXPECT_EQ(TextToShortCut("Ctrl+Alt+R"), ShortCut('R', scCtrl | scAlt));
    EXPECT_EQ(TextToShortCut("F5"), ShortCut(vkF1 + 4, 0));
    EXPECT_EQ(TextToShortCut("Hyper+Q"), 0);
}

TEST(TrayIcon, MinimizeHidesTheFormAndRestoreBringsItBack) {
    TForm* form = new TForm(nullptr);
    auto* tray = new TTrayIcon(form);
    tray->SetVisible(true);
    tray->SetHint("Stepper Rotward");
    std::vector<std::string> events;
    tray->OnMinimize = [&](TObject*) { events.push_back("minimize"); };
    tray->OnRestore = [&](TObject*) { events.push_back("restore"); };
    ShowActive(form);
    // Minimize hides the window but the form still counts itself visible, so Restore can bring it
    // back.
    tray->Minimize();
    EXPECT_FALSE(form->Widget()->isVisible());
    EXPECT_TRUE(form->Visible());
    tray->Restore();
    EXPECT_TRUE(form->Widget()->isVisible());
    // The window's own minimise passes through the window system, hence the wait of up to 10 s; it
    // must hide the window and fire OnMinimize like the tray does.
    form->Widget()->showMinimized();  // the window's own minimise command
    EXPECT_TRUE(QTest::qWaitFor([&] { return !form->Widget()->isVisible(); }, 10000));
    EXPECT_EQ(events, (std::vector<std::string>{"minimize", "restore", "minimize"}));
    form->Free();
}

TEST(Form, FreeRunsOnDestroyOnceAndNoOtherHandlerWhileGoing) {
    // Made with new so that delete frees the form while the edit still has the focus.
    auto* d = new Dialog;
    int exits = 0;
    int destroys = 0;
    d->first->OnExit = [&](TObject*) { ++exits; };
    d->form->OnDestroy = [&](TObject*) { ++destroys; };
    ShowActive(d->form);
    d->first->SetFocus();
    delete d;
    EXPECT_EQ(destroys, 1);
    // The focus leaves the edit as the form goes, yet OnExit does not run; only OnDestroy runs,
    // once.
    EXPECT_EQ(exits, 0);
}

// A colour fills the control's background and that of the controls on it
// without one of their own; clBtnFace is the face colour of the palette.
TEST(Form, ColorFillsTheBackgroundOfTheControlAndItsPlainChildren) {
    TForm* form = new TForm(nullptr);
    form->SetClientWidth(120);
    form->SetClientHeight(60);
    // A new form starts with clBtnFace.
    EXPECT_EQ(form->Color(), clBtnFace);
    auto* plain = new TPanel(form);
    plain->SetParent(form);
    plain->SetBounds(0, 0, 40, 60);
    auto* coloured = new TPanel(form);
    coloured->SetParent(form);
    coloured->SetBounds(40, 0, 40, 60);
    coloured->SetColor(clLime);
    const struct {
        TColor form;
        uint32_t formRgb;
    } cases[] = {{clRed, 0x0000FF}, {clBtnFace, ColorToRGB(clBtnFace)}, {0x123456, 0x123456}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.formRgb);
        form->SetColor(c.form);
        EXPECT_EQ(form->Color(), c.form);
        const QImage image = form->Widget()->grab().toImage();
        auto rgb = [&](int x, int y) {
            const QColor p = image.pixelColor(x, y);
            return static_cast<uint32_t>(p.red() | p.green() << 8 | p.blue() << 16);
        };
        // Sample points: x 100 lies on the bare form, x 20 on the plain panel (0 to 40) and x 60
        // on the coloured one (40 to 80).
        EXPECT_EQ(rgb(100, 30), c.formRgb) << "the form";
        EXPECT_EQ(rgb(20, 30), c.formRgb) << "a panel without a colour of its own";
        EXPECT_EQ(rgb(60, 30), 0x00FF00u) << "a panel with its own";
    }
    form->Free();
}

TEST(Form, ClientSizeBorderStyleAndCentredPlacement) {
    TForm* form = new TForm(nullptr);
    form->SetBorderStyle(bsDialog);
    form->SetPosition(poScreenCenter);
    form->SetClientWidth(322);
    form->SetClientHeight(373);
    EXPECT_EQ(form->ClientWidth(), 322);
    // bsDialog fixes the frame: minimum and maximum width are equal.
    EXPECT_EQ(form->Widget()->minimumWidth(), form->Widget()->maximumWidth());  // fixed frame
    ShowActive(form);
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // Placed before the platform's frame is known: centred within a frame's size.
    EXPECT_NEAR(form->Left() + form->Width() / 2, screen.center().x(), 15);
    EXPECT_NEAR(form->Top() + form->Height() / 2, screen.center().y(), 15);
    form->Free();
}
