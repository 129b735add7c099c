// The application's controller between the views and the engine's C interface: it starts and
// stops the engine, lists the audio devices and polls the engine every 0.2 s into the properties
// below and the phone list. Its model objects: the settings the engine starts with, the phone
// list and the room check.
// Main thread only: every property, every timer and every engine call live there. The device
// list notifies on every refresh; every other property only when its value changes.
#pragma once

#include "app/base/peer.h"
#include "app/controller/engine_api.h"
#include "app/controller/engine_settings.h"
#include "app/controller/notes_control.h"
#include "app/controller/phone_list.h"
#include "app/controller/room_check.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

namespace orvane {

class MeetingNotes;
class UserDefaults;

class EngineController : public QObject {
  Q_OBJECT

  Q_PROPERTY(orvane::EngineSettings* settings READ settingsObject CONSTANT)
  Q_PROPERTY(orvane::PhoneList* phones READ phonesObject CONSTANT)
  Q_PROPERTY(orvane::RoomCheck* roomCheck READ roomCheckObject CONSTANT)

  // Live state, filled by start, stop and the poll.
  Q_PROPERTY(bool isRunning READ isRunning NOTIFY isRunningChanged)
  Q_PROPERTY(QString sessionName READ sessionName NOTIFY sessionNameChanged)
  Q_PROPERTY(quint16 port READ port NOTIFY portChanged)
  Q_PROPERTY(QString lastError READ lastErrorText NOTIFY lastErrorChanged)
  // Why the last Start failed, kept until the next Start or a change of what the start used
  // (a setting it reads, the device list): the main window shows it where the state is read.
  Q_PROPERTY(QString startFailure READ startFailureText NOTIFY startFailureChanged)
  Q_PROPERTY(bool speakerPipeReceiving READ speakerPipeReceiving NOTIFY speakerPipeReceivingChanged)
  Q_PROPERTY(bool micPipeProducing READ micPipeProducing NOTIFY micPipeProducingChanged)
  Q_PROPERTY(float farPeak READ farPeak NOTIFY farPeakChanged)
  Q_PROPERTY(float micPeak READ micPeak NOTIFY micPeakChanged)
  Q_PROPERTY(quint64 underruns READ underruns NOTIFY underrunsChanged)
  Q_PROPERTY(
      QList<orvane::EngineController::AudioDevice> devices READ devices NOTIFY devicesChanged)
  Q_PROPERTY(qint64 activePhones READ activePhones NOTIFY activePhonesChanged)
  Q_PROPERTY(qint64 maxPhones READ maxPhones NOTIFY maxPhonesChanged)
  Q_PROPERTY(quint64 admissionRejects READ admissionRejects NOTIFY admissionRejectsChanged)
  // Why the latest write of the settings store, by any view, did not reach the disk; empty once
  // a write did (it stored the earlier changes too). Unlike `lastError`, no start replaces it.
  Q_PROPERTY(QString settingsNotSaved READ settingsNotSaved NOTIFY settingsNotSavedChanged)
  // Why the phones' recordings are not being saved right now (a full disk); empty while they are.
  Q_PROPERTY(QString recordingFailure READ recordingFailure NOTIFY recordingFailureChanged)

public:
  using Peer = orvane::Peer;

  // One entry of the audio device list; its identity in lists is `uid`.
  struct AudioDevice {
    QString uid;
    QString name;
    qint64 inChannels = 0;
    qint64 outChannels = 0;
    bool operator==(const AudioDevice&) const = default;
  };

  // The application's controller: the real engine, the standard user defaults, real meeting notes.
  // It lists the devices at once, which starts the audio server: the program has shared the
  // installer's system root with it before.
  explicit EngineController(QObject* parent = nullptr);
  // For tests: another engine table and settings store, with real meeting notes (owned from
  // here on) or a control that records the notes calls.
  EngineController(EngineApi api, UserDefaults& defaults, std::unique_ptr<MeetingNotes> notes,
                   QObject* parent = nullptr);
  EngineController(EngineApi api, UserDefaults& defaults, std::unique_ptr<NotesControl> notes,
                   QObject* parent = nullptr);
  ~EngineController() override;

  EngineSettings& settings() const { return *settings_; }
  PhoneList& phones() const { return *phones_; }
  RoomCheck& roomCheck() const { return *roomCheck_; }

  // The name of a listed device; the plug-in's own name for one of its two devices not yet
  // installed; else the uid itself.
  QString deviceName(const QString& uid) const;

  bool isRunning() const { return isRunning_; }
  const QString& sessionName() const { return sessionName_; }
  quint16 port() const { return port_; }
  const std::optional<QString>& lastError() const { return lastError_; }
  QString lastErrorText() const { return lastError_.value_or(QString()); }
  const std::optional<QString>& startFailure() const { return startFailure_; }
  QString startFailureText() const { return startFailure_.value_or(QString()); }
  bool speakerPipeReceiving() const { return speakerPipeReceiving_; }
  bool micPipeProducing() const { return micPipeProducing_; }
  float farPeak() const { return farPeak_; }
  float micPeak() const { return micPeak_; }
  quint64 underruns() const { return underruns_; }
  const QList<AudioDevice>& devices() const { return devices_; }
  qint64 activePhones() const { return activePhones_; }
  qint64 maxPhones() const { return maxPhones_; }
  quint64 admissionRejects() const { return admissionRejects_; }
  const QString& recordingFailure() const { return recordingFailure_; }
  const QString& settingsNotSaved() const { return settingsNotSaved_; }
  const QSet<quint32>& roomMembers() const { return roomMembers_; }

  // The engine handle, for calls the model does not wrap; null only if the engine could not be
  // made.
  kp_engine* handle() const { return handle_; }
  // The meeting notes; null when the controller was built with another notes control.
  MeetingNotes* notes() const { return meetingNotes_; }

  // Engine control.
  void start(); // does nothing while running
  void stop();  // also when not running
  void startPolling();
  void poll(); // one look at the engine: status, port, room members, phones
  void syncRoomMembers();
  void refreshDevices();
  // Sends the remembered phones to the engine, none while remembering is off.
  void pushApprovals();

  // The phone rows', the settings' and the notes switch's actions: the engine first, then the
  // model.
  void approvePeer(const Peer& peer);
  void rejectPeer(const Peer& peer);
  void forgetAll();
  void setPeerSameRoom(quint32 peerId, bool on);
  void setPeerGain(quint32 peerId, float gain); // 0...2
  void setPeerMuted(quint32 peerId, bool muted);
  void setNotesCapturing(bool on);

signals:
  void isRunningChanged();
  void sessionNameChanged();
  void portChanged();
  void lastErrorChanged();
  void startFailureChanged();
  void speakerPipeReceivingChanged();
  void micPipeProducingChanged();
  void farPeakChanged();
  void micPeakChanged();
  void underrunsChanged();
  void devicesChanged();
  void activePhonesChanged();
  void maxPhonesChanged();
  void admissionRejectsChanged();
  void recordingFailureChanged();
  void settingsNotSavedChanged();

private:
  void construct(const std::function<std::unique_ptr<NotesControl>()>& makeNotes);
  EngineSettings* settingsObject() const { return settings_.get(); }
  PhoneList* phonesObject() const { return phones_.get(); }
  RoomCheck* roomCheckObject() const { return roomCheck_.get(); }
  template <typename T>
  void publish(T& field, T value, void (EngineController::*changed)());
  void adoptOwnVirtualDevices();
  void stopPolling();
  void failStart(const QString& inWords);
  // What a failed start's reason (a KP_START_ value) means, in words that say what to do: the
  // one place an engine reason becomes words. The engine's text stands in only where its reason
  // is its own fault.
  QString startFailureInWords(uint32_t reason, const QString& engineText) const;
  void forgetStartFailure();
  // A write the store could not keep on disk shows in `lastError` until one is kept.
  void reportUnstoredSettings();
  void publishLastError(std::optional<QString> error, bool unstored);
  void publishRecordingFailure(const kp_status_info& status);
  void publishSessionName();

  EngineApi api_;
  // Declared before the models and the handle that read them, so destroyed after them.
  std::unique_ptr<EngineSettings> settings_;

  bool isRunning_ = false;
  QString sessionName_;
  quint16 port_ = 0;
  std::optional<QString> lastError_;
  bool lastErrorIsUnstored_ = false; // `lastError_` says a write did not reach the disk
  std::optional<QString> startFailure_;
  bool speakerPipeReceiving_ = false;
  bool micPipeProducing_ = false;
  float farPeak_ = 0;
  float micPeak_ = 0;
  quint64 underruns_ = 0;
  QList<AudioDevice> devices_;
  qint64 activePhones_ = 0;
  qint64 maxPhones_ = 0;
  quint64 admissionRejects_ = 0;
  QString recordingFailure_;
  QString settingsNotSaved_;

  kp_engine* handle_ = nullptr;
  std::unique_ptr<NotesControl> notes_;
  MeetingNotes* meetingNotes_ = nullptr;
  QTimer* pollTimer_ = nullptr;
  QSet<quint32> roomMembers_;
  std::unique_ptr<PhoneList> phones_;
  std::unique_ptr<RoomCheck> roomCheck_;
};

} // namespace orvane

Q_DECLARE_METATYPE(orvane::EngineController::AudioDevice)
