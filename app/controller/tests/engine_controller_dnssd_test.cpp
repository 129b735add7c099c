// The controller on the real engine beside another desktop of the same name, as two rooms with
// one kind of machine have. Runs only inside a private network namespace with its own
// avahi-daemon (the link's runner script sets ORVANE_MDNS_NAMESPACE); elsewhere it is skipped
// (failed under CI), so nothing is ever announced on the machine's own network.
#include "app/base/tests/qt_app.h"
#include "app/base/user_defaults.h"
#include "app/controller/engine_controller.h"
#include "app/notes/meeting_notes.h"
#include "core/client/kp_client.h"
#include "core/client/kp_pairing.h"
#include "core/engine/desktop_name.h"
#include "core/link/dtls_listener.h"
#include "core/link/tests/real_component.h"
#include "platform/audio/testing.h"
#include "testing/test_threads.h"

#include <QTemporaryDir>
#include <QTest>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace orvane {
namespace {

bool inPrivateNamespace() { return std::getenv("ORVANE_MDNS_NAMESPACE") != nullptr; }

void ignoreTransport(std::shared_ptr<kp::DtlsTransport>, void*) {}

// Another desktop has the name first: DNS-SD publishes this one under another, the window says
// that one, and a phone that picks what the window says reaches this desktop, not the other.
TEST(ControllerDnsSd, TheWindowShowsTheNameDnsSdPublishesWhenAnotherDesktopHasIt) {
  if (!inPrivateNamespace()) KP_CANNOT_RUN("needs the private DNS-SD namespace");
  testing::qtApp();
  QTemporaryDir dir;
  for (const char* variable : {"XDG_DATA_HOME", "XDG_DOCUMENTS_DIR", "XDG_CONFIG_HOME"})
    qputenv(variable, (dir.path() + "/" + variable).toUtf8());
  UserDefaults defaults(dir.path() + "/defaults.dat");
  UserDefaults::setStandardForTesting(&defaults);
  hal::testing::AudioServerWithDriver server;

  const std::string name = kp::derived_desktop_name();
  kp::DtlsListener other; // another desktop's listener, with a pairing code of its own
  kp::DtlsCredentials otherKey;
  otherKey.key.assign(32, 0x7e);
  ASSERT_EQ(other.listen(0, otherKey, &ignoreTransport, nullptr, name), "");

  {
    EngineController controller(EngineApi::real(), defaults, std::make_unique<MeetingNotes>());
    controller.settings().setConfiguredPort(0);
    controller.start();
    ASSERT_TRUE(controller.isRunning()) << controller.lastErrorText().toStdString();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return controller.sessionName() != QString::fromStdString(name); },
                        kp::test::kNoDeadlineMs));
    EXPECT_EQ(controller.sessionName(), QString::fromStdString(name + " #2"));
    EXPECT_EQ(other.advertised_name(), name);

    QByteArray key = controller.settings().pairingKey().toUtf8();
    key.append(KP_PAIRING_KEY_MIN_LEN - key.size(), static_cast<char>(KP_PAIRING_KEY_FILLER));
    kp_client* phone = kp_client_create(0, 0, 0);
    char error[256] = {};
    EXPECT_EQ(kp_client_connect(phone, controller.sessionName().toUtf8().constData(),
                                reinterpret_cast<const uint8_t*>(key.constData()),
                                static_cast<size_t>(key.size()), "Eve", error, sizeof error),
              0)
        << error;
    EXPECT_TRUE(QTest::qWaitFor([&] { return controller.phones().peers().size() == 1; },
                                kp::test::kNoDeadlineMs));
    kp_client_destroy(phone);
    controller.stop();
  }
  other.stop();
  UserDefaults::setStandardForTesting(nullptr);
}

} // namespace
} // namespace orvane
