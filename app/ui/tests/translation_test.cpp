/*
 * Checks that every text the views put on screen went through the translator. A translator that
 * wraps each lookup in ⟦⟧ stays installed, the views are shown in several states, and any visible
 * text that has no bracket and holds no known data value is collected and reported. The main
 * window is read before and after fake phones join, followed by the settings, introduction and
 * licenses views. The notes test walks the sheet through the speech and language-model answers,
 * then reads the banner and the notes section.
 */
#include "app/system/driver_installer.h"
#include "app/ui/display_text.h"
#include "app/ui/licenses_view.h"
#include "app/ui/main_window.h"
#include "app/ui/notes_banner.h"
#include "app/ui/notes_processing_view.h"
#include "app/ui/notes_section.h"
#include "app/ui/onboarding_view.h"
#include "app/ui/settings_view.h"
#include "app/ui/tests/fake_engine.h"
#include "app/ui/tests/notes_world.h"
#include "app/ui/widgets/badge.h"
#include "app/ui/widgets/elided_label.h"
#include "testing/test_threads.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTranslator>
#include <gtest/gtest.h>

namespace orvane {
namespace {

using test::FakeEngine;

// States passed to FakeEngine::phone for the active and the waiting phone; the third phone is
// given 1.
constexpr uint32_t kAwaiting = 2, kActive = 3;

// Brackets every text it is asked for, so a text that reached the screen without being asked
// for shows as unbracketed.
class BracketingTranslator : public QTranslator {
public:
  // Context, disambiguation and count are ignored, so every source text comes back wrapped, even
  // one that has no catalogue entry.
  QString translate(const char*, const char* source, const char*, int) const override {
    return QStringLiteral("⟦") + QString::fromUtf8(source) + QStringLiteral("⟧");
  }
  bool isEmpty() const override { return false; }
};

// The bracketing translator, installed for as long as it lives.
struct Bracketed {
  // Installing in the constructor and removing in the destructor limits the bracketing to this
  // object's lifetime. The member is fully built before the constructor body runs, so its address
  // is valid here.
  Bracketed() { QCoreApplication::installTranslator(&translator); }
  ~Bracketed() { QCoreApplication::removeTranslator(&translator); }
  BracketingTranslator translator;
};

// The texts `root` and its visible children show, in any of the places a user meets them.
QStringList shownTexts(QWidget& root) {
  // The window title counts as well; empty entries gathered from widgets without text are dropped
  // at the end.
  QStringList texts{root.windowTitle()};
  QList<QWidget*> widgets = root.findChildren<QWidget*>();
  widgets.prepend(&root);
  for (QWidget* w : widgets) {
    // Hidden widgets are skipped, so texts of panels that are not showing are not held against the
    // view.
    if (!w->isVisible()) continue;
    // Tool tips and accessible names are read for every widget, whatever its type.
    texts << w->toolTip() << w->accessibleName();
    if (auto* label = qobject_cast<QLabel*>(w)) texts << label->text();
    if (auto* button = qobject_cast<QAbstractButton*>(w)) texts << button->text();
    if (auto* field = qobject_cast<QLineEdit*>(w)) texts << field->placeholderText();
    if (auto* elided = qobject_cast<ElidedLabel*>(w)) texts << elided->text();
    if (auto* badge = qobject_cast<Badge*>(w)) texts << badge->text();
    if (auto* picker = qobject_cast<QComboBox*>(w))
      for (int i = 0; i < picker->count(); ++i) texts << picker->itemText(i);
  }
  // Null and empty strings compare equal in Qt, so this drops both.
  texts.removeAll(QString());
  return texts;
}

// The texts neither bracketed nor holding one of `data`, the values the views show as they
// are: names, the port, the battery figure.
QStringList untranslated(QWidget& root, const QStringList& data) {
  QStringList missed;
  // Each text is taken by value, so the space replacement does not alter the list it came from.
  for (QString text : shownTexts(root)) {
    text.replace(QChar(0x00A0), u' '); // a tool tip's spaces come as no-break spaces
    // A text counts as data if any value occurs anywhere in it. For example, with "Pixel 8" in the
    // list, both "Pixel 8" and any longer text containing it pass unbracketed.
    const bool isData = std::any_of(data.begin(), data.end(),
                                    [&](const QString& value) { return text.contains(value); });
    // A text that is only partly bracketed still passes, because one ⟦ anywhere is enough.
    if (!text.contains(QStringLiteral("⟦")) && !isData) missed << text;
  }
  return missed;
}

class Translation : public ::testing::Test {
protected:
  // With hasOnboarded set, the main window opens without the introduction sheet over it.
  void SetUp() override {
    UserDefaults::setStandardForTesting(&store_.defaults());
    store_.defaults().setValue(QStringLiteral("hasOnboarded"), true);
  }
  void TearDown() override { UserDefaults::setStandardForTesting(nullptr); }
  FakeEngine store_;
  // Declared after store_, so it is destroyed first and the translator is removed before the fake
  // engine goes.
  Bracketed bracketed_;
};

TEST_F(Translation, EveryTextTheViewsShowIsAskedOfTheTranslator) {
  QTemporaryDir dir;
  FakeEngine fake;
  DriverInstaller::Settings settings;
  // The driver installer works under a temporary root instead of the real system folders.
  settings.systemRoot = dir.filePath(QStringLiteral("root"));
  MainWindow window(
      fake.controller(), fake.tags(), [] { return std::optional<QString>("192.168.1.20"); },
      new DriverInstaller(settings));
  window.resize(720, 760);
  window.show();
  // Lets pending show and layout events run before the texts are read.
  QCoreApplication::processEvents();
  QStringList data;
  // Device names are shown as they are, so they join the data before the first pass.
  for (const auto& device : fake.controller().devices()) data << device.name;
  QStringList missed = untranslated(window, data);

  // The active phone gets battery, round trip, loss and both flags set, so its row shows every
  // detail field. A battery of 0.8 is expected on screen as "80%", which is why "80%" is added to
  // the data below.
  kp_peer_info ann = FakeEngine::phone(1, "Pixel 8", kActive, 0x11);
  ann.battery = 0.8f;
  ann.rtt_ms = 12.4;
  ann.lost = 3;
  ann.mic_only = 1;
  ann.same_room = 1;
  fake.peers = {ann, FakeEngine::phone(2, "iPhone 15", kAwaiting, 0x22),
                FakeEngine::phone(3, "Galaxy", 1, 0x33)};
  // After this, the window is read a second time with the three phones present.
  fake.startAndPoll();
  QCoreApplication::processEvents();
  data << fake.controller().sessionName() << QStringLiteral("Pixel 8")
       << QStringLiteral("iPhone 15") << QStringLiteral("Galaxy") << QStringLiteral("80%");
  missed << untranslated(window, data);

  // The sheets are shown here as standalone windows and checked against the same data.
  SettingsView settingsSheet(fake.controller());
  settingsSheet.show();
  missed << untranslated(settingsSheet, data);
  OnboardingView introduction;
  introduction.show();
  missed << untranslated(introduction, data);
  LicensesView licenses;
  licenses.show();
  missed << untranslated(licenses, data);
  // On failure, each missed text is printed on its own line.
  EXPECT_TRUE(missed.isEmpty()) << missed.join(QStringLiteral("\n")).toStdString();
}

// The notes banner in its three rows, the notes settings, and the notes sheet as it writes.
TEST(TranslationOfNotes, EveryTextTheNotesViewsShowIsAskedOfTheTranslator) {
  // The world supplies fake speech and language-model services that the test answers by hand.
  test::NotesWorld world;
  Bracketed bracketed;
  // The clock's figures and the folder's path are shown as they are.
  const QStringList data{formatElapsed(0), formatElapsed(1), QStringLiteral("~/")};
  QStringList missed;
  {
    // This scope destroys the sheet and its window before the banner is built.
    auto notes = world.makeNotes();
    QWidget window;
    window.show();
    NotesProcessingView sheet(*notes, &window);
    world.endMeetingWithNotes(*notes);
    // Waiting until speech has a request pending ensures the sheet is read in its first working
    // state. It is read again after each answer, giving three states in all.
    ASSERT_TRUE(QTest::qWaitFor([&] { return world.speech->waiting(); }, kp::test::kNoDeadlineMs));
    sheet.open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet, kp::test::kNoDeadlineMs));
    missed << untranslated(sheet, data);
    // Answering speech moves the work on to the language model.
    world.speech->answer(QStringLiteral("Hello all."));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return world.languageModel->waiting(); }, kp::test::kNoDeadlineMs));
    missed << untranslated(sheet, data);
    world.languageModel->answer(QStringLiteral("## Decisions\n- none"));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return notes->phase().kind == MeetingNotes::Phase::Kind::done; },
                        kp::test::kNoDeadlineMs));
    missed << untranslated(sheet, data);
  }

  // A fresh notes object for the banner, which starts with no session.
  auto notes = world.makeNotes();
  // The clock comes from the world, so advance(1) moves the elapsed time by one second and shows
  // formatElapsed(1), which is already in the data.
  NotesBanner banner(
      *notes, [](bool) {}, [&] { return world.now(); });
  // The banner is read in three rows: session begun, capturing, and paused after one second.
  notes->beginSession();
  banner.show();
  missed << untranslated(banner, data);
  notes->setCapturing(true);
  missed << untranslated(banner, data);
  world.advance(1);
  notes->setCapturing(false);
  missed << untranslated(banner, data);

  // The notes settings are read last, using the same notes object.
  NotesSection section(*notes);
  section.show();
  missed << untranslated(section, data);
  EXPECT_TRUE(missed.isEmpty()) << missed.join(QStringLiteral("\n")).toStdString();
}

} // namespace
} // namespace orvane
