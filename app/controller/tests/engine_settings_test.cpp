// The settings the engine starts with: their defaults, the types they read and their storing.
#include "app/base/tests/qt_app.h"
#include "app/base/user_defaults.h"
#include "app/controller/engine_controller.h"
#include "app/controller/tests/controller_test.h"

#include <QFile>
#include <QMetaProperty>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace orvane {
namespace {

using testing::ControllerTest;
using testing::RecordingNotes;
using EngineSettingsTest = ControllerTest;

// Construction must only read. The store file must not exist afterwards, and the engine log must
// hold nothing but create, so no start or allowlist call happens either.
TEST_F(EngineSettingsTest, EmptyDefaultsGiveTheDefaultSettingsAndConstructionWritesNothing) {
  auto c = make();
  EXPECT_EQ(c->settings().speakerPipeUID(), "nl.vardmoor.orvane.speaker");
  EXPECT_EQ(c->settings().micPipeUID(), "nl.vardmoor.orvane.microphone");
  EXPECT_EQ(c->settings().roomOutputUID(), "");
  EXPECT_FALSE(c->settings().autoApprove());
  // The default code is checked by its shape only: 22 characters, made of lowercase words joined
  // by hyphens, at least two of them.
  EXPECT_EQ(c->settings().pairingKey().size(), 22);
  EXPECT_TRUE(
      QRegularExpression("^[a-z]+(-[a-z]+)+$").match(c->settings().pairingKey()).hasMatch());
  EXPECT_EQ(c->settings().configuredPort(), 7443);
  EXPECT_TRUE(c->settings().automix());
  EXPECT_TRUE(c->settings().rememberDevices());
  EXPECT_FALSE(QFile::exists(storePath()));
  EXPECT_EQ(engine_.calls, (QStringList{"create"}));
}

// Each row stores one value under one key in a fresh store and reads the property back. Text
// settings accept a number as its digits, so 9000 reads as "9000", but fall back to their default
// on a bool or a list. Booleans accept the int 1 but not 9000 or the string "true". The port
// accepts only an integer.
TEST_F(EngineSettingsTest, EachSettingReadsOnlyAValueOfItsOwnType) {
  const QVariant absent;
  const QVariant list = QVariantList{1, 2};
  // key is the name in the store and property the Qt property that is read; they differ only for
  // the port, whose key is "port".
  const struct {
    const char* key;
    const char* property;
    QVariant stored;
    QVariant expected;
  } rows[] = {
      {"speakerPipeUID", "speakerPipeUID", absent, "nl.vardmoor.orvane.speaker"},
      {"speakerPipeUID", "speakerPipeUID", "usb-1", "usb-1"},
      {"speakerPipeUID", "speakerPipeUID", true, "nl.vardmoor.orvane.speaker"},
      {"speakerPipeUID", "speakerPipeUID", 9000, "9000"},
      {"speakerPipeUID", "speakerPipeUID", list, "nl.vardmoor.orvane.speaker"},
      {"roomOutputUID", "roomOutputUID", absent, ""},
      {"roomOutputUID", "roomOutputUID", "room-1", "room-1"},
      {"roomOutputUID", "roomOutputUID", true, ""},
      {"roomOutputUID", "roomOutputUID", 7, "7"},
      {"roomOutputUID", "roomOutputUID", list, ""},
      {"micPipeUID", "micPipeUID", absent, "nl.vardmoor.orvane.microphone"},
      {"micPipeUID", "micPipeUID", "usb-2", "usb-2"},
      {"micPipeUID", "micPipeUID", false, "nl.vardmoor.orvane.microphone"},
      {"micPipeUID", "micPipeUID", 12, "12"},
      {"micPipeUID", "micPipeUID", list, "nl.vardmoor.orvane.microphone"},
      {"autoApprove", "autoApprove", absent, false},
      {"autoApprove", "autoApprove", "true", false},
      {"autoApprove", "autoApprove", true, true},
      {"autoApprove", "autoApprove", 1, true},
      {"autoApprove", "autoApprove", 9000, false},
      {"autoApprove", "autoApprove", list, false},
      {"pairingKey", "pairingKey", absent, EngineSettings::defaultPairingKey()},
      {"pairingKey", "pairingKey", "our-own-code", "our-own-code"},
      {"pairingKey", "pairingKey", true, EngineSettings::defaultPairingKey()},
      {"pairingKey", "pairingKey", 1234, "1234"},
      {"pairingKey", "pairingKey", list, EngineSettings::defaultPairingKey()},
      {"port", "configuredPort", absent, 7443},
      {"port", "configuredPort", "9000", 7443},
      {"port", "configuredPort", true, 7443},
      {"port", "configuredPort", 9000, 9000},
      {"port", "configuredPort", list, 7443},
      {"configuredPort", "configuredPort", 9000, 7443},
      {"automix", "automix", absent, true},
      {"automix", "automix", "no", true},
      {"automix", "automix", false, false},
      {"automix", "automix", 0, false},
      {"automix", "automix", list, true},
      {"rememberDevices", "rememberDevices", absent, true},
      {"rememberDevices", "rememberDevices", "off", true},
      {"rememberDevices", "rememberDevices", false, false},
      {"rememberDevices", "rememberDevices", 0, false},
      {"rememberDevices", "rememberDevices", list, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.key) + " = " + r.stored.toString().toStdString());
    // A new directory and store per row, so no row sees another's value; an absent row writes
    // nothing at all.
    QTemporaryDir dir;
    UserDefaults defaults(dir.path() + "/d.dat");
    if (r.stored.isValid()) defaults.setValue(r.key, r.stored);
    // Built directly rather than with make(), so that it reads this row's store.
    EngineController c(engine_.api(), defaults,
                       std::make_unique<RecordingNotes>(engine_.calls, false));
    // The property is read by its name through the meta-object, so one loop covers every setting.
    const QVariant got = c.settings().property(r.property);
    // Int rows are compared as 64-bit integers so the property's own integer width does not
    // matter; every other row that is not a bool, the default code included, is compared as text.
    if (r.expected.typeId() == QMetaType::Int) {
      EXPECT_EQ(got.toLongLong(), r.expected.toLongLong());
    } else if (r.expected.typeId() == QMetaType::Bool) {
      EXPECT_EQ(got.toBool(), r.expected.toBool());
    } else {
      EXPECT_EQ(got.toString(), r.expected.toString());
    }
    // Comparing with the raw stored value also covers the absent rows: the key must still be
    // missing, not created with the default.
    EXPECT_EQ(UserDefaults(dir.path() + "/d.dat").value(r.key), r.stored); // reading wrote nothing
  }
}

// Every assignment writes, even one that repeats the current value, and the port goes under "port"
// with a 64-bit integer type.
TEST_F(EngineSettingsTest, EveryAssignmentStoresItsValueWithItsTypeUnderItsKeyAndNotifies) {
  auto c = make();
  QSignalSpy portChanged(&c->settings(), &EngineSettings::configuredPortChanged);
  c->settings().setConfiguredPort(9000);
  // The same value a second time still notifies, so the spy counts 2.
  c->settings().setConfiguredPort(9000);
  EXPECT_EQ(portChanged.count(), 2);
  c->settings().setAutoApprove(true);
  c->settings().setSpeakerPipeUID("usb-1");
  // An empty code is still written as a present key, not removed.
  c->settings().setPairingKey("");
  c->settings().setAutomix(false);

  // A separate UserDefaults on the same path reads the store back.
  UserDefaults reread(storePath());
  EXPECT_EQ(reread.value("port").typeId(), QMetaType::LongLong);
  EXPECT_EQ(reread.value("port").toLongLong(), 9000);
  // Only the key "port" is used; the property name never reaches the store.
  EXPECT_FALSE(reread.contains("configuredPort"));
  EXPECT_EQ(reread.value("autoApprove").typeId(), QMetaType::Bool);
  EXPECT_EQ(reread.value("speakerPipeUID").toString(), "usb-1");
  EXPECT_TRUE(reread.contains("pairingKey"));
  EXPECT_EQ(reread.value("pairingKey").toString(), "");
  EXPECT_EQ(reread.value("automix").toBool(), false);
}

// The start reads the pipes, the code and the port: a new value of one of them is announced
// before its own signal, so that a running engine can be restarted; the same value is not.
TEST_F(EngineSettingsTest, OnlyANewValueOfASettingTheStartReadsAsksForARestart) {
  // readByStart marks the five settings that go into the engine's start; the other three must
  // never ask for a restart.
  const struct {
    const char* property;
    QVariant value;
    bool readByStart;
  } rows[] = {
      {"speakerPipeUID", "usb-1", true}, {"roomOutputUID", "room-1", true},
      {"micPipeUID", "usb-2", true},     {"pairingKey", "our-own-code", true},
      {"configuredPort", 9000, true},    {"autoApprove", true, false},
      {"automix", false, false},         {"rememberDevices", false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.property);
    auto c = make();
    EngineSettings& settings = c->settings();
    const QMetaObject* meta = settings.metaObject();
    // The spy listens on the property's own notify signal, found through the meta-object by name.
    QSignalSpy changed(&settings, meta->property(meta->indexOfProperty(r.property)).notifySignal());
    QList<qsizetype> restarts; // each restart request, by the changes announced before it
    // Each restart request records how many notifications had already fired, which shows whether
    // the request came before the property's own signal.
    QObject::connect(&settings, &EngineSettings::startSettingChanged,
                     [&] { restarts << changed.count(); });
    // setProperty returns false for an unknown or read-only name, so a misspelt row stops here
    // instead of passing silently.
    ASSERT_TRUE(settings.setProperty(r.property, r.value));
    ASSERT_TRUE(settings.setProperty(r.property, r.value));
    EXPECT_EQ(changed.count(), 2);
    // A setting the start reads gives exactly {0}: one request, emitted before the first
    // notification and not repeated for the second, identical value. The others give an empty
    // list.
    EXPECT_EQ(restarts, r.readByStart ? QList<qsizetype>{0} : QList<qsizetype>{});
  }
}

// A store file that cannot be parsed must show up as a read failure whose text names the file's
// path.
TEST_F(EngineSettingsTest, SettingsThatCouldNotBeReadAreNamedForTheWindow) {
  // The bytes are written over the store path before any controller is built on it.
  QFile damaged(storePath());
  ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
  damaged.write("damaged");
  damaged.close();
  UserDefaults store(storePath());
  EngineController c(engine_.api(), store, std::make_unique<RecordingNotes>(engine_.calls, false));
  EXPECT_TRUE(c.settings().readFailure().contains(storePath()))
      << qPrintable(c.settings().readFailure());
  EXPECT_EQ(make()->settings().readFailure(), "");
}

} // namespace
} // namespace orvane
