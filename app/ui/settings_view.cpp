/*
 * Builds the settings sheet as a scroll column of form sections and keeps each control in step
 * with EngineSettings, the device list, the remembered phones and the last error. Each show method
 * reads the current values and refills its controls. The constructor connects each show method to
 * the signals that change its source, then calls all of them once. Settings are written from the
 * controls' activated, textEdited and clicked signals, while the show methods block signals or
 * leave matching text alone. The notes section is added only when the controller has notes.
 */
#include "app/ui/settings_view.h"

#include "app/ui/licenses_view.h"
#include "app/ui/notes_section.h"
#include "app/ui/theme.h"
#include "app/ui/widgets/button.h"
#include "app/ui/widgets/card.h"
#include "app/ui/widgets/form_section.h"
#include "app/ui/widgets/scroll_column.h"
#include "app/ui/widgets/sheet_header.h"
#include "app/ui/widgets/switch.h"
#include "app/ui/widgets/text.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QLocale>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace orvane {

namespace {

// Shows `choices` (name and value) in a picker with the row of `current` selected, or none
// when no row matches; the empty picker then shows the kept value greyed, as the flow cards
// show an unknown device. Signals stay blocked: refilling is not a choice of the user.
void fillPicker(QComboBox* picker, const QList<std::pair<QString, QString>>& choices,
                const QString& current) {
  const QSignalBlocker quiet(picker);
  picker->clear();
  for (const auto& [name, value] : choices) picker->addItem(name, value);
  picker->setPlaceholderText(current);
  // findData gives -1 when no row carries current; that clears the selection, so the placeholder
  // shows the kept value.
  picker->setCurrentIndex(picker->findData(current));
}

// Turns devices into (name, uid) rows; the uid is the value a choice writes to the setting.
QList<std::pair<QString, QString>> rows(const QList<EngineController::AudioDevice>& devices) {
  QList<std::pair<QString, QString>> list;
  for (const auto& device : devices) list.append({device.name, device.uid});
  return list;
}

} // namespace

// Only devices with an input channel are offered for the meeting-app speaker, in their listed
// order.
QList<SettingsView::AudioDevice> SettingsView::speakerChoices(const QList<AudioDevice>& devices) {
  QList<AudioDevice> out;
  for (const auto& d : devices)
    if (d.inChannels > 0) out.append(d);
  return out;
}

// Only devices with an output channel are offered for the meeting-app microphone.
QList<SettingsView::AudioDevice>
SettingsView::microphoneChoices(const QList<AudioDevice>& devices) {
  QList<AudioDevice> out;
  for (const auto& d : devices)
    if (d.outChannels > 0) out.append(d);
  return out;
}

// Output devices, leaving out whichever devices are chosen as the two pipes, so neither pipe can
// also be picked as the room speaker.
QList<SettingsView::AudioDevice> SettingsView::roomSpeakerChoices(const QList<AudioDevice>& devices,
                                                                  const QString& speakerPipeUID,
                                                                  const QString& micPipeUID) {
  QList<AudioDevice> out;
  for (const auto& d : devices)
    if (d.outChannels > 0 && d.uid != speakerPipeUID && d.uid != micPipeUID) out.append(d);
  return out;
}

SettingsView::SettingsView(EngineController& controller, QWidget* parent)
    : QDialog(parent), controller_(controller) {
  setWindowTitle(tr("Settings"));
  // Window-modal: the sheet blocks input to its parent window only.
  setWindowModality(Qt::WindowModal);
  setFixedSize(Metrics::settingsWidth, Metrics::settingsHeight);

  auto* column = sheetColumn(this);

  auto* header = new SheetHeader(tr("Settings"));
  // The header's done signal goes to the no-argument done, which accepts the dialog.
  connect(header, &SheetHeader::done, this, qOverload<>(&SettingsView::done));
  column->addWidget(header);

  auto* form = new QWidget;
  // The pickers and fields read at the size of their row labels, whatever the desktop's font.
  form->setFont(textStyleFont(TextStyle::body));
  auto* sections = new QVBoxLayout(form);
  sections->setContentsMargins(Metrics::windowMargin, Metrics::formTop, Metrics::windowMargin,
                               Metrics::windowMargin);
  sections->setSpacing(Metrics::formSectionSpacing);
  sections->addWidget(audioDevicesSection());
  sections->addWidget(pairingSection());
  if (MeetingNotes* notes = controller_.notes()) {
    notesSection_ = new NotesSection(*notes);
    sections->addWidget(notesSection_);
  }
  sections->addWidget(mixingSection());
  sections->addWidget(lastErrorSection());
  sections->addWidget(aboutSection());
  sections->addStretch(1);
  // The form is wrapped in a ScrollColumn that takes all the height left under the header.
  column->addWidget(new ScrollColumn(form), 1);

  const EngineSettings* settings = &controller_.settings();
  connect(&controller_, &EngineController::devicesChanged, this, &SettingsView::showDevices);
  // The room picker depends on both pipe choices, so a change to any of these three settings
  // refills all three pickers.
  for (auto changed : {&EngineSettings::speakerPipeUIDChanged, &EngineSettings::micPipeUIDChanged,
                       &EngineSettings::roomOutputUIDChanged})
    connect(settings, changed, this, &SettingsView::showDevices);
  connect(settings, &EngineSettings::pairingKeyChanged, this, &SettingsView::showPairingCode);
  connect(settings, &EngineSettings::configuredPortChanged, this, &SettingsView::showPort);
  connect(settings, &EngineSettings::autoApproveChanged, this, &SettingsView::showApproval);
  connect(settings, &EngineSettings::rememberDevicesChanged, this, &SettingsView::showRemembered);
  // The remembered-phone count comes from the phone list, so changes there also refresh the
  // caption.
  connect(&controller_.phones(), &PhoneList::rememberedChanged, this,
          &SettingsView::showRemembered);
  connect(settings, &EngineSettings::automixChanged, this, &SettingsView::showMixing);
  connect(&controller_, &EngineController::lastErrorChanged, this, &SettingsView::showLastError);
  // Each show method runs once here, so the controls start with the current values before any
  // signal arrives.
  showDevices();
  showPairingCode();
  showPort();
  showApproval();
  showRemembered();
  showMixing();
  showLastError();
}

FormSection* SettingsView::audioDevicesSection() {
  auto* section = new FormSection(tr("Audio devices"));
  auto picker = [](const char* name) {
    auto* combo = new QComboBox;
    combo->setObjectName(QLatin1String(name));
    combo->setMinimumWidth(Metrics::pickerWidth);
    combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    return combo;
  };
  speaker_ = picker("speakerPicker");
  microphone_ = picker("microphonePicker");
  roomSpeaker_ = picker("roomSpeakerPicker");
  // activated: only a choice of the user writes the setting.
  connect(speaker_, &QComboBox::activated, this, [this](int i) {
    // The row's data is the device uid, which becomes the new setting.
    controller_.settings().setSpeakerPipeUID(speaker_->itemData(i).toString());
  });
  connect(microphone_, &QComboBox::activated, this, [this](int i) {
    controller_.settings().setMicPipeUID(microphone_->itemData(i).toString());
  });
  connect(roomSpeaker_, &QComboBox::activated, this, [this](int i) {
    controller_.settings().setRoomOutputUID(roomSpeaker_->itemData(i).toString());
  });
  section->addLabelledRow(tr("Meeting app speaker"), speaker_);
  section->addLabelledRow(tr("Meeting app microphone"), microphone_);
  section->addCaption(tr("These must be two different virtual devices. One device is a "
                         "single loopback pipe and cannot carry audio in both directions."));
  section->addLabelledRow(tr("Room speaker"), roomSpeaker_);
  section->addCaption(
      tr("For a room where everyone listens on one shared speaker — a conference "
         "screen, or this computer's own speakers while testing. The meeting audio "
         "is played here as well as sent to the phones. Leave it on None when each "
         "person listens on their own phone. Takes effect next time you start, like "
         "the other device choices."));
  auto* refresh = new Button(tr("Refresh device list"), Button::Style::standard);
  // Like the form, the button is set in the body style.
  refresh->setFont(textStyleFont(TextStyle::body));
  // The click only asks the controller to refresh; the pickers refill on devicesChanged.
  connect(refresh, &QPushButton::clicked, this, &SettingsView::refreshDeviceList);
  section->addRow(refresh);
  return section;
}

FormSection* SettingsView::pairingSection() {
  auto* section = new FormSection(tr("Pairing"));
  pairingCode_ = new QLineEdit;
  pairingCode_->setObjectName(QStringLiteral("pairingCode"));
  pairingCode_->setMinimumWidth(Metrics::pickerWidth);
  // Each keystroke writes the code. When showPairingCode runs on the change, it leaves the field
  // alone because its text already matches.
  connect(pairingCode_, &QLineEdit::textEdited, this,
          [this](const QString& text) { controller_.settings().setPairingKey(text); });
  section->addLabelledRow(tr("Pairing code"), pairingCode_);
  pairingCaption_ = section->addCaption(QString());
  useDefault_ = new Button(tr("Use the default code"), Button::Style::standard);
  useDefault_->setFont(textStyleFont(TextStyle::body));
  connect(useDefault_, &QPushButton::clicked, this, &SettingsView::useDefaultCode);
  section->addRow(useDefault_);

  port_ = new QLineEdit;
  port_->setObjectName(QStringLiteral("port"));
  port_->setFixedWidth(Metrics::portWidth);
  // Any whole number reaches the setting unchanged, also one that is no port: the start
  // refuses it, rather than the field wrapping it to another port.
  connect(port_, &QLineEdit::textEdited, this, [this](const QString& text) {
    // Example: "8080" or " 8080 " writes 8080, while "80a" parses as nothing and writes nothing.
    bool ok = false;
    const qint64 value = portNumber(text, &ok);
    if (ok) controller_.settings().setConfiguredPort(value);
  });
  // When editing ends, the field is rewritten from the setting, so unparsed text is replaced by
  // the stored port.
  connect(port_, &QLineEdit::editingFinished, this, &SettingsView::showPort);
  section->addLabelledRow(tr("Port"), port_);

  autoApprove_ = new Switch(QString(), Type::body.size);
  autoApprove_->setObjectName(QStringLiteral("autoApprove"));
  connect(autoApprove_, &Switch::clicked, this,
          [this](bool on) { controller_.settings().setAutoApprove(on); });
  section->addLabelledRow(tr("Accept phones automatically"), autoApprove_);
  approvalCaption_ = section->addCaption(QString());

  remember_ = new Switch(QString(), Type::body.size);
  remember_->setObjectName(QStringLiteral("rememberDevices"));
  connect(remember_, &Switch::clicked, this,
          [this](bool on) { controller_.settings().setRememberDevices(on); });
  section->addLabelledRow(tr("Remember approved phones"), remember_);
  rememberCaption_ = section->addCaption(QString());
  forgetAll_ = new Button(tr("Forget all remembered phones"), Button::Style::standard);
  forgetAll_->setObjectName(QStringLiteral("forgetAll"));
  forgetAll_->setFont(textStyleFont(TextStyle::body));
  // ButtonText in the palette turns the label red; the rest of the button's palette stays as it
  // was.
  QPalette destructive = forgetAll_->palette();
  destructive.setColor(QPalette::ButtonText, Palette::redText());
  forgetAll_->setPalette(destructive);
  connect(forgetAll_, &QPushButton::clicked, this, &SettingsView::forgetAllPhones);
  section->addRow(forgetAll_);
  return section;
}

FormSection* SettingsView::mixingSection() {
  auto* section = new FormSection(tr("Mixing"));
  automix_ = new Switch(QString(), Type::body.size);
  automix_->setObjectName(QStringLiteral("automix"));
  connect(automix_, &Switch::clicked, this,
          [this](bool on) { controller_.settings().setAutomix(on); });
  section->addLabelledRow(tr("Balance microphones automatically"), automix_);
  section->addCaption(tr("For several people in one room. Gives most of the gain to whoever "
                         "is speaking, which stops the microphones summing into a hollow, "
                         "echoey sound and keeps the noise floor down as phones join. "
                         "Takes effect next time you start."));
  return section;
}

FormSection* SettingsView::lastErrorSection() {
  lastError_ = new FormSection(tr("Last error"));
  lastError_->setObjectName(QStringLiteral("lastErrorSection"));
  lastErrorText_ = new Text(QString(), textStyleFont(TextStyle::callout), themed(Palette::redText));
  lastErrorText_->setObjectName(QStringLiteral("lastError"));
  lastErrorText_->setWordWrap(true);
  lastError_->addRow(lastErrorText_);
  return lastError_;
}

FormSection* SettingsView::aboutSection() {
  auto* section = new FormSection(tr("About"));
  auto* licenses = new Button(tr("Third-party licenses"), Button::Style::standard);
  licenses->setFont(textStyleFont(TextStyle::body));
  connect(licenses, &QPushButton::clicked, this, &SettingsView::openLicenses);
  section->addLabelledRow(tr("Open source"), licenses);
  return section;
}

void SettingsView::showDevices() {
  const QList<AudioDevice>& devices = controller_.devices();
  // Each picker is refilled with the stored uid as current, so a device that has gone away stays
  // visible as the greyed placeholder.
  fillPicker(speaker_, rows(speakerChoices(devices)), controller_.settings().speakerPipeUID());
  fillPicker(microphone_, rows(microphoneChoices(devices)), controller_.settings().micPipeUID());
  // The room list starts with a None row whose value is an empty uid, so an empty stored room
  // output selects None.
  QList<std::pair<QString, QString>> room{{tr("None"), QString()}};
  room.append(rows(roomSpeakerChoices(devices, controller_.settings().speakerPipeUID(),
                                      controller_.settings().micPipeUID())));
  fillPicker(roomSpeaker_, room, controller_.settings().roomOutputUID());
}

void SettingsView::showPairingCode() {
  // Rewriting the field while the user types would move the cursor; the text is the same.
  if (pairingCode_->text() != controller_.settings().pairingKey())
    pairingCode_->setText(controller_.settings().pairingKey());
  // The caption and the reset button both follow whether the code equals the default; the button
  // shows only when the code differs.
  const bool isDefault = controller_.settings().pairingKey() == EngineSettings::defaultPairingKey();
  pairingCaption_->setText(
      isDefault ? tr("This is the code a freshly installed phone already has, so guests "
                     "do not have to type anything. Change it and everyone must enter "
                     "the new one.")
                : tr("Guests must type this into their phone's settings. Leave it at the "
                     "default and a new install connects without typing anything."));
  useDefault_->setVisible(!isDefault);
}

void SettingsView::showPort() {
  bool ok = false;
  const qint64 shown = portNumber(port_->text(), &ok);
  // While the user is in the field and it already reads the stored port, the text is left as
  // typed; otherwise it is replaced. Example: with focus, " 8080" for a stored 8080 stays, and
  // after focus leaves it becomes "8080".
  if (port_->hasFocus() && ok && shown == controller_.settings().configuredPort()) return;
  // A port is an identifier, written as the phones and the status card write it: never grouped.
  port_->setText(QString::number(controller_.settings().configuredPort()));
}

qint64 SettingsView::portNumber(const QString& text, bool* ok) {
  // The text is parsed in the C locale first. Only text that fails there, such as "8,080" in an
  // English locale, is tried with the user's locale.
  const QString digits = text.trimmed();
  const qint64 value = digits.toLongLong(ok);
  // Also as the user's locale writes numbers, grouped or not.
  return *ok ? value : QLocale().toLongLong(digits, ok);
}

void SettingsView::showApproval() {
  const bool on = controller_.settings().autoApprove();
  autoApprove_->setCheckedQuietly(on);
  approvalCaption_->setText(
      on ? tr("Any phone that reaches this computer joins immediately. With the default "
              "pairing code that means anyone on this network who has the app is "
              "already in the meeting — leave this off unless you are watching the room.")
         : tr("Each new phone appears here and you accept it once. Guests still type "
              "nothing."));
  // With auto-approve on, the caption turns to the warning colour.
  approvalCaption_->setColour(on ? themed(Palette::coralText) : themed(Palette::secondaryInk));
}

void SettingsView::showRemembered() {
  remember_->setCheckedQuietly(controller_.settings().rememberDevices());
  // The count drives both the caption figure and the forget button, which hides when nothing is
  // remembered.
  const qsizetype count = controller_.phones().remembered().size();
  rememberCaption_->setText(
      controller_.settings().rememberDevices()
          ? tr("Approved phones reconnect without asking again. %1 remembered.").arg(count)
          : tr("Every phone is asked about on each connection, including ones "
               "approved before."));
  forgetAll_->setVisible(count > 0);
}

void SettingsView::showMixing() { automix_->setCheckedQuietly(controller_.settings().automix()); }

void SettingsView::showLastError() {
  // The text is set even while the section is hidden, so it is ready when the section appears.
  lastErrorText_->setText(controller_.lastErrorText());
  // The section shows only when an error is present and its text is non-empty.
  lastError_->setVisible(controller_.lastError().has_value() &&
                         !controller_.lastErrorText().isEmpty());
}

void SettingsView::done() { accept(); }

void SettingsView::refreshDeviceList() { controller_.refreshDevices(); }

void SettingsView::useDefaultCode() {
  // Only the setting is written here; the field, caption and button are redrawn by showPairingCode
  // on pairingKeyChanged.
  controller_.settings().setPairingKey(EngineSettings::defaultPairingKey());
}

void SettingsView::forgetAllPhones() { controller_.forgetAll(); }

void SettingsView::openLicenses() {
  // While licenses_ is set, a further click opens no second sheet.
  if (licenses_) return;
  licenses_ = new LicensesView(this);
  // The sheet deletes itself when closed; open shows it window-modal over the settings.
  licenses_->setAttribute(Qt::WA_DeleteOnClose);
  licenses_->open();
}

} // namespace orvane
