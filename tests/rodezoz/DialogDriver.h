// Answers the library's dialogs from a test thread: finds the dialog's widgets through Qt
// and clicks and types on the GUI thread, waiting with deadlines.
#pragma once

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "rodezoz/CustomTextField.h"
#include "rodezoz/ExpandableViewController.h"
#include "rodezoz/QueuedCall.h"

namespace dialogtest {

using namespace std::chrono_literals;
constexpr auto kDeadline = 120s;

// Runs fn on the GUI thread (the library's own, or the host's) and waits for it.
inline void OnGui(const std::function<void()>& fn) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) throw std::runtime_error("no GUI running");
    if (QThread::currentThread() == app->thread())
        fn();
    else
        rodezoz::BlockingCall(app, fn);
}

// Polls until the condition holds on the GUI thread, or the deadline passes.
inline bool WaitUntil(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < end) {
        bool done = false;
        if (QCoreApplication::instance()) OnGui([&] { done = condition(); });
        if (done) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

inline rodezoz::ExpandableViewController* VisibleDialog(const QString& name) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == name && w->isVisible())
            return qobject_cast<rodezoz::ExpandableViewController*>(w);
    return nullptr;
}

// Waits for a visible dialog of that class. Use the pointer only inside OnGui.
inline rodezoz::ExpandableViewController* WaitForDialog(const char* name) {
    rodezoz::ExpandableViewController* found = nullptr;
    WaitUntil([&] { return (found = VisibleDialog(QString::fromLatin1(name))) != nullptr; });
    return found;
}

inline bool WaitGone(const char* name) {
    return WaitUntil([&] { return VisibleDialog(QString::fromLatin1(name)) == nullptr; });
}

template <typename T>
T* Child(QWidget* dialog, const char* name) {
    return dialog->findChild<T*>(QString::fromLatin1(name));
}

inline void Type(QWidget* dialog, const char* field, const std::string& text) {
    OnGui([&] {
        auto* f = Child<rodezoz::CustomTextField>(dialog, field);
        f->setFocus();
        for (char c : text) QTest::keyClick(f, c);
    });
}

inline void Click(QWidget* dialog, const char* button) {
    OnGui([&] { Child<QPushButton>(dialog, button)->click(); });
}

inline bool IsEnabled(QWidget* dialog, const char* button) {
    bool enabled = false;
    OnGui([&] { enabled = Child<QPushButton>(dialog, button)->isEnabled(); });
    return enabled;
}

inline QString Text(QWidget* dialog, const char* label) {
    QString text;
    OnGui([&] { text = Child<QLabel>(dialog, label)->text(); });
    return text;
}

// Waits for the alert shown on the dialog and returns its text.
inline QString WaitForAlert(rodezoz::ExpandableViewController* dialog) {
    QString text;
    WaitUntil([&] {
        QMessageBox* box = dialog->CurrentAlert();
        if (!box || !box->isVisible()) return false;
        text = box->text();
        return true;
    });
    return text;
}

inline void AcknowledgeAlert(rodezoz::ExpandableViewController* dialog) {
    OnGui([&] {
        QMessageBox* box = dialog->CurrentAlert();
        if (box && !box->buttons().isEmpty()) box->buttons().front()->click();
    });
}

// Runs a blocking Frm* call on a thread of its own, as the module does.
template <typename F>
auto Async(F f) {
    return std::async(std::launch::async, std::move(f));
}

template <typename T>
bool Finished(std::future<T>& f) {
    return f.wait_for(kDeadline) == std::future_status::ready;
}

}  // namespace dialogtest
