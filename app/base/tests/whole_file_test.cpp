#include "app/base/tests/qt_print.h"
#include "app/base/tests/small_disk.h"
#include "app/base/whole_file.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

namespace orvane {
namespace {

QByteArray readAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void put(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  ASSERT_EQ(file.write(bytes), bytes.size());
}

// The last step, the rename over the target, refused by the kernel: a file mounted over the
// target cannot be replaced (EBUSY), after every byte was written and synced.
TEST(WholeFile, ARenameTheKernelRefusesIsAFailureAndTheOldContentStays) {
  test::SmallDisk disk;
  ORVANE_NEED_SMALL_DISK(disk);
  const QString target = disk.filePath("defaults.dat");
  const QString cover = disk.filePath("cover");
  put(target, "old");
  put(cover, "mounted over");
  ASSERT_EQ(::mount(QFile::encodeName(cover).constData(), QFile::encodeName(target).constData(),
                    nullptr, MS_BIND, nullptr),
            0)
      << std::strerror(errno);

  const std::optional<AppError> failure = writeWholeFile(target, "new");
  ::umount2(QFile::encodeName(target).constData(), MNT_DETACH);
  ASSERT_TRUE(failure.has_value());
  EXPECT_TRUE(failure->description.contains(target)) << qPrintable(failure->description);
  EXPECT_EQ(readAll(target), "old");
  QStringList names = disk.names();
  names.sort();
  EXPECT_EQ(names, (QStringList{"cover", "defaults.dat"})); // no temporary file left
}

// A replaced file keeps who may read it (settings hold the pairing code); a new one gets what the
// umask gives any new file.
TEST(WholeFile, AReplacedFileKeepsItsPermissionsAndANewOneTakesTheUmasks) {
  QTemporaryDir dir;
  const QString kept = dir.filePath("kept"), fresh = dir.filePath("fresh");
  put(kept, "old");
  ASSERT_EQ(::chmod(QFile::encodeName(kept).constData(), 0640), 0);
  const mode_t umask = ::umask(027);
  const std::optional<AppError> keptFailure = writeWholeFile(kept, "new");
  const std::optional<AppError> freshFailure = writeWholeFile(fresh, "new");
  ::umask(umask);
  ASSERT_EQ(keptFailure, std::nullopt);
  ASSERT_EQ(freshFailure, std::nullopt);
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(kept).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(::stat(QFile::encodeName(fresh).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(readAll(kept), "new");
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), (QStringList{"fresh", "kept"}));
}

} // namespace
} // namespace orvane
