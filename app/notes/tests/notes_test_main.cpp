// The notes tests need a Qt event loop, and PersonTags binds to the settings store it first
// sees: it gets one of its own for the whole process.
#include "app/base/person_tags.h"
#include "app/base/user_defaults.h"

#include <QCoreApplication>
#include <QLocale>
#include <QTemporaryDir>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication app(argc, argv);
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom));
  QTemporaryDir folder;
  orvane::UserDefaults personTagStore(folder.filePath("person-tags.store"));
  orvane::UserDefaults::setStandardForTesting(&personTagStore);
  orvane::PersonTags::shared();
  orvane::UserDefaults::setStandardForTesting(nullptr);
  return RUN_ALL_TESTS();
}
