// The two devices of our audio plug-in, as the engine lists them, and the outside loopback
// device earlier setups used as the two pipes.
#pragma once

#include <QString>

namespace orvane {

inline const QString kOwnSpeakerUID = QStringLiteral("nl.vardmoor.orvane.speaker");
inline const QString kOwnMicUID = QStringLiteral("nl.vardmoor.orvane.microphone");
// The names the plug-in gives them, shown before they are installed: names, not translated.
inline const QString kOwnSpeakerName = QStringLiteral("Orvane Speaker");
inline const QString kOwnMicName = QStringLiteral("Orvane Microphone");
inline const QString kLegacySpeakerUID = QStringLiteral("LegacyLoop16ch_UID");
inline const QString kLegacyMicUID = QStringLiteral("LegacyLoop2ch_UID");

} // namespace orvane
