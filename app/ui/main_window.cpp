/*
 * Assembles the main window's widgets and keeps them in step with the engine controller. The
 * header buttons present sheets through SheetPresenter, which gets one factory per sheet kind.
 * Engine and settings signals redraw both flow cards. The first showEvent checks the driver status
 * and, once the native window is exposed, opens the sheets that are due: the notes sheet if a
 * notes phase calls for it, then the introduction on the first run. The controller's notes object
 * may be null, and every notes path checks for it.
 */
#include "app/ui/main_window.h"

#include "app/base/user_defaults.h"
#include "app/controller/engine_controller.h"
#include "app/notes/meeting_notes.h"
#include "app/system/driver_installer.h"
#include "app/ui/connect_hint.h"
#include "app/ui/driver_install_block.h"
#include "app/ui/driver_update_banner.h"
#include "app/ui/flow_card.h"
#include "app/ui/notes_banner.h"
#include "app/ui/notes_processing_view.h"
#include "app/ui/onboarding_view.h"
#include "app/ui/phones_section.h"
#include "app/ui/settings_view.h"
#include "app/ui/status_card.h"
#include "app/ui/widgets/button.h"
#include "app/ui/widgets/card.h"
#include "app/ui/widgets/focus_guard.h"
#include "app/ui/widgets/key_press_gate.h"
#include "app/ui/widgets/palette_follower.h"
#include "app/ui/widgets/scroll_column.h"
#include "app/ui/widgets/text.h"
#include "app/ui/window_header.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWindow>

namespace orvane {

namespace {
const QString kHasOnboarded = QStringLiteral("hasOnboarded");
}

MainWindow::MainWindow(EngineController& controller, PersonTags& tags,
                       LocalAddressWatch::Lookup lanAddress, DriverInstaller* driver,
                       QWidget* parent)
    : QMainWindow(parent), controller_(controller), tags_(tags), driver_(driver) {
  // The window becomes the installer's parent and so its owner; the pointer is dereferenced from
  // here on, so it must not be null.
  driver_->setParent(this);
  setWindowTitle(tr("Orvane"));
  setObjectName(QStringLiteral("main"));
  sheets_ = new SheetPresenter(this);
  address_ = new LocalAddressWatch(std::move(lanAddress), this);

  auto* content = new Card(0, themed(Palette::windowBackground));
  content->setMinimumSize(kMinimumWidth, kMinimumHeight);
  auto* stack = new QVBoxLayout(content);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(0);
  header_ = new WindowHeader(controller_);
  // A header request passes its button along to present, whereas the sheets opened at first
  // appearance pass no button.
  connect(header_, &WindowHeader::helpRequested, this,
          [this] { sheets_->present(ActiveSheet::onboarding, header_->helpButton()); });
  connect(header_, &WindowHeader::settingsRequested, this,
          [this] { sheets_->present(ActiveSheet::settings, header_->settingsButton()); });
  stack->addWidget(header_);
  auto* divider = new Card(0, themed(Palette::secondaryInk, 0.2));
  divider->setFixedHeight(Metrics::divider);
  stack->addWidget(divider);
  // Stretch 1 gives the scrolling sections all the height left under the fixed header and divider.
  stack->addWidget(new ScrollColumn(sectionsColumn()), 1);
  setCentralWidget(content);
  // The window opens with the focus on its background, out of the Tab chain: left to itself,
  // Qt would tab to the help button and show its ring before anyone pressed a key. A click on
  // the background also ends editing a field.
  content->setFocusPolicy(Qt::ClickFocus);
  content->setFocus();
  // A control that goes away hands its focus to the background, never on to a phone's field.
  new FocusGuard(this, content);
  KeyPressGate::install();
  // Called after the whole column is built, so every control it orders already exists.
  orderTabsAsLaidOut(content);

  // Any of these five engine signals, or either pipe uid changing in the settings, redraws both
  // cards; showFlows reads everything afresh, so it never needs to know which signal fired.
  for (auto changed :
       {&EngineController::devicesChanged, &EngineController::speakerPipeReceivingChanged,
        &EngineController::micPipeProducingChanged, &EngineController::farPeakChanged,
        &EngineController::micPeakChanged})
    connect(&controller_, changed, this, &MainWindow::showFlows);
  for (auto changed : {&EngineSettings::speakerPipeUIDChanged, &EngineSettings::micPipeUIDChanged})
    connect(&controller_.settings(), changed, this, &MainWindow::showFlows);
  showFlows();
  installSheets();
  followNotes();
  // The accent of the controls inside the window.
  new PaletteFollower(this, [](QPalette& p) {
    p.setColor(QPalette::Highlight, Palette::purple());
    p.setColor(QPalette::HighlightedText, Palette::onAccent());
    p.setColor(QPalette::Window, Palette::windowBackground());
  });
}

MainWindow::~MainWindow() = default;

QWidget* MainWindow::sectionsColumn() {
  auto* sections = new QWidget;
  auto* column = new QVBoxLayout(sections);
  column->setContentsMargins(Metrics::around(Metrics::windowMargin));
  column->setSpacing(Metrics::sectionSpacing);
  column->addLayout(statusColumn());
  column->addLayout(flowCards());
  phones_ = new PhonesSection(controller_, tags_);
  column->addWidget(phones_);
  column->addStretch(1);
  return sections;
}

QVBoxLayout* MainWindow::statusColumn() {
  statusArea_ = new QVBoxLayout;
  statusArea_->setSpacing(Metrics::cardSpacing);
  statusArea_->addWidget(new ConnectHint(controller_, *address_));
  statusArea_->addWidget(dataNotice());
  // The banner is added only when notes exist; its switch calls setNotesTaking, which ignores
  // presses while the engine is stopped.
  if (MeetingNotes* notes = controller_.notes())
    statusArea_->addWidget(new NotesBanner(*notes, [this](bool on) { setNotesTaking(on); }));
  // The install block and the update banner both lead to installDriver, so either button starts
  // the same install.
  auto* installBlock = new DriverInstallBlock(*driver_);
  connect(installBlock, &DriverInstallBlock::installRequested, this, &MainWindow::installDriver);
  statusCard_ = new StatusCard(controller_, installBlock);
  statusArea_->addWidget(statusCard_);
  auto* updateBanner = new DriverUpdateBanner(*driver_);
  connect(updateBanner, &DriverUpdateBanner::installRequested, this, &MainWindow::installDriver);
  statusArea_->addWidget(updateBanner);
  return statusArea_;
}

QHBoxLayout* MainWindow::flowCards() {
  auto* flows = new QHBoxLayout;
  flows->setSpacing(Metrics::cardSpacing);
  // Texts are given in FlowCard::Texts order: title, then active wording, then inactive wording.
  meetingToPhones_ = new FlowCard({tr("From your meeting app"), tr("receiving meeting audio"),
                                   tr("no audio from the meeting yet")});
  phonesToMeeting_ = new FlowCard(
      {tr("To your meeting app"), tr("sending the room's voices"), tr("nothing to send yet")});
  flows->addWidget(meetingToPhones_, 1);
  flows->addWidget(phonesToMeeting_, 1);
  return flows;
}

void MainWindow::followNotes() {
  // The notes sheet's disappearance, however it was closed, hands the result back.
  connect(sheets_, &SheetPresenter::closed, this, [this](ActiveSheet sheet) {
    // Every close of the notes sheet, by any route, dismisses the result, provided notes exist.
    if (sheet == ActiveSheet::notes && controller_.notes()) controller_.notes()->dismissResult();
  });
  if (MeetingNotes* notes = controller_.notes()) {
    connect(notes, &MeetingNotes::phaseChanged, this, &MainWindow::onNotesPhaseChange);
    connect(notes, &MeetingNotes::bringToFrontRequested, this, [this] {
      raise();
      activateWindow();
    });
  }
}

void MainWindow::installSheets() {
  sheets_->setFactory(ActiveSheet::settings,
                      [this](QWidget* window) { return new SettingsView(controller_, window); });
  sheets_->setFactory(ActiveSheet::onboarding,
                      [this](QWidget* window) { return new OnboardingView(&controller_, window); });
  sheets_->setFactory(ActiveSheet::notes, [this](QWidget* window) -> QDialog* {
    MeetingNotes* notes = controller_.notes();
    return notes ? new NotesProcessingView(*notes, window) : nullptr;
  });
}

// What the user keeps that is not being kept: recordings a full disk refuses, settings that
// could not be read or saved, whichever view changed them. Hidden while there is nothing to say.
Text* MainWindow::dataNotice() {
  auto* notice = new Text(QString(), textStyleFont(TextStyle::callout), themed(Palette::red));
  notice->setObjectName(QStringLiteral("dataNotice"));
  notice->setWordWrap(true);
  // Collects the recording, settings-read and settings-save failures that are not empty, one per
  // line. For example, only a read failure gives a single line; none at all hides the notice.
  auto show = [this, notice] {
    QStringList lines;
    for (const QString& line :
         {controller_.recordingFailure(), controller_.settings().readFailure(),
          controller_.settingsNotSaved()})
      if (!line.isEmpty()) lines << line;
    notice->setText(lines.join(u'\n'));
    notice->setVisible(!lines.isEmpty());
  };
  // Using the notice as context ends these connections when the notice is destroyed.
  connect(&controller_, &EngineController::recordingFailureChanged, notice, show);
  connect(&controller_, &EngineController::settingsNotSavedChanged, notice, show);
  show();
  return notice;
}

void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // Only the first show goes further; showing the window again after hiding it opens nothing.
  if (appeared_) return;
  appeared_ = true;
  driver_->checkStatus();
  // Sheets wait until the window is on screen: until then a window manager has not placed it,
  // and a sheet centred on it opens somewhere else, with the window put beside it.
  QWindow* handle = windowHandle();
  // With no native window yet the sheets open at once; an unexposed one is watched until its
  // Expose arrives.
  if (handle && !handle->isExposed()) {
    handle->installEventFilter(this);
    return;
  }
  openFirstSheets();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  QWindow* handle = windowHandle();
  // Only an Expose that leaves the window exposed counts. The filter removes itself before opening
  // the sheets, so they open once.
  if (watched == handle && event->type() == QEvent::Expose && handle->isExposed()) {
    handle->removeEventFilter(this);
    openFirstSheets();
  }
  // Every event still passes on; nothing is swallowed.
  return QMainWindow::eventFilter(watched, event);
}

void MainWindow::openFirstSheets() {
  // The notes phase is handled before the introduction, so a notes sheet that is due is presented
  // first.
  onNotesPhaseChange();
  showOnboardingOnFirstRun();
}

void MainWindow::onNotesPhaseChange() {
  const MeetingNotes* notes = controller_.notes();
  if (!notes) return;
  using Kind = MeetingNotes::Phase::Kind;
  // The four result phases present the notes sheet, and idle dismisses it. Standby and capturing
  // leave whatever is shown. This runs on every phaseChanged as well as at first appearance.
  switch (notes->phase().kind) {
  case Kind::transcribing:
  case Kind::done:
  case Kind::failed:
  case Kind::summarizing:
    sheets_->present(ActiveSheet::notes);
    break;
  case Kind::idle:
    sheets_->dismiss(ActiveSheet::notes);
    break;
  case Kind::standby:
  case Kind::capturing:
    break;
  }
}

void MainWindow::showOnboardingOnFirstRun() {
  UserDefaults& defaults = UserDefaults::standard();
  // The flag is set just after presenting, so any later call skips the introduction.
  if (defaults.boolean(kHasOnboarded, false)) return;
  sheets_->present(ActiveSheet::onboarding);
  defaults.setValue(kHasOnboarded, true);
}

void MainWindow::setNotesTaking(bool on) {
  if (!controller_.isRunning()) return;
  controller_.setNotesCapturing(on);
}

void MainWindow::installDriver() {
  driver_->install([this] { controller_.refreshDevices(); });
}

QString MainWindow::deviceName(const QString& uid) const { return controller_.deviceName(uid); }

void MainWindow::showFlows() {
  // Each card shows the pipe's device name and role, e.g. a speaker pipe named "X" gives "X —
  // Speaker", with the matching peak as its level.
  meetingToPhones_->setFlow(
      tr("%1 — Speaker").arg(deviceName(controller_.settings().speakerPipeUID())),
      controller_.speakerPipeReceiving(), controller_.farPeak());
  phonesToMeeting_->setFlow(
      tr("%1 — Microphone").arg(deviceName(controller_.settings().micPipeUID())),
      controller_.micPipeProducing(), controller_.micPeak());
}

} // namespace orvane
