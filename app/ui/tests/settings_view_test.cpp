/*
 * Tests the settings sheet from two sides: table tests call the static choice and text helpers of
 * SettingsView and NotesSection directly, and the SettingsSheet fixture drives a real SettingsView
 * opened over an EngineController. That controller sits on a recording engine and a NotesWorld.
 * The fixture builds the controller and the sheet lazily, the controller before the sheet, so a
 * test can set recording results, defaults or notesModelURL before its first call to either. Tests
 * act through the keyboard, clipboard pastes and clicks, then check the controller's settings, the
 * stored defaults and which texts are visible. saveForm keeps screenshots of the sheet and of its
 * whole scrolled form.
 */
#include "app/base/tests/qt_print.h"
#include "app/controller/engine_controller.h"
#include "app/controller/tests/recording_engine.h"
#include "app/notes/meeting_notes.h"
#include "app/ui/licenses_view.h"
#include "app/ui/notes_section.h"
#include "app/ui/settings_view.h"
#include "app/ui/tests/notes_world.h"
#include "app/ui/tests/ui_test_support.h"
#include "app/ui/theme.h"
#include "testing/test_threads.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <gtest/gtest.h>

namespace orvane {
namespace {

using AudioDevice = EngineController::AudioDevice;

// Reduces a device list to its uids in the same order, so each choice list is compared by identity
// and order only.
QStringList uids(const QList<AudioDevice>& devices) {
  QStringList out;
  for (const auto& d : devices) out << d.uid;
  return out;
}

// The choice lists follow the channel counts: the speaker list keeps devices whose third number is
// above zero (headset-mic, 1 and 0, is kept), the microphone list keeps those whose fourth number
// is above zero (loudspeaker, 0 and 2, is kept), and "dead" is in neither.
TEST(SettingsChoices, OfferEachDeviceWhereItsChannelsAllowAndKeepTheRoomSpeakerOffThePipes) {
  const QList<AudioDevice> devices = {
      {"speaker-pipe", "Orvane Speaker", 2, 2},
      {"mic-pipe", "Orvane Microphone", 2, 2},
      {"loudspeaker", "Desk speakers", 0, 2},
      {"headset-mic", "Headset mic", 1, 0},
      {"dead", "Nothing", 0, 0},
  };
  // Each row gives the chosen speaker and mic uids and the room rows expected back. The room list
  // drops exactly those two uids, so unknown or empty uids drop nothing and headset-mic is never a
  // room row.
  const struct {
    const char* speaker;
    const char* mic;
    QStringList room;
  } cases[] = {
      {"speaker-pipe", "mic-pipe", {"loudspeaker"}},
      {"loudspeaker", "mic-pipe", {"speaker-pipe"}},
      {"gone", "also-gone", {"speaker-pipe", "mic-pipe", "loudspeaker"}},
      {"", "", {"speaker-pipe", "mic-pipe", "loudspeaker"}},
  };
  EXPECT_EQ(uids(SettingsView::speakerChoices(devices)),
            (QStringList{"speaker-pipe", "mic-pipe", "headset-mic"}));
  EXPECT_EQ(uids(SettingsView::microphoneChoices(devices)),
            (QStringList{"speaker-pipe", "mic-pipe", "loudspeaker"}));
  // Streaming the pair names the failing row when one of the table cases differs.
  for (const auto& c : cases)
    EXPECT_EQ(uids(SettingsView::roomSpeakerChoices(devices, QString::fromUtf8(c.speaker),
                                                    QString::fromUtf8(c.mic))),
              c.room)
        << c.speaker << " / " << c.mic;
}

// A settings sheet over a recorded engine table and real meeting notes.
class SettingsSheet : public ::testing::Test {
protected:
  SettingsSheet() {
    // Seeds the engine's device table before any controller exists, since the controller reads it
    // when it is built; desk has 0 and 2 channels, an output-only device.
    recording.devices = {testing::audioDevice("nl.vardmoor.orvane.speaker", "Orvane Speaker"),
                         testing::audioDevice("nl.vardmoor.orvane.microphone", "Orvane Microphone"),
                         testing::audioDevice("desk", "Desk speakers", 0, 2)};
  }

  EngineController& controller() {
    // Built on first use so a test can first set recording results or notesModelURL; the download
    // test relies on this by setting the URL before its first controller() call.
    if (!controller_)
      controller_ = std::make_unique<EngineController>(recording.api(), world.defaults(),
                                                       world.makeNotes(notesModelURL));
    return *controller_;
  }
  SettingsView& sheet() {
    // The parent window is shown first and the sheet is awaited until exposed, so visibility and
    // geometry checks see a laid-out sheet; this call also creates the controller.
    if (!sheet_) {
      window_.resize(620, 560);
      window_.show();
      sheet_ = std::make_unique<SettingsView>(controller(), &window_);
      sheet_->open();
      EXPECT_TRUE(QTest::qWaitForWindowExposed(sheet_.get(), kp::test::kNoDeadlineMs));
    }
    return *sheet_;
  }
  template <typename T = QWidget>
  T* find(const char* name) {
    // Looks up a descendant of the sheet by object name and yields null when none has that name
    // and type.
    return sheet().findChild<T*>(QLatin1String(name));
  }
  QAbstractButton* button(const QString& text) {
    // Returns the first button in findChildren order whose text matches exactly, or null, so a
    // caller clicking the result needs that button to exist.
    for (auto* b : sheet().findChildren<QAbstractButton*>())
      if (b->text() == text) return b;
    return nullptr;
  }
  bool shown(const QString& text) {
    // Uses isVisibleTo against the sheet so a text hidden inside a hidden section counts as not
    // shown; a button with that text is checked when no visible label matches.
    for (auto* label : sheet().findChildren<QLabel*>())
      if (label->text() == text && label->isVisibleTo(&sheet())) return true;
    if (auto* b = button(text)) return b->isVisibleTo(&sheet());
    return false;
  }
  // What the user does: picks the row by keyboard, which is a choice of the user.
  void pick(QComboBox* picker, const QString& text) {
    picker->setFocus();
    // Home lands on the first row, then Down steps row by row; if the text is never found the
    // picker is left on the last row with no failure here.
    QTest::keyClick(picker, Qt::Key_Home);
    while (picker->currentText() != text && picker->currentIndex() < picker->count() - 1)
      QTest::keyClick(picker, Qt::Key_Down);
  }
  // The whole form, not only the part the sheet's height shows.
  void saveForm(const QString& name) {
    QTest::qWait(50); // let the layouts settle after the last change
    // The scroll area's inner widget is the full form, taller than what the sheet's viewport
    // shows.
    QWidget* form = sheet().findChild<QScrollArea*>()->widget();
    test::saveShot(sheet(), name);
    test::saveShot(*form, name + QStringLiteral("-form"));
  }

  // Supplies the defaults store and the notes the controller is built with.
  test::NotesWorld world;
  testing::RecordingEngine recording;
  // Stays empty unless a test sets it before the controller is first built; it is passed to
  // makeNotes then.
  QUrl notesModelURL;
  // Declared before sheet_, so the sheet is destroyed before the controller it was built on.
  std::unique_ptr<EngineController> controller_;
  // Declared before sheet_ so the sheet, a child of this window, is deleted by its unique_ptr
  // before the window would delete its children.
  QWidget window_;
  std::unique_ptr<SettingsView> sheet_;
};

TEST_F(SettingsSheet, ARefreshKeepsASettingThatMatchesNoDeviceAndShowsNoRow) {
  // Written before the controller exists, so the controller starts with a speaker uid that matches
  // no device.
  world.defaults().setValue(QStringLiteral("speakerPipeUID"), QStringLiteral("gone-device"));
  auto* speaker = find<QComboBox>("speakerPicker");
  EXPECT_EQ(speaker->currentIndex(), -1);
  // The call log taken before the refresh is captured here.
  const QStringList callsBefore = recording.calls;
  button(QStringLiteral("Refresh device list"))->click();
  EXPECT_EQ(controller().settings().speakerPipeUID(), QStringLiteral("gone-device"));
  EXPECT_EQ(world.defaults().value(QStringLiteral("speakerPipeUID")).toString(),
            QStringLiteral("gone-device"));
  EXPECT_EQ(speaker->currentIndex(), -1);
  // With no row selected the picker shows the raw stored uid as placeholder text.
  EXPECT_EQ(speaker->placeholderText(), QStringLiteral("gone-device")) << "not an empty picker";
  // Only the stored speaker key may exist; refilling the pickers must write neither the mic nor
  // the room key.
  EXPECT_FALSE(world.defaults().contains(QStringLiteral("micPipeUID")))
      << "a refilled picker stores nothing";
  EXPECT_FALSE(world.defaults().contains(QStringLiteral("roomOutputUID")));
}

TEST_F(SettingsSheet, StoresOnlyTheUsersChoicesAndNoneAsTheEmptyText) {
  auto* speaker = find<QComboBox>("speakerPicker");
  auto* room = find<QComboBox>("roomSpeakerPicker");
  // The speaker picker shows a matching device without the test touching it, and nothing here is
  // stored by that.
  EXPECT_EQ(speaker->currentText(), QStringLiteral("Orvane Speaker"));
  pick(room, QStringLiteral("Desk speakers"));
  EXPECT_EQ(controller().settings().roomOutputUID(), QStringLiteral("desk"));
  // The room speaker becomes the speaker pipe: it leaves the room rows, its setting stays.
  controller().settings().setMicPipeUID(QStringLiteral("desk"));
  // Changing the other pipe's setting refills the room rows without desk, leaving the picker on no
  // row while the room setting keeps "desk".
  EXPECT_EQ(room->findData(QStringLiteral("desk")), -1);
  EXPECT_EQ(room->currentIndex(), -1);
  EXPECT_EQ(controller().settings().roomOutputUID(), QStringLiteral("desk"));
  pick(room, QStringLiteral("None"));
  // The "None" row stores an empty string, and the defaults hold that empty value rather than
  // lacking the key.
  EXPECT_EQ(controller().settings().roomOutputUID(), QString());
  EXPECT_EQ(world.defaults().value(QStringLiteral("roomOutputUID")), QVariant(QString()));
}

TEST_F(SettingsSheet, PassesAnyWholeNumberToThePortUnchangedAndIgnoresTheRest) {
  auto* port = find<QLineEdit>("port");
  // The port field has a fixed width.
  EXPECT_EQ(port->width(), 90);
  const struct {
    const char* typed;
    qint64 stored;
  } cases[] = {{"9000", 9000},
               {"70000", 70000},
               {"-1", -1},
               {"65536", 65536},
               {"99999999999999999999", 65536},
               {"port", 65536},
               {"", 65536}};
  for (const auto& c : cases) {
    port->setFocus();
    // Selecting all first makes the paste replace the field, so each case starts from empty text.
    port->selectAll();
    QApplication::clipboard()->setText(QString::fromLatin1(c.typed));
    QTest::keyClick(port, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(controller().settings().configuredPort(), c.stored) << c.typed;
  }
  // After the empty paste, leaving the field rewrites it with the stored 65536.
  QTest::keyClick(port, Qt::Key_Tab);
  EXPECT_EQ(port->text(), "65536") << "leaving shows the setting";
}

// A port is an identifier: shown ungrouped in every locale, and taken as typed in each.
TEST_F(SettingsSheet, ShowsThePortUngroupedInEveryLocale) {
  auto* port = find<QLineEdit>("port");
  const QLocale before;
  for (const QLocale& locale :
       {QLocale(QLocale::English, QLocale::UnitedStates),
        QLocale(QLocale::German, QLocale::Germany), QLocale(QLocale::French, QLocale::France),
        QLocale(QLocale::Hindi, QLocale::India), QLocale(QLocale::Arabic, QLocale::Egypt)}) {
    SCOPED_TRACE(locale.name().toStdString());
    // Changes the process-wide default locale, which is restored after the loop so later tests see
    // the original.
    QLocale::setDefault(locale);
    // A port set from code must appear as plain digits with no group separator in each locale.
    controller().settings().setConfiguredPort(7443);
    EXPECT_EQ(port->text(), "7443");
    const auto type = [&](const QString& text) {
      port->setFocus();
      port->selectAll();
      QApplication::clipboard()->setText(text);
      QTest::keyClick(port, Qt::Key_V, Qt::ControlModifier);
    };
    type(QStringLiteral("12345"));
    EXPECT_EQ(controller().settings().configuredPort(), 12345);
    // The locale's own spelling of 9000 (for German, 9.000) must still be read as 9000.
    type(locale.toString(qint64{9000}));
    EXPECT_EQ(controller().settings().configuredPort(), 9000) << "as the locale writes it";
    QTest::keyClick(port, Qt::Key_Tab);
    EXPECT_EQ(port->text(), "9000");
    // Resets the port so each locale's screenshot shows the same value.
    controller().settings().setConfiguredPort(7443);
    saveForm(QStringLiteral("settings-port-%1").arg(locale.name()));
  }
  QLocale::setDefault(before);
}

TEST_F(SettingsSheet, SwapsPairingAndApprovalCaptionsWithTheirSettings) {
  const QString other = QStringLiteral("Guests must type this into their phone's settings. Leave "
                                       "it at the default and a new install connects without "
                                       "typing anything.");
  // With the default pairing code the guest caption and the reset button are hidden.
  EXPECT_FALSE(shown(other));
  EXPECT_FALSE(shown(QStringLiteral("Use the default code")));
  auto* code = find<QLineEdit>("pairingCode");
  code->setFocus();
  code->selectAll();
  // Deleting the whole code stores an empty key, which shows the guest caption and the reset
  // button.
  QTest::keyClick(code, Qt::Key_Backspace);
  EXPECT_EQ(controller().settings().pairingKey(), QString()) << "the empty code is accepted";
  EXPECT_TRUE(shown(other));
  // The reset button restores both the stored key and the field text to the default, then hides
  // itself.
  button(QStringLiteral("Use the default code"))->click();
  EXPECT_EQ(controller().settings().pairingKey(), EngineSettings::defaultPairingKey());
  EXPECT_EQ(code->text(), EngineSettings::defaultPairingKey());
  EXPECT_FALSE(shown(QStringLiteral("Use the default code")));

  find<QAbstractButton>("autoApprove")->click();
  EXPECT_TRUE(controller().settings().autoApprove());
  // Turning on auto-approve must show exactly one warning label, drawn in the coral text colour.
  int warnings = 0;
  for (auto* label : sheet().findChildren<QLabel*>()) {
    if (label->text().startsWith(QStringLiteral("Any phone that reaches this computer"))) {
      ++warnings;
      EXPECT_EQ(label->palette().color(QPalette::WindowText), Palette::coralText());
    }
  }
  EXPECT_EQ(warnings, 1);
  saveForm(QStringLiteral("settings-auto-accept"));
}

TEST_F(SettingsSheet, ForgetAllHidesItselfAndTheCountFollowsTheList) {
  // Three distinct 32-byte keys give a remembered count of 3 in the caption.
  controller().phones().remember(QByteArray(32, '\x01'));
  controller().phones().remember(QByteArray(32, '\x02'));
  controller().phones().remember(QByteArray(32, '\x03'));
  EXPECT_TRUE(
      shown(QStringLiteral("Approved phones reconnect without asking again. 3 remembered.")));
  // Turning remembering off swaps the caption, but the forget button stays available.
  find<QAbstractButton>("rememberDevices")->click();
  EXPECT_FALSE(controller().settings().rememberDevices());
  EXPECT_TRUE(shown(QStringLiteral(
      "Every phone is asked about on each connection, including ones approved before.")));
  EXPECT_TRUE(shown(QStringLiteral("Forget all remembered phones")));
  find<QAbstractButton>("rememberDevices")->click();
  // Forgetting empties the list, hides the button and brings the count in the caption to 0.
  button(QStringLiteral("Forget all remembered phones"))->click();
  EXPECT_TRUE(controller().phones().remembered().isEmpty());
  EXPECT_FALSE(shown(QStringLiteral("Forget all remembered phones")));
  EXPECT_TRUE(
      shown(QStringLiteral("Approved phones reconnect without asking again. 0 remembered.")));
}

TEST_F(SettingsSheet, ShowsTheLastErrorOnlyWhileThereIsOneAndWrapsIt) {
  EXPECT_FALSE(find("lastErrorSection")->isVisibleTo(&sheet()));
  // Makes the engine's start fail with a reason code, so the controller records a last error.
  recording.startResult = -1;
  recording.startError = "speaker and mic pipes are the same device";
  recording.startReason = KP_START_SAME_DEVICE;
  controller().start();
  ASSERT_TRUE(controller().lastError().has_value());
  EXPECT_TRUE(find("lastErrorSection")->isVisibleTo(&sheet()));
  auto* text = find<QLabel>("lastError");
  // The sentence the main window shows, never the engine's own text.
  EXPECT_EQ(text->text(), "The meeting app speaker and microphone are the same device. Choose "
                          "two different devices in Settings.");
  EXPECT_EQ(controller().startFailure(), text->text());
  EXPECT_TRUE(text->wordWrap());
  saveForm(QStringLiteral("settings-last-error"));
}

TEST_F(SettingsSheet, DoneAndReturnCloseTheSheetAndTheNoticesOpenOverIt) {
  // Counts the sheet's finished signals to tell which dialog Return closed.
  QSignalSpy closed(&sheet(), &QDialog::finished);
  button(QStringLiteral("Third-party licenses"))->click();
  ASSERT_NE(sheet().licenses(), nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet().licenses(), kp::test::kNoDeadlineMs));
  QTest::keyClick(sheet().licenses(), Qt::Key_Return);
  // The notices dialog goes away after the key event returns, so its disappearance is polled
  // rather than checked at once.
  EXPECT_TRUE(
      QTest::qWaitFor([&] { return sheet().licenses() == nullptr; }, kp::test::kNoDeadlineMs));
  EXPECT_EQ(closed.count(), 0) << "Return closed the notices only";
  // Return on the sheet itself closes it and emits finished exactly once.
  QTest::keyClick(&sheet(), Qt::Key_Return);
  EXPECT_EQ(closed.count(), 1);
}

TEST_F(SettingsSheet, ShowsTheNotesFolderWithTildeAndResetOnlyForAChosenFolder) {
  auto* folder = find<QWidget>("notesFolder");
  ASSERT_NE(folder, nullptr);
  // With no chosen folder the default path is shown with the home part written as a tilde, and
  // Reset is hidden.
  EXPECT_EQ(folder->property("text").toString(), QStringLiteral("~/XDG_DOCUMENTS_DIR/Orvane"));
  EXPECT_FALSE(shown(QStringLiteral("Reset")));

  button(QStringLiteral("Change…"))->click();
  QFileDialog* chooser = sheet().notesSection()->folderChooser();
  ASSERT_NE(chooser, nullptr);
  EXPECT_EQ(chooser->labelText(QFileDialog::Accept), QStringLiteral("Use this folder"));
  EXPECT_TRUE(chooser->testOption(QFileDialog::ShowDirsOnly));
  // Rejecting the chooser keeps the path empty and writes no notesFolder key.
  chooser->reject();
  EXPECT_EQ(controller().notes()->notesFolderPath(), QString()) << "cancelling changes nothing";
  EXPECT_FALSE(world.defaults().contains(QStringLiteral("notesFolder")));

  button(QStringLiteral("Change…"))->click();
  chooser = sheet().notesSection()->folderChooser();
  ASSERT_NE(chooser, nullptr);
  chooser->selectFile(QStringLiteral("/srv/meetings"));
  // Emits the chooser's selection signal directly, standing for the user accepting that folder.
  emit chooser->fileSelected(QStringLiteral("/srv/meetings"));
  EXPECT_EQ(controller().notes()->notesFolderPath(), QStringLiteral("/srv/meetings"));
  EXPECT_EQ(folder->property("text").toString(), QStringLiteral("/srv/meetings"));
  EXPECT_TRUE(shown(QStringLiteral("Reset")));
  // Reset clears the chosen path, restores the tilde text and hides itself again.
  button(QStringLiteral("Reset"))->click();
  EXPECT_EQ(controller().notes()->notesFolderPath(), QString());
  EXPECT_EQ(folder->property("text").toString(), QStringLiteral("~/XDG_DOCUMENTS_DIR/Orvane"));
  EXPECT_FALSE(shown(QStringLiteral("Reset")));
}

TEST_F(SettingsSheet, ShowsTheModelRowWheneverWhisperWouldBeUsed) {
  MeetingNotes& notes = *controller().notes();
  auto* language = find<QComboBox>("meetingLanguage");
  EXPECT_EQ(language->currentText(), QStringLiteral("English"));
  const QString absent = QStringLiteral("Whisper model (~470 MB, one time)");
  // English is handled by the system recogniser, so the Whisper model row stays hidden.
  EXPECT_FALSE(shown(absent)) << "English goes to the system recogniser";
  pick(language, QStringLiteral("Nederlands"));
  EXPECT_EQ(notes.language(), QStringLiteral("nl-NL"));
  EXPECT_TRUE(shown(absent));
  EXPECT_TRUE(shown(QStringLiteral("Download")));
  pick(language, QStringLiteral("English"));
  EXPECT_FALSE(shown(absent));
  // Forcing Whisper shows the model row even for English.
  find<QAbstractButton>("forceWhisper")->click();
  EXPECT_TRUE(notes.forceWhisper());
  EXPECT_TRUE(shown(absent));

  // A language set from code with no picker row leaves the picker on no row with the code as
  // placeholder, and the picker does not overwrite it.
  notes.setLanguage(QStringLiteral("sv-SE"));
  EXPECT_EQ(language->currentIndex(), -1) << "a language with no row shows no row";
  EXPECT_EQ(language->placeholderText(), QStringLiteral("sv-SE")) << "not an empty picker";
  EXPECT_EQ(notes.language(), QStringLiteral("sv-SE"));

  // An empty file at the model path is enough for the section to report the model as ready.
  QDir().mkpath(QFileInfo(notes.whisperModelPath()).absolutePath());
  QFile model(notes.whisperModelPath());
  ASSERT_TRUE(model.open(QIODevice::WriteOnly));
  model.close();
  // The section checks for the model each time it is shown, so hiding and showing makes it look
  // again.
  sheet().hide();
  sheet().show(); // the section looks again each time it is shown
  EXPECT_TRUE(shown(QStringLiteral("Whisper ready (multilingual model installed).")));
  EXPECT_FALSE(shown(QStringLiteral("Download")));
  saveForm(QStringLiteral("settings-notes-ready"));
}

TEST_F(SettingsSheet, DownloadStartsOneDownloadAndShowsItsProgress) {
  QTcpServer server;
  // A local server that accepts connections but never answers holds the download at 0%.
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
  int requests = 0;
  QObject::connect(&server, &QTcpServer::newConnection, [&] {
    while (QTcpSocket* socket = server.nextPendingConnection()) {
      ++requests;
      socket->setParent(&server); // holds the download open: nothing is answered
    }
  });
  // Set before controller() is first called, so the notes are built with this URL.
  notesModelURL =
      QUrl(QStringLiteral("http://127.0.0.1:%1/ggml-small.bin").arg(server.serverPort()));
  controller().notes()->setForceWhisper(true);
  QAbstractButton* download = find<QAbstractButton>("downloadModel");
  ASSERT_TRUE(download->isVisibleTo(&sheet()));
  QTest::mouseClick(download, Qt::LeftButton);
  // The second click lands after the first has hidden the button; only one request may reach the
  // server.
  QTest::mouseClick(download, Qt::LeftButton);
  EXPECT_TRUE(shown(QStringLiteral("Downloading Whisper model… 0%")));
  EXPECT_FALSE(download->isVisibleTo(&sheet()));
  EXPECT_TRUE(QTest::qWaitFor([&] { return requests > 0; }, kp::test::kNoDeadlineMs));
  // Waits beyond the first request so a late second one would be counted.
  QTest::qWait(200);
  EXPECT_EQ(requests, 1);
  saveForm(QStringLiteral("settings-notes-downloading"));
  // The host goes away: the download ends before the notes do.
  server.close();
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        // Deleting the accepted sockets each poll drops the held connection, so the download ends
        // and the progress becomes empty.
        qDeleteAll(server.findChildren<QTcpSocket*>());
        return !controller().notes()->modelDownloadProgress();
      },
      kp::test::kNoDeadlineMs));
}

TEST(NotesSectionText, ShowsTheDownloadProgressCutTowardZero) {
  const struct {
    double progress;
    const char* text;
  } cases[] = {
      {0, "Downloading Whisper model… 0%"},       {0.29, "Downloading Whisper model… 29%"},
      {0.4271, "Downloading Whisper model… 42%"}, {0.999, "Downloading Whisper model… 99%"},
      {1, "Downloading Whisper model… 100%"},     {std::nan(""), "Downloading Whisper model… 0%"}};
  // Percent is cut toward zero, 0.4271 to 42 and 0.999 to 99, and NaN shows 0%.
  for (const auto& c : cases)
    EXPECT_EQ(NotesSection::downloadText(c.progress), QString::fromUtf8(c.text)) << c.progress;
}

TEST_F(SettingsSheet, ItsPickersAndFieldsReadAtTheSizeOfTheirLabelsWhateverTheDesktopFont) {
  const QFont before = QApplication::font();
  QFont large = before;
  // A 17-pixel desktop font must not reach the sheet's pickers and fields, which are expected at
  // 13 pixels.
  large.setPixelSize(17);
  QApplication::setFont(large);
  for (const char* name :
       {"speakerPicker", "microphonePicker", "roomSpeakerPicker", "meetingLanguage"})
    EXPECT_EQ(find<QComboBox>(name)->font().pixelSize(), 13) << name;
  for (auto* field : sheet().findChildren<QLineEdit*>())
    if (!qobject_cast<QComboBox*>(field->parent())) {
      EXPECT_EQ(field->font().pixelSize(), 13) << field->objectName().toStdString();
    }
  saveForm(QStringLiteral("settings-large-desktop-font"));
  // Restores the application font so later tests start from the desktop default.
  QApplication::setFont(before);
}

TEST_F(SettingsSheet, FollowsTheDarkLook) {
  const QPalette before = QApplication::palette();
  QApplication::setPalette(test::darkPalette());
  // Forcing Whisper shows the model row so the dark screenshot includes it.
  sheet().notesSection()->findChild<QAbstractButton*>(QStringLiteral("forceWhisper"))->click();
  saveForm(QStringLiteral("settings-dark"));
  EXPECT_TRUE(Palette::isDark());
  // The corner pixel of the grabbed sheet must equal the theme's dark window background.
  EXPECT_EQ(sheet().grab().toImage().pixel(2, 2), Palette::windowBackground().rgb());
  QApplication::setPalette(before);
}

// Every text of the sheet, the whole form with its last error, reads at 4.5:1 in both looks.
TEST_F(SettingsSheet, EveryTextReadsAtAAContrastInBothLooks) {
  const QPalette before = QApplication::palette();
  // A failing start with the listener reason puts the last-error section into the form, so its
  // text is checked for contrast too.
  recording.startResult = -1;
  recording.startError = "listener failed";
  recording.startReason = KP_START_LISTENER_FAILED;
  controller().start();
  ASSERT_TRUE(find("lastErrorSection")->isVisibleTo(&sheet()));
  for (const auto& [look, palette] :
       {std::pair{"light", test::lightPalette()}, std::pair{"dark", test::darkPalette()}}) {
    SCOPED_TRACE(look);
    QApplication::setPalette(palette);
    // Gives the palette change time to reach every widget before the colours are measured.
    QTest::qWait(50);
    QWidget* form = sheet().findChild<QScrollArea*>()->widget();
    // The form covers the scrolled content and the sheet covers widgets outside the scroll area,
    // so both are checked.
    const QStringList low = test::lowContrastTexts(*form) + test::lowContrastTexts(sheet());
    EXPECT_TRUE(low.isEmpty()) << low.join(QStringLiteral("\n")).toStdString();
    test::saveShot(*form, QStringLiteral("settings-contrast-%1").arg(QLatin1String(look)));
  }
  QApplication::setPalette(before);
}

} // namespace
} // namespace orvane
