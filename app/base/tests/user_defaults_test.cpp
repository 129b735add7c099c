/*
 * Tests UserDefaults on real files. It covers value types across a reload, absent against stored
 * keys, typed reads with their fallbacks, and refused writes on a full or read-only tmpfs. Files
 * the store cannot read, from deep nesting, false counts, foreign types, cut bytes or a path that
 * is no file, are checked to be kept aside as ".unreadable" copies. It also covers a leftover
 * temporary file from a killed save and the XDG folder helpers. Store files are built byte by byte
 * with QDataStream to reach each reading path.
 */
#include "app/base/app_folders.h"
#include "app/base/tests/qt_print.h"
#include "app/base/tests/small_disk.h"
#include "app/base/user_defaults.h"
#include "app/base/whole_file.h"

#include <QDataStream>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cstddef>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <limits>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvane {
namespace {

class UserDefaultsTest : public ::testing::Test {
protected:
  // The subfolder does not exist at first, so the store has to make it at its first write.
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
  // An int comes back as a 64-bit integer: 9000 set as int reads as LongLong.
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
    // An empty string is still a stored value; contains() and isValid() tell it from a key never
    // set.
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
  // Reading with a fallback creates neither the file nor its folder.
  EXPECT_FALSE(QFile::exists(path()));

  QDir().mkpath(dir_.path() + "/sub");
  QFile f(path());
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("not a store");
  f.close();
  UserDefaults damaged(path());
  // Bytes that are no store read as an empty store, and the file stays unchanged because nothing
  // has been written yet.
  EXPECT_FALSE(damaged.contains("k"));
  QFile again(path());
  ASSERT_TRUE(again.open(QIODevice::ReadOnly));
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
  d.setValue("huge", std::numeric_limits<quint64>::max());
  struct Row {
    const char* key;
    QString text;
    bool boolean;
    qint64 integer;
  };
  // Fallbacks: "F", false (true for "absent" below it is checked separately), -1.
  const Row rows[] = {
      {"absent", "F", false, -1},
      {"text", "abc", false, -1},
      {"true", "F", true, -1},
      {"int", "9000", false, 9000},
      {"one", "1", true, 1},
      {"whole", "12", false, 12},
      {"half", "12.5", false, -1},
      {"list", "F", false, -1},
      {"huge", "18446744073709551615", false, -1},
  };
  // Per row: text gives the decimal form of a number; boolean takes 1 as true but not 9000;
  // integer takes 12.0 but not 12.5; the largest quint64 reads as text but is beyond qint64, so
  // integer falls back.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.key);
    EXPECT_EQ(d.text(r.key, "F"), r.text);
    EXPECT_EQ(d.boolean(r.key, false), r.boolean);
    EXPECT_EQ(d.integer(r.key, -1), r.integer);
  }
  // With a fallback of true, an absent key and a text value both give true.
  EXPECT_TRUE(d.boolean("absent", true));
  EXPECT_TRUE(d.boolean("text", true));
}

QByteArray readAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(UserDefaultsOnASmallDisk, AChangeThatCannotBeStoredLeavesTheFileWholeAndSaysSo) {
  for (const auto& r : test::kDiskRefusals) {
    SCOPED_TRACE(r.name);
    // A fresh disk for each refusal, so a full disk does not carry into the read-only case.
    test::SmallDisk disk;
    ORVANE_NEED_SMALL_DISK(disk);
    const QString path = disk.filePath("defaults.dat");
    UserDefaults d(path);
    d.setValue("pairingKey", QStringLiteral("quiet-harbor-lamp-tide"));
    d.setValue("port", 9000);
    ASSERT_EQ(d.lastWriteError(), std::nullopt);
    // The bytes before the refusal, which a failed write has to leave unchanged.
    const QByteArray before = readAll(path);

    (disk.*r.apply)();
    d.setValue("port", 9001); // small enough to sit in a write buffer until the end
    // A refused write leaves the old file byte for byte and removes its temporary file.
    EXPECT_EQ(readAll(path), before);
    EXPECT_EQ(disk.names(), QStringList{"defaults.dat"}); // no temporary file left
    ASSERT_TRUE(d.lastWriteError().has_value());
    EXPECT_TRUE(d.lastWriteError()->description.contains(path))
        << qPrintable(d.lastWriteError()->description);
    EXPECT_EQ(d.integer("port", 0), 9001); // the change holds in memory
    // A second store on the same file still reads the old 9000.
    EXPECT_EQ(UserDefaults(path).integer("port", 0), 9000);

    if (r.apply == &test::SmallDisk::fill) {
      disk.release();
      d.setValue("automix", false); // the next write stores the kept change too
      EXPECT_EQ(d.lastWriteError(), std::nullopt);
      EXPECT_EQ(UserDefaults(path).integer("port", 0), 9001);
    }
  }
}

// A store file as the format writes it, with `body` after the tag and format number.
QByteArray storeFile(const std::function<void(QDataStream&)>& body) {
  QByteArray bytes;
  QDataStream out(&bytes, QIODevice::WriteOnly);
  // The stream version is fixed, so these bytes do not change with the Qt in use.
  out.setVersion(QDataStream::Qt_6_4);
  // The tag and the format number 1 come first, then the body.
  out << quint32(0x4f525644) << quint32(1);
  body(out);
  return bytes;
}

// `depth` lists inside one another around the integer 7, under the key "k".
QByteArray nestedLists(int depth) {
  return storeFile([depth](QDataStream& out) {
    // One entry with the key "k". Each level is a type id, a null flag byte and an item count of
    // one, as QVariant streams a list.
    out << quint32(1) << QStringLiteral("k");
    for (int i = 0; i < depth; ++i)
      out << quint32(QMetaType::QVariantList) << qint8(0) << quint32(1);
    // The innermost value is a full QVariant, so the last list holds the integer 7.
    out << QVariant(qint64(7));
  });
}

TEST_F(UserDefaultsTest, AnyFileLoadsWithoutCrashingAndAnUnreadableOneIsKeptForTheUser) {
  const struct {
    const char* name;
    QByteArray file;
  } unreadable[] = {
      {"lists nested 30000 deep", nestedLists(30000)},
      {"maps nested 30000 deep", storeFile([](QDataStream& out) {
         for (int i = 0; i < 30000; ++i)
           out << quint32(1) << QStringLiteral("k") << quint32(QMetaType::QVariantMap) << qint8(0);
         out << quint32(0);
       })},
      {"a list claiming 4 billion items", storeFile([](QDataStream& out) {
         // The list claims 0xffffffff items but one follows, so the read runs out of bytes
         // partway.
         out << quint32(1) << QStringLiteral("k") << quint32(QMetaType::QVariantList) << qint8(0)
             << quint32(0xffffffff) << QVariant(true);
       })},
      {"a pair of variants", storeFile([](QDataStream& out) {
         out << quint32(1) << QStringLiteral("k") << QVariant::fromValue(QVariantPair{1, 2});
       })},
      {"an unknown type", storeFile([](QDataStream& out) {
         out << quint32(1) << QStringLiteral("k") << quint32(4000) << qint8(0) << quint32(1);
       })},
      {"cut inside a value", nestedLists(3).chopped(3)},
      // Types the store never writes, handed to Qt's own readers, crashed every launch.
      {"variants inside variants and lists 30000 deep", storeFile([](QDataStream& out) {
         out << quint32(1) << QStringLiteral("k");
         for (int i = 0; i < 30000; ++i)
           out << quint32(QMetaType::QVariant) << qint8(0) << quint32(QMetaType::QVariantList)
               << qint8(0) << quint32(1);
         out << QVariant(true);
       })},
      {"a bit array of negative size", storeFile([](QDataStream& out) {
         out << quint32(1) << QStringLiteral("k") << quint32(QMetaType::QBitArray) << qint8(0)
             << qint32(-8) << quint16(0xffff) << quint32(0xffffffff);
       })},
      {"a date", storeFile([](QDataStream& out) {
         out << quint32(1) << QStringLiteral("k") << QVariant(QDate(2026, 1, 1));
       })},
  };
  QDir().mkpath(dir_.path() + "/sub");
  for (const auto& r : unreadable) {
    SCOPED_TRACE(r.name);
    // An earlier row's kept copy is removed, so each row checks the copy it made itself.
    QFile::remove(path() + ".unreadable");
    QFile f(path());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(r.file);
    f.close();

    UserDefaults d(path());
    EXPECT_FALSE(d.contains("k"));
    // Loading only reads: the unreadable file is still in place, unchanged.
    EXPECT_EQ(readAll(path()), r.file);
    d.setValue("port", 9000);
    // The first write moves the old bytes to ".unreadable" and writes a new store in their place.
    EXPECT_EQ(readAll(path() + ".unreadable"), r.file);
    // The new store holds only what was set after the load.
    EXPECT_EQ(UserDefaults(path()).integer("port", 0), 9000);
  }

  QFile f(path());
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  // Twenty levels, under the bound, read back whole, level by level down to the 7.
  f.write(nestedLists(20));
  f.close();
  QVariant v = UserDefaults(path()).value("k");
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(v.typeId(), QMetaType::QVariantList) << i;
    v = v.toList().value(0);
  }
  EXPECT_EQ(v, QVariant(qint64(7)));
}

// `depth` lists or maps (one entry, "k") inside one another around `inner`, under the key "k".
QByteArray nested(int depth, QMetaType::Type kind, const QVariant& inner) {
  return storeFile([=](QDataStream& out) {
    out << quint32(1) << QStringLiteral("k");
    for (int i = 0; i < depth; ++i) {
      out << quint32(kind) << qint8(0) << quint32(1);
      // A map level has its one key "k" before its value.
      if (kind == QMetaType::QVariantMap) out << QStringLiteral("k");
    }
    out << inner;
  });
}

// The store reads lists and maps nested up to 32 deep, its bound: a file at the bound reads
// whole, a file one level deeper reads as unreadable, and so does a value of a type the store
// never writes, at any depth; none of them crashes the reader, and an unreadable one is kept.
TEST_F(UserDefaultsTest, NestingReadsUpToItsBoundAndARefusedTypeNowhere) {
  // The same bound of 32 as the comment above; the cases sit on it and one past it.
  constexpr int kBound = 32;
  const QVariant seven(qint64(7)), refused(QDate(2026, 1, 1));
  struct Case {
    const char* name;
    int depth;
    QMetaType::Type kind;
    QVariant inner;
    bool readable;
  };
  const Case cases[] = {
      {"lists at the bound", kBound, QMetaType::QVariantList, seven, true},
      {"lists one past the bound", kBound + 1, QMetaType::QVariantList, seven, false},
      {"maps at the bound", kBound, QMetaType::QVariantMap, seven, true},
      {"maps one past the bound", kBound + 1, QMetaType::QVariantMap, seven, false},
      {"a refused type at the top", 0, QMetaType::QVariantList, refused, false},
      {"a refused type at the bound", kBound, QMetaType::QVariantList, refused, false},
  };
  QDir().mkpath(dir_.path() + "/sub");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QByteArray file = nested(c.depth, c.kind, c.inner);
    QFile::remove(path() + ".unreadable");
    QFile f(path());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(file);
    f.close();

    UserDefaults d(path());
    // readError is set exactly for the cases that cannot be read.
    EXPECT_EQ(d.readError().has_value(), !c.readable);
    QVariant v = d.value("k");
    for (int i = 0; c.readable && i < c.depth; ++i) {
      ASSERT_EQ(v.typeId(), int(c.kind)) << "level " << i;
      v = c.kind == QMetaType::QVariantMap ? v.toMap().value("k") : v.toList().value(0);
    }
    // An unreadable file yields no value at all, not a partial one.
    EXPECT_EQ(v, c.readable ? c.inner : QVariant());
    if (!c.readable) {
      d.setValue("port", 9000);
      EXPECT_EQ(readAll(path() + ".unreadable"), file) << "the unreadable file is kept";
    }
  }
}

// Two stores load the same damaged file. The first write moves it aside; the second write has to
// see that the file at the path is now the first store's good one.
TEST_F(UserDefaultsTest, TwoStoresThatLoadedOneDamagedFileKeepItsCopy) {
  QDir().mkpath(dir_.path() + "/sub");
  const QByteArray damaged = nestedLists(3).chopped(3);
  QFile f(path());
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(damaged);
  f.close();

  UserDefaults first(path());
  UserDefaults second(path());
  ASSERT_TRUE(first.readError().has_value());
  EXPECT_TRUE(first.readError()->description.contains(path()));
  first.setValue("port", 9000);
  second.setValue("automix", false);
  EXPECT_EQ(readAll(path() + ".unreadable"), damaged);
  EXPECT_FALSE(QFile::exists(path() + ".unreadable-2")); // the first store's file is no damage
  EXPECT_EQ(second.lastWriteError(), std::nullopt);

  // A later damaged file is kept beside the earlier one, not over it.
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write("damaged again");
  f.close();
  // Loading a file damaged again and then writing keeps it under the next free name, "-2", leaving
  // the first copy as it was.
  UserDefaults third(path());
  third.setValue("port", 9001);
  EXPECT_EQ(readAll(path() + ".unreadable"), damaged);
  EXPECT_EQ(readAll(path() + ".unreadable-2"), "damaged again");
  // The file third wrote is readable, so a new load reports no read error.
  EXPECT_EQ(UserDefaults(path()).readError(), std::nullopt);
}

// Has the kernel kill this process at its next rename of any kind (x86-64 numbers).
bool killedAtAnyRename() {
  // Loads the system call number and compares it with the three rename calls. Offsets 3, 2 and 1
  // from rows 1, 2 and 3 all land on row 5, the kill; any other call reaches row 4 and is allowed.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_rename, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // PR_SET_NO_NEW_PRIVS has to be set first, since an unprivileged process may not install a
  // seccomp filter otherwise.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// A save killed by the kernel at its last step, the rename over the store, leaves the whole new
// content in a temporary file beside it, which nothing will commit. The next start removes it,
// and nothing a user keeps beside the store, whatever its name.
TEST_F(UserDefaultsTest, ASaveKilledPartWayLeavesNoTemporaryFileBehindTheNextStart) {
  {
    UserDefaults d(path());
    d.setValue("port", 9000);
  }
  // The save runs in a child, so only the child is killed; the parent checks that a signal ended
  // it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // If the filter cannot be installed, the child exits normally and the WIFSIGNALED assertion
    // below fails.
    if (killedAtAnyRename()) (void)writeWholeFile(path(), QByteArray(4096, 'x'));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the save was not killed at its rename";
  const QDir folder(dir_.path() + "/sub");
  QStringList left = folder.entryList(QDir::Files | QDir::Hidden);
  left.removeAll("defaults.dat");
  // Besides the store, the killed save left exactly one file: its temporary one.
  ASSERT_EQ(left.size(), 1) << qPrintable(left.join(", "));

  // The user's own files, among them a copy made before an upgrade and names that only look
  // like a save's: each stays as it is.
  const QStringList users{"defaults.dat.backup",
                          "defaults.dat.abc123",
                          "defaults.dat.unreadable",
                          ".defaults.dat.orvane-saving-abc12",
                          ".defaults.dat.orvane-saving-abc1234",
                          "defaults.dat.orvane-saving-abc123",
                          ".other.dat.orvane-saving-abc123"};
  // Each of these differs from a save's temporary name by the suffix length, the leading dot or
  // the base name, or is a backup or kept copy, so none may be removed.
  for (const QString& name : users) {
    QFile other(folder.filePath(name));
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    other.write(name.toUtf8());
  }
  // A link that is named as a save's temporary file is no leftover of a save: what it names
  // stays, and so does the link.
  const QString linkName = ".defaults.dat.orvane-saving-Link00";
  // The link carries a save's temporary name but points at a user's file.
  ASSERT_TRUE(QFile::link(folder.filePath("defaults.dat.backup"), folder.filePath(linkName)));

  UserDefaults d(path());
  EXPECT_EQ(d.integer("port", 0), 9000);
  QStringList names = folder.entryList(QDir::Files | QDir::Hidden | QDir::System);
  names.sort();
  // Expected afterwards: the user's files, the store and the link. Only the leftover temporary
  // file is gone.
  QStringList expected = users + QStringList{"defaults.dat", linkName};
  expected.sort();
  EXPECT_EQ(names, expected);
  for (const QString& name : users) EXPECT_EQ(readAll(folder.filePath(name)), name.toUtf8());
}

// Anything at the path but a file is unreadable, read at once without waiting for anyone, and
// kept for the user at the first write; a link to a file is the file.
TEST_F(UserDefaultsTest, APathThatIsNoFileIsKeptAsideAsUnreadableWithoutWaiting) {
  const QString folder = dir_.path() + "/sub";
  QDir().mkpath(folder);
  {
    UserDefaults d(folder + "/real.dat");
    // real.dat is the file that the last row's link points to.
    d.setValue("port", 9000);
  }
  const struct {
    const char* name;
    std::function<bool()> make;
    bool readable;
  } rows[] = {
      {"a FIFO with no writer",
       [&] { return ::mkfifo(QFile::encodeName(path()).constData(), 0600) == 0; }, false},
      {"a folder", [&] { return QDir().mkdir(path()); }, false},
      {"a link to a device", [&] { return QFile::link("/dev/zero", path()); }, false},
      {"a link to a FIFO",
       [&] {
         return ::mkfifo(QFile::encodeName(folder + "/fifo").constData(), 0600) == 0 &&
                QFile::link(folder + "/fifo", path());
       },
       false},
      {"a link to a settings file", [&] { return QFile::link(folder + "/real.dat", path()); },
       true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Clears the previous row's path, kept copy and FIFO, each as a file or as a folder.
    for (const QString& name : {path(), path() + ".unreadable", folder + "/fifo"}) {
      QFile::remove(name);
      QDir(name).removeRecursively();
    }
    ASSERT_TRUE(r.make());
    // Recorded before the store opens, because its first write moves whatever is at the path.
    const bool wasLink = QFileInfo(path()).isSymLink(), wasFolder = QFileInfo(path()).isDir();

    UserDefaults d(path());
    if (r.readable) {
      EXPECT_EQ(d.readError(), std::nullopt);
      EXPECT_EQ(d.integer("port", 0), 9000);
      d.setValue("automix", false);
      // A write through a link keeps the link and changes the file it points to.
      EXPECT_TRUE(QFileInfo(path()).isSymLink()) << "the link was replaced by a file";
      EXPECT_FALSE(UserDefaults(folder + "/real.dat").boolean("automix", true));
      continue;
    }
    ASSERT_TRUE(d.readError().has_value());
    EXPECT_TRUE(d.readError()->description.contains(path()))
        << qPrintable(d.readError()->description);
    EXPECT_FALSE(d.contains("port"));

    d.setValue("port", 9001);
    EXPECT_EQ(d.lastWriteError(), std::nullopt);
    const QFileInfo kept(path() + ".unreadable");
    // The kept copy is the thing itself moved aside: still a link, or still a folder.
    EXPECT_EQ(kept.isSymLink(), wasLink);
    EXPECT_EQ(kept.isDir(), wasFolder);
    EXPECT_EQ(UserDefaults(path()).integer("port", 0), 9001);
  }
}

TEST(AppFolders, FollowTheirEnvironmentVariablesWhenTheyHoldAbsolutePaths) {
  const struct {
    const char* variable;
    QString (*folder)();
  } rows[] = {{"XDG_DATA_HOME", dataFolder},
              {"XDG_DOCUMENTS_DIR", documentsFolder},
              {"XDG_CONFIG_HOME", configFolder}};
  for (const auto& r : rows) {
    // The variable is saved and restored, so later tests see the environment as it was.
    const bool wasSet = qEnvironmentVariableIsSet(r.variable);
    const QByteArray saved = qgetenv(r.variable);
    qputenv(r.variable, "/tmp/orvane-test/");
    // The trailing slash of "/tmp/orvane-test/" is dropped.
    EXPECT_EQ(r.folder(), "/tmp/orvane-test") << r.variable;
    if (r.folder == configFolder) {
      EXPECT_EQ(appConfigFolder(), "/tmp/orvane-test/Orvane");
    }
    qputenv(r.variable, "relative/path");
    // A relative value is ignored and the folder falls back to an absolute default.
    EXPECT_TRUE(QDir::isAbsolutePath(r.folder())) << r.variable;
    if (wasSet) {
      qputenv(r.variable, saved);
    } else {
      qunsetenv(r.variable);
    }
  }
}

} // namespace
} // namespace orvane
