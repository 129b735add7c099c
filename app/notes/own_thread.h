// Long work off the main thread, on a thread of its own. Not in Qt's shared thread pool: Qt's
// raster painting spreads large fills over that pool and waits for them, so a long job there
// stops the window painting until it ends whenever the pool has no thread to spare (on one
// core it has one thread in all).
//
// Called on the receiver's thread. `work` runs on the new thread and touches no object of the
// receiver's thread; `done` then runs on the receiver's thread with the result, unless the
// receiver is gone. The thread is the receiver's child and deletes itself once done: a
// receiver whose jobs use its own members waits for its QThread children before it goes.
#pragma once

#include <QObject>
#include <QThread>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace orvane {

template <typename Result>
void runOnOwnThread(QObject* receiver, std::function<Result()> work,
                    std::function<void(Result)> done) {
  auto result = std::make_shared<std::optional<Result>>();
  QThread* thread = QThread::create([work = std::move(work), result] { result->emplace(work()); });
  thread->setParent(receiver);
  QObject::connect(thread, &QThread::finished, receiver, [thread, result, done = std::move(done)] {
    thread->deleteLater();
    done(std::move(**result));
  });
  thread->start();
}

// Waits until every job `receiver` started has ended.
inline void waitForOwnThreads(QObject* receiver) {
  for (QThread* thread : receiver->findChildren<QThread*>(Qt::FindDirectChildrenOnly)) {
    thread->wait();
  }
}

} // namespace orvane
