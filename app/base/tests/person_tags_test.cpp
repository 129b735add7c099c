/*
 * Tests PersonTags on a UserDefaults file in a temporary folder. It covers the key format and the
 * trimming rules, names kept across a reload, and a blank name removing its entry. It also covers
 * a stored map holding a non-string value, which loads as empty, and a stored blank name.
 */
#include "app/base/person_tags.h"
#include "app/base/user_defaults.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace orvane {
namespace {

class PersonTagsTest : public ::testing::Test {
protected:
  // dir_ is declared before defaults_, so the folder exists when defaults_ is built from its path;
  // each test gets its own file.
  QTemporaryDir dir_;
  UserDefaults defaults_{dir_.path() + "/defaults.dat"};
  const QByteArray phone_ = QByteArray(32, '\x11');
};

TEST(PersonTagKey, IsLowerCaseHexInByteOrderWithoutSeparators) {
  EXPECT_EQ(PersonTags::hexBytes(QByteArray("\x00\xab\x10", 3)), (QStringList{"00", "ab", "10"}));
  EXPECT_EQ(PersonTags::tagKey(QByteArray("\x00\xab\x10", 3)), "00ab10");
  EXPECT_EQ(PersonTags::tagKey(QByteArray(32, '\xff')).size(), 64);
  // An empty id gives an empty key.
  EXPECT_EQ(PersonTags::tagKey(QByteArray()), "");
}

TEST(PersonTagTrim, RemovesSpaceSeparatorsAndTabsButKeepsLineBreaks) {
  const struct {
    QString in;
    QString out;
  } rows[] = {
      {"  Ann  ", "Ann"},
      {"\tAnn", "Ann"},
      {QString::fromUtf8("\u00a0Ann\u2003"), "Ann"}, // no-break space, em space
      {"Ann\n", "Ann\n"},
      {"\r\nAnn", "\r\nAnn"},
      {" \t ", ""},
      {"Ann Lee", "Ann Lee"},
  };
  // Tabs and space separators, the no-break space included, go; "\n" and "\r" are not separators
  // and stay.
  for (const auto& r : rows) EXPECT_EQ(PersonTags::trimBlanks(r.in), r.out) << r.in.toStdString();
}

TEST_F(PersonTagsTest, NamesAreTrimmedStoredAndSurviveARestart) {
  PersonTags tags(defaults_);
  QSignalSpy changed(&tags, &PersonTags::tagsChanged);
  tags.setName("  Ann  ", phone_);
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(tags.name(phone_, "iPhone"), "Ann");
  // An id with no entry gives the fallback as it was passed.
  EXPECT_EQ(tags.name(QByteArray(32, '\x22'), "iPhone"), "iPhone");

  // A second instance on the same defaults reads what the first stored, as a restart would.
  PersonTags reloaded(defaults_);
  EXPECT_EQ(reloaded.tags().value(PersonTags::tagKey(phone_)), "Ann");
}

TEST_F(PersonTagsTest, ABlankNameRemovesTheEntryAndTheFallbackReturns) {
  PersonTags tags(defaults_);
  tags.setName("Ann", phone_);
  tags.setName(" \t ", phone_);
  EXPECT_FALSE(tags.tags().contains(PersonTags::tagKey(phone_)));
  EXPECT_EQ(tags.name(phone_, "Pixel"), "Pixel");
  // The removal is written through, so the stored map is left empty rather than holding a blank
  // name.
  EXPECT_TRUE(defaults_.value("personTags").toMap().isEmpty());
}

TEST_F(PersonTagsTest, AStoredMapWithAForeignValueLoadsEmptyAndIsReplacedAtTheFirstName) {
  // One int among the strings makes the constructor drop the whole map, not just that entry.
  defaults_.setValue("personTags", QVariantMap{{"aa", QStringLiteral("Ann")}, {"bb", 5}});
  PersonTags tags(defaults_);
  EXPECT_TRUE(tags.tags().isEmpty());
  EXPECT_EQ(defaults_.value("personTags").toMap().size(), 2); // loading wrote nothing
  // setName writes tags_ as it is, so the two entries that were never loaded are gone from the
  // stored map.
  tags.setName("Bob", phone_);
  const QVariantMap stored = defaults_.value("personTags").toMap();
  EXPECT_EQ(stored.size(), 1);
  EXPECT_EQ(stored.value(PersonTags::tagKey(phone_)).toString(), "Bob");
}

TEST_F(PersonTagsTest, AStoredBlankNameGivesTheFallback) {
  // The blank name is written straight to the defaults; name() trims it on reading and falls back.
  defaults_.setValue("personTags", QVariantMap{{PersonTags::tagKey(phone_), QStringLiteral("  ")}});
  PersonTags tags(defaults_);
  EXPECT_EQ(tags.name(phone_, "iPhone"), "iPhone");
}

} // namespace
} // namespace orvane
