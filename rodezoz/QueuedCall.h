// Qt's queued calls with their hand-over marked for ThreadSanitizer (runtime/TsanMarks.h). Qt is
// not built with the sanitizer: it sees neither Qt's queue nor the wait of a blocking call, so
// without the marks every call object, and everything the two threads hand over through it,
// would be reported.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <functional>
#include <utility>

#include "runtime/TsanMarks.h"

namespace rodezoz {

// Queues fn for the thread of `context` and returns at once.
template <typename Fn>
void QueueCall(QObject* context, Fn fn) {
    QMetaObject::invokeMethod(context, TsanHandOver<Fn>(std::move(fn)), Qt::QueuedConnection);
}

// Runs fn on the thread of `context`, which must not be the calling thread, and returns when it
// has run. The call object may be freed on either thread, so the way back is marked on fn.
inline void BlockingCall(QObject* context, const std::function<void()>& fn) {
    auto run = [&fn] {
        fn();
        TsanRelease(&fn);
    };
    QMetaObject::invokeMethod(context, TsanHandOver<decltype(run)>(run),
                              Qt::BlockingQueuedConnection);
    TsanAcquire(&fn);
}

}  // namespace rodezoz
