// The settings sheet: the audio devices, pairing, the meeting notes, mixing, the last failed
// start and the open-source notices. Every control is bound to a setting of the one
// EngineController, which stores each change at once; the sheet keeps no copy. Main thread.
#pragma once

#include "app/controller/engine_controller.h"
#include "app/ui/licenses_view.h"

#include <QDialog>
#include <QPointer>

class QComboBox;
class QLineEdit;
class QPushButton;

namespace orvane {

class FormSection;

class NotesSection;
class Switch;
class Text;

class SettingsView : public QDialog {
  Q_OBJECT
public:
  using AudioDevice = EngineController::AudioDevice;

  // Devices offered for each picker, in the order of the device list.
  static QList<AudioDevice> speakerChoices(const QList<AudioDevice>& devices);
  static QList<AudioDevice> microphoneChoices(const QList<AudioDevice>& devices);
  static QList<AudioDevice> roomSpeakerChoices(const QList<AudioDevice>& devices,
                                               const QString& speakerPipeUID,
                                               const QString& micPipeUID);

  explicit SettingsView(EngineController& controller, QWidget* parent = nullptr);

  NotesSection* notesSection() const { return notesSection_; }
  // The notices sheet while it is shown.
  LicensesView* licenses() const { return licenses_; }

  using QDialog::done;

public slots:
  // "Done" and Return close the sheet.
  void done();
  void refreshDeviceList();
  void useDefaultCode();
  void forgetAllPhones();
  void openLicenses();

private:
  FormSection* audioDevicesSection();
  FormSection* pairingSection();
  FormSection* mixingSection();
  FormSection* lastErrorSection();
  FormSection* aboutSection();

  void showDevices();
  void showPairingCode();
  void showPort();
  // The number typed into the port field; ok false for anything else.
  static qint64 portNumber(const QString& text, bool* ok);
  void showApproval();
  void showRemembered();
  void showMixing();
  void showLastError();

  EngineController& controller_;
  QComboBox* speaker_;
  QComboBox* microphone_;
  QComboBox* roomSpeaker_;
  QLineEdit* pairingCode_;
  Text* pairingCaption_;
  QPushButton* useDefault_;
  QLineEdit* port_;
  Switch* autoApprove_;
  Text* approvalCaption_;
  Switch* remember_;
  Text* rememberCaption_;
  QPushButton* forgetAll_;
  Switch* automix_;
  FormSection* lastError_;
  Text* lastErrorText_;
  NotesSection* notesSection_ = nullptr;
  QPointer<LicensesView> licenses_;
};

} // namespace orvane
