/*
 * Table-driven checks of statusDiagnosis. Each case starts from healthy(), applies one small
 * change, and compares the resulting severity, title and action, and every diagnosis must carry a
 * non-empty detail. Cases that change two facts show which rule wins: missing devices beat a plain
 * stop, a stop beats a duplicated pipe, and a missing phone beats flow problems. A second test
 * pins the exact detail text that names the session.
 */
#include "app/ui/status_diagnosis.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

using S = StatusDiagnosis::Severity;
using A = StatusDiagnosis::Action;

const QString kSpeaker = QStringLiteral("nl.vardmoor.orvane.speaker");
const QString kMic = QStringLiteral("nl.vardmoor.orvane.microphone");

// The baseline that the "all well" row expects to read as ok: both pipe UIDs are among the listed
// devices, the engine runs, a phone is active and audio flows both ways. Each row changes its own
// fresh copy.
StatusFacts healthy() {
  StatusFacts f;
  f.deviceUIDs = {kSpeaker, kMic, QStringLiteral("built-in")};
  f.speakerPipeUID = kSpeaker;
  f.micPipeUID = kMic;
  f.isRunning = true;
  f.anyPhoneActive = true;
  f.speakerPipeReceiving = true;
  f.micPipeProducing = true;
  f.sessionName = QStringLiteral("Blue Harbour");
  return f;
}

// One row of the table: a trace label, the change applied to healthy(), and the severity, title
// and action expected from it.
struct Case {
  const char* what;
  std::function<void(StatusFacts&)> change;
  S severity;
  const char* title;
  A action;
};

TEST(StatusDiagnosis, TakesTheFirstMatchingRuleAndOnlyTheFirstOffersTheInstaller) {
  const Case cases[] = {
      {"empty device list, whatever else holds", [](StatusFacts& f) { f.deviceUIDs.clear(); },
       S::error, "The Orvane audio devices aren't installed yet", A::installAudioDevices},
      {"microphone pipe not listed, even while stopped",
       [](StatusFacts& f) {
         // Dropping the microphone UID while also stopping still expects the installer title, so
         // the missing-device rule is checked before the stopped rule.
         f.deviceUIDs.removeAll(kMic);
         f.isRunning = false;
       },
       S::error, "The Orvane audio devices aren't installed yet", A::installAudioDevices},
      {"uid compared exactly", [](StatusFacts& f) { f.speakerPipeUID = kSpeaker.toUpper(); },
       S::error, "The Orvane audio devices aren't installed yet", A::installAudioDevices},
      {"stopped", [](StatusFacts& f) { f.isRunning = false; }, S::warning, "Not running", A::none},
      {"stopped after a failed start",
       [](StatusFacts& f) {
         // A non-empty startFailure turns the "Not running" warning into an error.
         f.isRunning = false;
         f.startFailure = QStringLiteral("no port");
       },
       S::error, "Orvane couldn't start", A::none},
      {"a failed start for want of the devices says so and offers the installer",
       [](StatusFacts& f) {
         // With a start failure and no devices, the start-failure title wins over the
         // missing-device title, but the installer action is still offered.
         f.isRunning = false;
         f.startFailure = QStringLiteral("speaker pipe not found: x");
         f.deviceUIDs.clear();
       },
       S::error, "Orvane couldn't start", A::installAudioDevices},
      {"stopped with the same device twice",
       [](StatusFacts& f) {
         // Both pipes on one UID matters only while running; once stopped, the plain "Not running"
         // warning is expected.
         f.isRunning = false;
         f.micPipeUID = kSpeaker;
       },
       S::warning, "Not running", A::none},
      {"running with the same device twice", [](StatusFacts& f) { f.micPipeUID = kSpeaker; },
       S::error, "Both pipes are the same device", A::none},
      {"no active phone", [](StatusFacts& f) { f.anyPhoneActive = false; }, S::warning,
       "No phones connected", A::none},
      {"one phone waiting, none in",
       [](StatusFacts& f) {
         // The title counts the waiting phones: 1 expects the singular "phone wants", and 2
         // expects "phones want".
         f.anyPhoneActive = false;
         f.waitingPhones = 1;
       },
       S::warning, "1 phone wants to join", A::none},
      {"two phones waiting, none in, counted as phones",
       [](StatusFacts& f) {
         f.anyPhoneActive = false;
         f.waitingPhones = 2;
       },
       S::warning, "2 phones want to join", A::none},
      {"a phone in: the waiting ones are for its rows", [](StatusFacts& f) { f.waitingPhones = 2; },
       S::ok, "Audio is flowing both ways", A::none},
      {"meeting app not sending", [](StatusFacts& f) { f.speakerPipeReceiving = false; }, S::error,
       "Your meeting app isn't sending audio here", A::none},
      {"both flags false gives nothing produced, not the sending error",
       [](StatusFacts& f) {
         // With both flags false, the warning about nothing being produced is expected rather than
         // the sending error.
         f.speakerPipeReceiving = false;
         f.micPipeProducing = false;
       },
       S::warning, "Nothing reaching your meeting app yet", A::none},
      {"nothing produced", [](StatusFacts& f) { f.micPipeProducing = false; }, S::warning,
       "Nothing reaching your meeting app yet", A::none},
      {"all well", [](StatusFacts&) {}, S::ok, "Audio is flowing both ways", A::none},
  };
  // SCOPED_TRACE tags any failure with the row's label, since all rows run inside one test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StatusFacts facts = healthy();
    c.change(facts);
    const StatusDiagnosis d = statusDiagnosis(facts);
    EXPECT_EQ(d.severity, c.severity);
    EXPECT_EQ(d.title, QString::fromUtf8(c.title));
    EXPECT_EQ(d.action, c.action);
    EXPECT_FALSE(d.detail.isEmpty());
  }
}

// The session name set by healthy() must appear in double quotes inside the detail.
TEST(StatusDiagnosis, NamesTheDesktopBetweenDoubleQuotesWhenNoPhoneIsActive) {
  StatusFacts facts = healthy();
  facts.anyPhoneActive = false;
  EXPECT_EQ(statusDiagnosis(facts).detail,
            QStringLiteral("Open Orvane on a phone and choose \"Blue Harbour\"."));
}

} // namespace
} // namespace orvane
