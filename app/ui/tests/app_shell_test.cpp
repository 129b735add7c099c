/*
 * Checks the desktop app after startup for a user who has already onboarded: a single menu whose
 * first two items are About and a disabled update check, a window at least its minimum width, and
 * one visible top-level window.
 */
#include "app/model/user_defaults.h"
#include "app/ui/main_window.h"
#include "app/ui/orvane_desktop_app.h"
#include "app/ui/tests/fake_engine.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QTest>
#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(OrvaneDesktopApp, PutsADisabledCheckForUpdatesDirectlyAfterAboutAndOneWindowOnly) {
  test::FakeEngine store;  // a settings store of its own
  // Points the shared defaults at the fake's store so the app reads hasOnboarded from it; reset at
  // the end, after the app's scope closes.
  UserDefaults::setStandardForTesting(&store.defaults());
  store.defaults().setValue(QStringLiteral("hasOnboarded"), true);
  {
    OrvaneDesktopApp app;
    app.show();
    QCoreApplication::processEvents();  // the updater's first report
    const QList<QAction*> menus = app.window().menuBar()->actions();
    ASSERT_EQ(menus.size(), 1);
    const QList<QAction*> items = menus.first()->menu()->actions();
    ASSERT_GE(items.size(), 2);
    EXPECT_EQ(items[0]->text(), QStringLiteral("About Orvane"));
    EXPECT_EQ(items[1], app.checkForUpdatesAction());
    EXPECT_EQ(items[1]->text(), QStringLiteral("Check for Updates…"));
    EXPECT_FALSE(items[1]->isEnabled());
    EXPECT_GE(app.window().minimumSizeHint().width(), MainWindow::kMinimumWidth);
    int windows = 0;
    for (QWidget* w : QApplication::topLevelWidgets()) windows += w->isVisible() ? 1 : 0;
    EXPECT_EQ(windows, 1);
  }
  UserDefaults::setStandardForTesting(nullptr);
}

}  // namespace
}  // namespace orvane
