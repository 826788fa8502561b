// The options window and the network-open dialog driven as a user would:
// Apply, Undo, closing with and without edits, the RAM >= GPU warnings, and
// the URL history (dedup, 20 entries, scheme added, "Wrong url").
#include "app/netopendialog.h"
#include "app/optionsdialog.h"
#include "modalresponder.h"
#include "scene/settings.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// Every signal of the options window, in order.
struct OptionsLog
{
    // Each signal adds one readable line, so a test checks the whole order of emissions with a
    // single vector comparison.
    explicit OptionsLog(OptionsDialog& d)
    {
        QObject::connect(&d, &OptionsDialog::ramCacheChanged,
                         [this](int v) { log.push_back("ram " + std::to_string(v)); });
        QObject::connect(&d, &OptionsDialog::gpuCacheChanged,
                         [this](int v) { log.push_back("gpu " + std::to_string(v)); });
        QObject::connect(&d, &OptionsDialog::pointSizeChanged,
                         [this](int v) { log.push_back("point " + std::to_string(v)); });
        QObject::connect(&d, &OptionsDialog::hideOccludedChanged, [this](bool v) {
            log.push_back(std::string("hide_occluded ") + (v ? "on" : "off"));
        });
    }
    std::vector<std::string> log;
};

class Options : public ::testing::Test
{
protected:
    // The singleton settings are reset to known committed values before the dialog is built, and
    // the log is connected before show(), so any signal sent while showing would be recorded too.
    void SetUp() override
    {
        Settings& s = Settings::instance();
        s = Settings();
        s.ramUsage = 256;
        s.gpuUsage = 128;
        s.pointSize = 2;
        s.backgroundColor = {0.25f, 0.5f, 0.75f, 1.0f};
        dialog = std::make_unique<OptionsDialog>();
        log = std::make_unique<OptionsLog>(*dialog);
        dialog->show();
        ui = std::make_unique<Form>(*dialog);
    }
    void TearDown() override
    {
        // The responder answers No to any modal box raised while the dialog is destroyed, so
        // pending edits cannot block the test.
        ModalResponder answerNo(QMessageBox::No);
        dialog.reset();
    }
    // processEvents runs the close and any question it raises while the caller's responder is
    // still alive; the parameter only ties that lifetime to the call.
    void close(ModalResponder& responder)
    {
        ui->button_close->click();
        QCoreApplication::processEvents();
        (void)responder;
    }
    // Apply and Undo must always be enabled together, and the test fails otherwise; the result
    // tells whether edits are pending.
    bool editButtonsEnabled() const
    {
        EXPECT_EQ(ui->button_apply->isEnabled(), ui->button_undo->isEnabled());
        return ui->button_apply->isEnabled();
    }

    std::unique_ptr<OptionsDialog> dialog;
    std::unique_ptr<OptionsLog> log;
    // The form's widgets, found by their object names.
    struct Form
    {
        explicit Form(QWidget& w)
            : edit_ram(w.findChild<QSpinBox*>(QStringLiteral("edit_ram"))),
              edit_gpu(w.findChild<QSpinBox*>(QStringLiteral("edit_gpu"))),
              pointSize(w.findChild<QSpinBox*>(QStringLiteral("pointSize"))),
              button_apply(w.findChild<QPushButton*>(QStringLiteral("button_apply"))),
              button_undo(w.findChild<QPushButton*>(QStringLiteral("button_undo"))),
              button_close(w.findChild<QPushButton*>(QStringLiteral("button_close"))),
              m_bgcolor(w.findChild<QPushButton*>(QStringLiteral("m_bgcolor"))),
              hideOccluded(w.findChild<QCheckBox*>(QStringLiteral("hideOccluded")))
        {
            // Reports each widget whose object name is not found in the form.
            for (QObject* o : std::initializer_list<QObject*>{
                     edit_ram, edit_gpu, pointSize, button_apply, button_undo, button_close,
                     m_bgcolor, hideOccluded})
                EXPECT_NE(nullptr, o);
        }
        QSpinBox *edit_ram, *edit_gpu, *pointSize;
        QPushButton *button_apply, *button_undo, *button_close, *m_bgcolor;
        QCheckBox* hideOccluded;
    };
    std::unique_ptr<Form> ui;
};

// Written as "title|text", the form in which the responder records each box it sees.
const QString question =
    QStringLiteral("The configuration has changed|You have unsaved changes. Would you like to "
                   "save your changes?");

} // namespace

TEST_F(Options, ShowsTheCommittedValuesAndClosesWithoutAsking)
{
    EXPECT_EQ(256, ui->edit_ram->value());
    EXPECT_EQ(128, ui->edit_gpu->value());
    EXPECT_EQ(2, ui->pointSize->value());
    EXPECT_EQ(QColor::fromRgbF(0.25f, 0.5f, 0.75f, 1.0f), dialog->editedColor());
    EXPECT_FALSE(editButtonsEnabled());
    EXPECT_FALSE(dialog->hasChanges());
    // Closing an unedited dialog shows no box and sends no signal.
    ModalResponder responder;
    close(responder);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_TRUE(responder.seen.isEmpty());
    EXPECT_TRUE(log->log.empty());
}

TEST_F(Options, ApplyCommitsWhatChanged)
{
    struct Case
    {
        const char* name;
        int ram, gpu, point;
        std::vector<std::string> emitted;
    };
    // Each case edits from the SetUp values 256/128/2. Only changed values emit, RAM before GPU.
    const Case cases[] = {
        {"point size only", 256, 128, 5, {"point 5"}},
        {"both budgets", 1024, 512, 2, {"ram 1024", "gpu 512"}},
        {"RAM up to 4096 and GPU up to 2048", 4096, 2048, 2, {"ram 4096", "gpu 2048"}},
        {"nothing", 256, 128, 2, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp and TearDown run by hand for each case, so every case starts with a new dialog and
        // reset settings.
        SetUp();
        Settings::instance().backgroundColor = {0, 0, 0, 1}; // changed behind the dialog
        // An edit taken back still enables Apply.
        ui->pointSize->setValue(c.point + 1);
        ui->edit_ram->setValue(c.ram);
        ui->edit_gpu->setValue(c.gpu);
        ui->pointSize->setValue(c.point);
        ui->button_apply->click();
        // For example, in "nothing" the point size goes to 3 and back to 2, and Apply then emits
        // nothing but still commits and disables the buttons.
        EXPECT_EQ(c.emitted, log->log);
        const Settings& s = Settings::instance();
        EXPECT_EQ(c.ram, s.ramUsage);
        EXPECT_EQ(c.gpu, s.gpuUsage);
        EXPECT_EQ(c.point, s.pointSize);
        // The colour is stored on every Apply, with or without a signal.
        EXPECT_EQ((std::array<float, 4>{0.25f, 0.5f, 0.75f, 1.0f}), s.backgroundColor);
        EXPECT_FALSE(editButtonsEnabled());
        EXPECT_FALSE(dialog->hasChanges());
        TearDown();
    }
}

// The checkbox shows the setting, and Apply commits a change at once and
// announces it (the view redraws on it); Undo puts the committed state back.
TEST_F(Options, HideOccludedSurfacesIsCommittedByApply)
{
    // On by default, because SetUp leaves hideOccluded at its Settings() value.
    EXPECT_TRUE(ui->hideOccluded->isChecked());
    EXPECT_EQ(QStringLiteral("Hide occluded surfaces"), ui->hideOccluded->text());
    ui->hideOccluded->setChecked(false);
    EXPECT_TRUE(editButtonsEnabled());
    // Checking the box alone commits nothing.
    EXPECT_TRUE(Settings::instance().hideOccluded);
    ui->button_apply->click();
    EXPECT_FALSE(Settings::instance().hideOccluded);
    EXPECT_EQ((std::vector<std::string>{"hide_occluded off"}), log->log);
    ui->hideOccluded->setChecked(true);
    // Undo goes back to the committed unchecked state, not to the state the test started with.
    ui->button_undo->click();
    EXPECT_FALSE(ui->hideOccluded->isChecked());
    ui->hideOccluded->setChecked(true);
    ui->button_apply->click();
    EXPECT_TRUE(Settings::instance().hideOccluded);
    EXPECT_EQ((std::vector<std::string>{"hide_occluded off", "hide_occluded on"}), log->log);
}

TEST_F(Options, UndoRestoresTheCommittedValues)
{
    // Two edits at once, undone together by one click.
    ui->edit_ram->setValue(999);
    ui->pointSize->setValue(7);
    EXPECT_TRUE(editButtonsEnabled());
    EXPECT_TRUE(dialog->hasChanges());
    ui->button_undo->click();
    EXPECT_EQ(256, ui->edit_ram->value());
    EXPECT_EQ(2, ui->pointSize->value());
    EXPECT_FALSE(editButtonsEnabled());
    ModalResponder responder;
    close(responder);
    EXPECT_TRUE(responder.seen.isEmpty());
    EXPECT_TRUE(log->log.empty());
    // Undo touches only the form; the committed budget never left 256.
    EXPECT_EQ(256, Settings::instance().ramUsage);
}

TEST_F(Options, ClosingWithEditsAsks)
{
    struct Case
    {
        const char* name;
        QMessageBox::StandardButton answer;
        int committedPoint;
        std::vector<std::string> emitted;
    };
    const Case cases[] = {
        {"Yes saves", QMessageBox::Yes, 9, {"point 9"}},
        {"No drops the edits", QMessageBox::No, 2, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Either answer asks exactly once: Yes commits and emits as Apply would, and No leaves the
        // committed size at 2.
        ui->pointSize->setValue(9);
        ModalResponder responder(c.answer);
        close(responder);
        EXPECT_EQ(QStringList{question}, responder.seen);
        EXPECT_EQ(c.committedPoint, Settings::instance().pointSize);
        EXPECT_EQ(c.emitted, log->log);
        // Shown again: the committed values, nothing pending.
        dialog->show();
        EXPECT_EQ(c.committedPoint, ui->pointSize->value());
        EXPECT_FALSE(editButtonsEnabled());
        TearDown();
    }
}

// Cancelling the colour dialog still counts as an edit; Yes on closing then
// stores the unchanged colour and announces nothing.
TEST_F(Options, CancelledColourDialogStillAsksOnClosing)
{
    // White is stored behind the dialog, so the later check shows that Yes writes the dialog's own
    // colour over it.
    Settings::instance().backgroundColor = {1, 1, 1, 1};
    {
        // Answers the colour dialog with a cancel and records its title.
        ModalResponder responder;
        ui->m_bgcolor->click();
        EXPECT_EQ(QStringList{QStringLiteral("QColorDialog")}, responder.seen);
    }
    EXPECT_TRUE(editButtonsEnabled());
    EXPECT_EQ(QColor::fromRgbF(0.25f, 0.5f, 0.75f, 1.0f), dialog->editedColor());
    ModalResponder responder(QMessageBox::Yes);
    close(responder);
    EXPECT_EQ(QStringList{question}, responder.seen);
    EXPECT_EQ((std::array<float, 4>{0.25f, 0.5f, 0.75f, 1.0f}),
              Settings::instance().backgroundColor);
    // The colour is stored but no signal is sent for it.
    EXPECT_TRUE(log->log.empty());
}

// RAM below GPU is refused on Apply: a warning about the box edited last,
// that box corrected, nothing committed until Apply is pressed again.
TEST_F(Options, RamBelowGpuIsCorrectedNotCommitted)
{
    struct Case
    {
        const char* name;
        int ram, gpu; // set in this order
        bool gpuLast;
        QString warning;
        int correctedRam, correctedGpu;
    };
    // RAM 100 set after GPU 128 is raised to 128; GPU 300 set after RAM 256 is lowered to 256.
    const Case cases[] = {
        {"RAM lowered under GPU", 100, 128, false,
         QStringLiteral(
             "RAM size warning|RAM cache size must be greater or equal than GPU cache size!"),
         128, 128},
        {"GPU raised over RAM", 256, 300, true,
         QStringLiteral(
             "GPU size warning|GPU cache size must be smaller or equal than RAM cache size!"),
         256, 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (c.gpuLast) {
            ui->edit_ram->setValue(c.ram);
            ui->edit_gpu->setValue(c.gpu);
        } else {
            ui->edit_gpu->setValue(c.gpu);
            ui->edit_ram->setValue(c.ram);
        }
        {
            // The warning names the box edited last, and that box is set to the other box's value.
            ModalResponder responder;
            ui->button_apply->click();
            EXPECT_EQ(QStringList{c.warning}, responder.seen);
        }
        EXPECT_EQ(c.correctedRam, ui->edit_ram->value());
        EXPECT_EQ(c.correctedGpu, ui->edit_gpu->value());
        EXPECT_TRUE(log->log.empty());
        // The committed values stay at SetUp's 256 and 128.
        EXPECT_EQ(256, Settings::instance().ramUsage);
        EXPECT_EQ(128, Settings::instance().gpuUsage);
        EXPECT_TRUE(editButtonsEnabled());
        // Equal budgets are allowed.
        ModalResponder none;
        ui->button_apply->click();
        EXPECT_TRUE(none.seen.isEmpty());
        // The second Apply commits the corrected, equal pair.
        EXPECT_EQ(c.correctedRam, Settings::instance().ramUsage);
        EXPECT_EQ(c.correctedGpu, Settings::instance().gpuUsage);
        TearDown();
    }
}

// ---------------------------------------------------------------- network

namespace {

class NetOpen : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The history is kept in QSettings, which every dialog reads, so it is cleared for each
        // test.
        QSettings().remove(QStringLiteral("netopen/history"));
        dialog = std::make_unique<NetOpenDialog>();
        QObject::connect(dialog.get(), &NetOpenDialog::urlChosen,
                         [this](const QString& u) { chosen.append(u); });
    }
    // Shows the dialog, types text and presses Ok (or Cancel).
    void choose(const QString& text, bool ok = true)
    {
        dialog->show();
        path()->setEditText(text);
        // Ok and Cancel are found by their object names.
        dialog->findChild<QPushButton*>(ok ? QStringLiteral("m_ok") : QStringLiteral("m_cancel"))
            ->click();
    }
    QComboBox* path() const { return dialog->findChild<QComboBox*>(QStringLiteral("m_path")); }
    // The history as saved, newest first.
    static QStringList stored()
    {
        QStringList list;
        for (const QVariant& v : QSettings().value(QStringLiteral("netopen/history")).toList())
            list.append(v.toString());
        return list;
    }

    std::unique_ptr<NetOpenDialog> dialog;
    QStringList chosen;
};

} // namespace

TEST_F(NetOpen, SchemeAddedOnlyWhenThereIsNone)
{
    struct Case
    {
        const char* typed;
        const char* chosen;
    };
    const Case cases[] = {
        {"example.org/data/index.vsx", "http://example.org/data/index.vsx"},
        {"localhost:8080/index.vsx", "http://localhost:8080/index.vsx"},
        {"127.0.0.1:8080/index.vsx", "http://127.0.0.1:8080/index.vsx"},
        {"http://example.org/a.vsx", "http://example.org/a.vsx"},
        {"https://example.org/a.vsx", "https://example.org/a.vsx"},
        {"HTTP://example.org/b.vsx", "HTTP://example.org/b.vsx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        chosen.clear();
        ModalResponder responder;
        choose(QString::fromLatin1(c.typed));
        EXPECT_TRUE(responder.seen.isEmpty());
        EXPECT_EQ(QStringList{QString::fromLatin1(c.chosen)}, chosen);
        EXPECT_FALSE(dialog->isVisible());
        EXPECT_EQ(QDialog::Accepted, dialog->result());
        // The chosen url is saved at the front of the history.
        EXPECT_EQ(QString::fromLatin1(c.chosen), stored().value(0));
    }
}

TEST_F(NetOpen, WrongUrlKeepsTheDialogOpen)
{
    // Empty text, blanks only, a space inside the host and a scheme with no host are all refused;
    // nothing is emitted or saved and the dialog stays open.
    for (const char* typed : {"", "   ", "http://exa mple.org/x.vsx", "http://"}) {
        SCOPED_TRACE(typed);
        ModalResponder responder;
        choose(QString::fromLatin1(typed));
        EXPECT_EQ(QStringList{QStringLiteral("Wrong url|The specified url is not valid")},
                  responder.seen);
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_TRUE(chosen.isEmpty());
        EXPECT_TRUE(stored().isEmpty());
        // Hidden so that the next case shows the dialog again.
        dialog->hide();
    }
}

TEST_F(NetOpen, HistoryNewestFirstWithoutDuplicatesAtMost20)
{
    choose(QStringLiteral("http://a/x.vsx"));
    choose(QStringLiteral("http://b/x.vsx"));
    // Choosing an earlier url again moves it to the front rather than adding a copy.
    choose(QStringLiteral("http://a/x.vsx"));
    EXPECT_EQ((QStringList{QStringLiteral("http://a/x.vsx"), QStringLiteral("http://b/x.vsx")}),
              stored());
    // Reloaded into the list at every showing.
    dialog->show();
    ASSERT_EQ(2, path()->count());
    EXPECT_EQ(QStringLiteral("http://a/x.vsx"), path()->itemText(0));
    dialog->hide();

    // 21 new urls on top of a and b: only the newest 20 remain, host20 first and host1 last, so
    // host0, a and b are dropped.
    for (int i = 0; i < 21; ++i)
        choose(QStringLiteral("host%1/x.vsx").arg(i));
    const QStringList history = stored();
    ASSERT_EQ(20, history.size());
    EXPECT_EQ(QStringLiteral("http://host20/x.vsx"), history.first());
    EXPECT_EQ(QStringLiteral("http://host1/x.vsx"), history.last());
    EXPECT_FALSE(history.contains(QStringLiteral("http://a/x.vsx")));
    // A new dialog reads the same history.
    NetOpenDialog other;
    EXPECT_EQ(history, other.historyList());
}

TEST_F(NetOpen, CancelChangesNothing)
{
    choose(QStringLiteral("http://kept/x.vsx"));
    chosen.clear();
    // Cancel emits nothing and leaves the history as it was.
    choose(QStringLiteral("http://dropped/x.vsx"), false);
    EXPECT_TRUE(chosen.isEmpty());
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(QStringList{QStringLiteral("http://kept/x.vsx")}, stored());
}
