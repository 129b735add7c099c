// The one application window: the header, then a scrolling column with the status area
// (connect hint, notes banner, status card, plug-in update banner), the two flow cards and
// the phones section. It shows one sheet at a time through its SheetPresenter, opens the
// introduction on the first run and follows the notes phase to open and close the notes sheet.
#pragma once

#include "app/controller/local_address_watch.h"
#include "app/ui/sheet_presenter.h"

#include <QMainWindow>

class QHBoxLayout;
class QVBoxLayout;

namespace orvane {

class EngineController;
class DriverInstaller;
class FlowCard;
class LocalAddressWatch;
class PersonTags;
class PhonesSection;
class StatusCard;
class Text;
class WindowHeader;

class MainWindow : public QMainWindow {
  Q_OBJECT
public:
  static constexpr int kMinimumWidth = 620;
  static constexpr int kMinimumHeight = 560;

  // `lanAddress` finds this machine's LAN address for the connect hint; the window owns
  // `driver`, the plug-in installer it shows.
  MainWindow(EngineController& controller, PersonTags& tags, LocalAddressWatch::Lookup lanAddress,
             DriverInstaller* driver, QWidget* parent = nullptr);
  ~MainWindow() override;

  SheetPresenter& sheets() { return *sheets_; }
  WindowHeader* header() const { return header_; }
  StatusCard* statusCard() const { return statusCard_; }
  FlowCard* meetingToPhones() const { return meetingToPhones_; }
  FlowCard* phonesToMeeting() const { return phonesToMeeting_; }
  PhonesSection* phonesSection() const { return phones_; }

  // The notes banner's switch: tells the engine and the notes, only while running.
  void setNotesTaking(bool on);
  // Installs or updates the plug-in, then lists the devices again.
  void installDriver();
  DriverInstaller& driver() { return *driver_; }
  // The name of a device: as listed, or the plug-in's own before it is installed, else the uid.
  QString deviceName(const QString& uid) const;

protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  // The scrolling column under the header: the status cards, the two flows, the phones.
  QWidget* sectionsColumn();
  QVBoxLayout* statusColumn();
  QHBoxLayout* flowCards();
  void installSheets();
  // The notes sheet follows the notes' phase; a notes request brings the window forward.
  void followNotes();
  // The sheets due at the first appearance: the notes in progress, the first-run introduction.
  void openFirstSheets();
  void onNotesPhaseChange();
  void showOnboardingOnFirstRun();
  void showFlows();
  Text* dataNotice();

  EngineController& controller_;
  PersonTags& tags_;
  DriverInstaller* driver_;
  SheetPresenter* sheets_;
  LocalAddressWatch* address_;
  WindowHeader* header_;
  QVBoxLayout* statusArea_;
  StatusCard* statusCard_;
  FlowCard* meetingToPhones_;
  FlowCard* phonesToMeeting_;
  PhonesSection* phones_;
  bool appeared_ = false;
};

} // namespace orvane
