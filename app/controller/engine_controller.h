// The application's one controller between the views and the engine's C interface. It keeps the
// engine settings in the user defaults, starts and stops the engine, polls it every 0.2 s into
// the published properties below, remembers approved phones and runs the room check.
// Main thread only: every property, every timer and every engine call live there. A setting and
// the device list notify on every assignment; every other property only when its value changes.
#pragma once

#include "app/base/peer.h"
#include "app/base/steady_peer_list.h"
#include "app/controller/engine_api.h"
#include "app/controller/notes_control.h"

#include <QByteArray>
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

  // Live state, filled by start, stop and the poll.
  Q_PROPERTY(bool isRunning READ isRunning NOTIFY isRunningChanged)
  Q_PROPERTY(QString sessionName READ sessionName NOTIFY sessionNameChanged)
  Q_PROPERTY(quint16 port READ port NOTIFY portChanged)
  Q_PROPERTY(QList<orvane::Peer> peers READ peers NOTIFY peersChanged)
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
  // Why the phones' recordings are not being saved right now (a full disk); empty while they are.
  Q_PROPERTY(QString recordingFailure READ recordingFailure NOTIFY recordingFailureChanged)
  // Why the stored settings could not be read at launch, so that defaults stand in for them;
  // empty when they were read. It stays for the run.
  Q_PROPERTY(QString settingsReadFailure READ settingsReadFailure CONSTANT)

  // Settings: each assignment is stored at once; the engine sees them at the next start.
  Q_PROPERTY(QString speakerPipeUID READ speakerPipeUID WRITE setSpeakerPipeUID NOTIFY
                 speakerPipeUIDChanged)
  Q_PROPERTY(
      QString roomOutputUID READ roomOutputUID WRITE setRoomOutputUID NOTIFY roomOutputUIDChanged)
  Q_PROPERTY(QString micPipeUID READ micPipeUID WRITE setMicPipeUID NOTIFY micPipeUIDChanged)
  Q_PROPERTY(bool autoApprove READ autoApprove WRITE setAutoApprove NOTIFY autoApproveChanged)
  Q_PROPERTY(QString pairingKey READ pairingKey WRITE setPairingKey NOTIFY pairingKeyChanged)
  Q_PROPERTY(qint64 configuredPort READ configuredPort WRITE setConfiguredPort NOTIFY
                 configuredPortChanged)
  Q_PROPERTY(bool automix READ automix WRITE setAutomix NOTIFY automixChanged)
  Q_PROPERTY(bool rememberDevices READ rememberDevices WRITE setRememberDevices NOTIFY
                 rememberDevicesChanged)

  // Remembered phones and the room check.
  Q_PROPERTY(QList<QByteArray> remembered READ remembered NOTIFY rememberedChanged)
  Q_PROPERTY(bool roomCheckRunning READ roomCheckRunning NOTIFY roomCheckRunningChanged)
  Q_PROPERTY(QList<orvane::EngineController::RoomCheck> roomCheckResults READ roomCheckResults
                 NOTIFY roomCheckResultsChanged)
  Q_PROPERTY(QString roomCheckError READ roomCheckErrorText NOTIFY roomCheckErrorChanged)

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

  // One phone's result of the last room check.
  struct RoomCheck {
    quint32 peerID = 0;
    QString name;
    double peak = 0;
    bool heard = false;
    bool operator==(const RoomCheck&) const = default;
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

  // The pairing code of a fresh install, a build setting.
  static QString defaultPairingKey();
  // The name of a listed device; the plug-in's own name for one of its two devices not yet
  // installed; else the uid itself.
  QString deviceName(const QString& uid) const;

  bool isRunning() const { return isRunning_; }
  const QString& sessionName() const { return sessionName_; }
  quint16 port() const { return port_; }
  const QList<Peer>& peers() const { return peers_; }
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
  QString settingsReadFailure() const;

  const QString& speakerPipeUID() const { return speakerPipeUID_; }
  const QString& roomOutputUID() const { return roomOutputUID_; }
  const QString& micPipeUID() const { return micPipeUID_; }
  bool autoApprove() const { return autoApprove_; }
  const QString& pairingKey() const { return pairingKey_; }
  qint64 configuredPort() const { return configuredPort_; }
  bool automix() const { return automix_; }
  bool rememberDevices() const { return rememberDevices_; }
  void setSpeakerPipeUID(const QString& uid);
  void setRoomOutputUID(const QString& uid);
  void setMicPipeUID(const QString& uid);
  void setAutoApprove(bool on);
  void setPairingKey(const QString& key);
  void setConfiguredPort(qint64 port);
  void setAutomix(bool on);
  void setRememberDevices(bool on); // also re-sends the approved list to the engine

  const QList<QByteArray>& remembered() const { return remembered_; }
  const QSet<quint32>& roomMembers() const { return roomMembers_; }
  bool roomCheckRunning() const { return roomCheckRunning_; }
  const QList<RoomCheck>& roomCheckResults() const { return roomCheckResults_; }
  const std::optional<QString>& roomCheckError() const { return roomCheckError_; }
  QString roomCheckErrorText() const { return roomCheckError_.value_or(QString()); }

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

  // Remembered phones.
  void loadRemembered();
  void remember(const QByteArray& fingerprint);
  void forget(const QByteArray& fingerprint);
  void forgetAll();
  void pushApprovals();

  // The phone rows' and the notes switch's actions: the engine first, then the model.
  void approvePeer(const Peer& peer);
  void rejectPeer(const Peer& peer);
  void setPeerSameRoom(quint32 peerId, bool on);
  void setPeerGain(quint32 peerId, float gain); // 0...2
  void setPeerMuted(quint32 peerId, bool muted);
  void setNotesCapturing(bool on);

  void startRoomCheck();

signals:
  void isRunningChanged();
  void sessionNameChanged();
  void portChanged();
  void peersChanged();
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
  void speakerPipeUIDChanged();
  void roomOutputUIDChanged();
  void micPipeUIDChanged();
  void autoApproveChanged();
  void pairingKeyChanged();
  void configuredPortChanged();
  void automixChanged();
  void rememberDevicesChanged();
  void rememberedChanged();
  void roomCheckRunningChanged();
  void roomCheckResultsChanged();
  void roomCheckErrorChanged();

private:
  void construct(const std::function<std::unique_ptr<NotesControl>()>& makeNotes);
  template <typename T>
  void publish(T& field, T value, void (EngineController::*changed)());
  template <typename T>
  void publishAlways(T& field, T value, void (EngineController::*changed)());
  template <typename T>
  void storeSetting(const QString& key, T& field, T value, void (EngineController::*changed)());
  void adoptOwnVirtualDevices();
  void stopPolling();
  void failStart(const QString& reason);
  // What a failed start's engine text means, in words that say what to do.
  QString startFailureInWords(const QString& engineText) const;
  void forgetStartFailure();
  void storeRemembered();
  // A settings change the store could not keep on disk shows in `lastError`.
  void reportUnstoredSettings();
  std::optional<QString> unstoredSettings() const;
  void publishRecordingFailure(const kp_status_info& status);
  void pollRoomCheck();

  EngineApi api_;
  UserDefaults& defaults_;

  bool isRunning_ = false;
  QString sessionName_;
  quint16 port_ = 0;
  QList<Peer> peers_;
  SteadyPeerList steadyPeers_; // what makes `peers_` out of each poll
  std::optional<QString> lastError_;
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
  int defaultsObserver_ = 0;

  QString speakerPipeUID_;
  QString roomOutputUID_;
  QString micPipeUID_;
  bool autoApprove_ = false;
  QString pairingKey_;
  qint64 configuredPort_ = 0;
  bool automix_ = true;
  bool rememberDevices_ = true;

  kp_engine* handle_ = nullptr;
  std::unique_ptr<NotesControl> notes_;
  MeetingNotes* meetingNotes_ = nullptr;
  QTimer* pollTimer_ = nullptr;
  QSet<quint32> roomMembers_;
  QList<QByteArray> remembered_;
  bool roomCheckRunning_ = false;
  QList<RoomCheck> roomCheckResults_;
  std::optional<QString> roomCheckError_;
};

} // namespace orvane

Q_DECLARE_METATYPE(orvane::EngineController::AudioDevice)
Q_DECLARE_METATYPE(orvane::EngineController::RoomCheck)
