/*
 * Tests UserDefaults mostly by writing through one instance, letting it go out of scope, then
 * reading a fresh instance on the same path inside a temporary folder. That way the checks
 * exercise the saved file rather than memory. They cover type preservation, absent versus stored
 * keys, that reading never creates or rewrites a file, and the typed readers' fallbacks. They also
 * check that the folder helpers follow absolute XDG variables and ignore relative ones.
 */
#include "app/model/user_defaults.h"

#include "app/model/app_folders.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <limits>

#include <gtest/gtest.h>

namespace orvane {
namespace {

class UserDefaultsTest : public ::testing::Test {
 protected:
  // The "sub" folder does not exist beforehand, so the first save must create it.
  QString path() const { return dir_.path() + "/sub/defaults.dat"; }
  QTemporaryDir dir_;
};

TEST_F(UserDefaultsTest, ValuesKeepTheirTypesAcrossARestart) {
  {
    UserDefaults d(path());
    d.setValue("b", true);
    d.setValue("i", 9000);
    d.setValue("f", 0.25);
    d.setValue("s", QStringLiteral("naïve"));
    d.setValue("bytes", QByteArray("\x00\xff", 2));
    d.setValue("list", QVariantList{QByteArray(32, 'a'), QByteArray(16, 'b')});
    d.setValue("map", QVariantMap{{"k", QStringLiteral("v")}});
  }
  UserDefaults d(path());
  EXPECT_EQ(d.value("b").typeId(), QMetaType::Bool);
  EXPECT_EQ(d.value("b").toBool(), true);
  // A plain int comes back as LongLong because setValue widens every whole number to 64 bits.
  EXPECT_EQ(d.value("i").typeId(), QMetaType::LongLong);
  EXPECT_EQ(d.value("i").toLongLong(), 9000);
  EXPECT_EQ(d.value("f").typeId(), QMetaType::Double);
  EXPECT_EQ(d.value("s").toString(), QStringLiteral("naïve"));
  EXPECT_EQ(d.value("bytes").typeId(), QMetaType::QByteArray);
  EXPECT_EQ(d.value("bytes").toByteArray(), QByteArray("\x00\xff", 2));
  const QVariantList list = d.value("list").toList();
  ASSERT_EQ(list.size(), 2);
  EXPECT_EQ(list[0].typeId(), QMetaType::QByteArray);
  EXPECT_EQ(list[1].toByteArray(), QByteArray(16, 'b'));
  EXPECT_EQ(d.value("map").toMap().value("k").toString(), "v");
}

TEST_F(UserDefaultsTest, AnAbsentKeyDiffersFromAStoredOneAndRemovalLasts) {
  {
    UserDefaults d(path());
    // An empty string is a stored value, so contains must report it even though its text is empty.
    d.setValue("empty", QString(""));
    d.setValue("gone", false);
    d.remove("gone");
  }
  UserDefaults d(path());
  EXPECT_TRUE(d.contains("empty"));
  EXPECT_TRUE(d.value("empty").isValid());
  EXPECT_FALSE(d.contains("gone"));
  EXPECT_FALSE(d.value("gone").isValid());
  EXPECT_FALSE(d.contains("never"));
}

TEST_F(UserDefaultsTest, ReadingNeverWritesAndADamagedFileReadsAsEmpty) {
  UserDefaults fresh(path());
  EXPECT_EQ(fresh.text("k", "x"), "x");
  // Reading a fallback must not trigger a save, so no file appears.
  EXPECT_FALSE(QFile::exists(path()));

  QDir().mkpath(dir_.path() + "/sub");
  QFile f(path());
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("not a store");
  f.close();
  UserDefaults damaged(path());
  EXPECT_FALSE(damaged.contains("k"));
  QFile again(path());
  ASSERT_TRUE(again.open(QIODevice::ReadOnly));
  // The unreadable file is left as it was, because only setValue and remove write.
  EXPECT_EQ(again.readAll(), "not a store");
}

TEST_F(UserDefaultsTest, TypedReadsGiveTheFallbackForAnotherType) {
  UserDefaults d(path());
  d.setValue("text", QStringLiteral("abc"));
  d.setValue("true", true);
  d.setValue("int", 9000);
  d.setValue("one", 1);
  d.setValue("whole", 12.0);
  d.setValue("half", 12.5);
  d.setValue("list", QVariantList{1, 2});
  // The maximum quint64 is kept as an unsigned type. text prints all its digits, but integer falls
  // back because the value exceeds the qint64 maximum.
  d.setValue("huge", std::numeric_limits<quint64>::max());
  struct Row {
    const char* key;
    QString text;
    bool boolean;
    qint64 integer;
  };
  // Fallbacks: "F", false (true for "absent" below it is checked separately), -1.
  const Row rows[] = {
      {"absent", "F", false, -1}, {"text", "abc", false, -1}, {"true", "F", true, -1},
      {"int", "9000", false, 9000}, {"one", "1", true, 1},   {"whole", "12", false, 12},
      {"half", "12.5", false, -1}, {"list", "F", false, -1},
      {"huge", "18446744073709551615", false, -1},
  };
  // For example, "whole" (12.0) reads as text "12" and integer 12. Its boolean is still false,
  // because only 0 and 1 count as booleans; "one" gives true.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.key);
    EXPECT_EQ(d.text(r.key, "F"), r.text);
    EXPECT_EQ(d.boolean(r.key, false), r.boolean);
    EXPECT_EQ(d.integer(r.key, -1), r.integer);
  }
  EXPECT_TRUE(d.boolean("absent", true));
  // A string is not read as a boolean, so the true fallback comes back unchanged.
  EXPECT_TRUE(d.boolean("text", true));
}

TEST(AppFolders, FollowTheirEnvironmentVariablesWhenTheyHoldAbsolutePaths) {
  const struct {
    const char* variable;
    QString (*folder)();
  } rows[] = {{"XDG_DATA_HOME", dataFolder}, {"XDG_DOCUMENTS_DIR", documentsFolder},
              {"XDG_CONFIG_HOME", configFolder}};
  for (const auto& r : rows) {
    const bool wasSet = qEnvironmentVariableIsSet(r.variable);
    const QByteArray saved = qgetenv(r.variable);
    qputenv(r.variable, "/tmp/orvane-test/");
    // The trailing slash in the variable is dropped in the returned folder.
    EXPECT_EQ(r.folder(), "/tmp/orvane-test") << r.variable;
    if (r.folder == configFolder) EXPECT_EQ(appConfigFolder(), "/tmp/orvane-test/Orvane");
    qputenv(r.variable, "relative/path");
    // A relative value is ignored and the folder still resolves to an absolute path.
    EXPECT_TRUE(QDir::isAbsolutePath(r.folder())) << r.variable;
    // Restores the variable as it was, so later tests see the same environment.
    if (wasSet) {
      qputenv(r.variable, saved);
    } else {
      qunsetenv(r.variable);
    }
  }
}

}  // namespace
}  // namespace orvane
