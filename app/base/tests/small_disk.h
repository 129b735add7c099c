// A tmpfs of a few pages that a test fills up or makes read-only, to meet the kernel's own
// answers to a full or read-only disk. It is mounted in a mount namespace of this process's
// own, so nothing of it shows outside and a crashed test leaves no mount behind. Mounting needs
// root: where the machine refuses, `why()` says so and the test is skipped here, failed under CI.
#pragma once

#include "core/link/tests/real_component.h"

#include <QByteArray>
#include <QDir>
#include <QString>
#include <QTemporaryDir>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace orvane::test {

class SmallDisk {
public:
  explicit SmallDisk(int kibibytes = 128) {
    if (!ownMountNamespace()) {
      why_ = QStringLiteral("no mount namespace of its own: ") + std::strerror(errno);
      return;
    }
    const QByteArray options = "size=" + QByteArray::number(kibibytes) + "k,mode=0755";
    if (::mount("orvane-test", QFile::encodeName(path()).constData(), "tmpfs", 0,
                options.constData()) != 0) {
      why_ = QStringLiteral("cannot mount a tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(QFile::encodeName(path()).constData(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  QString why() const { return why_; } // empty once mounted
  QString path() const { return root_.path(); }
  QString filePath(const QString& name) const { return root_.filePath(name); }

  // Takes every free byte, so that no file can grow or be made with content.
  void fill() {
    const int fd = ::open(QFile::encodeName(filePath(kFiller)).constData(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const QByteArray page(4096, 'f');
    while (::write(fd, page.constData(), page.size()) > 0) {
    }
    for (int tail = 2048; tail > 0; tail /= 2) {
      while (::write(fd, page.constData(), tail) > 0) {
      }
    }
    ::close(fd);
  }
  // Gives the filled bytes back.
  void release() { QFile::remove(filePath(kFiller)); }

  void makeReadOnly() {
    ASSERT_EQ(::mount(nullptr, QFile::encodeName(path()).constData(), nullptr,
                      MS_REMOUNT | MS_RDONLY, nullptr),
              0)
        << std::strerror(errno);
  }

  void makeWritable() {
    ASSERT_EQ(::mount(nullptr, QFile::encodeName(path()).constData(), nullptr, MS_REMOUNT, nullptr),
              0)
        << std::strerror(errno);
  }
  // The folder's names, without the filler.
  QStringList names(const QString& folder = QString()) const {
    QStringList all = QDir(folder.isEmpty() ? path() : folder)
                          .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    all.removeAll(kFiller);
    return all;
  }

private:
  static bool ownMountNamespace() {
    static const bool entered = ::unshare(CLONE_NEWNS) == 0 &&
                                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return entered;
  }

  static inline const QString kFiller = QStringLiteral("filler");
  QTemporaryDir root_;
  bool mounted_ = false;
  QString why_;
};

// The two ways a disk refuses a write, for the tests that try both.
struct DiskRefusal {
  const char* name;
  void (SmallDisk::*apply)();
};
inline const DiskRefusal kDiskRefusals[] = {{"full", &SmallDisk::fill},
                                            {"read-only", &SmallDisk::makeReadOnly}};

// Leaves the test when `disk` could not be mounted: skipped here, failed under CI.
#define ORVANE_NEED_SMALL_DISK(disk)                                                               \
  if (!(disk).why().isEmpty()) KP_CANNOT_RUN(qPrintable((disk).why()))

} // namespace orvane::test
