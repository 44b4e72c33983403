// Renders the agent's notice with the expiring and the expired text to PNG files for a person
// to look at (<build>/tests/monitord/agent-renders), and checks that the text fits the window.
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>

#include <gtest/gtest.h>

#include "monitord/AgentLog.h"
#include "monitord/ExpiryCheck.h"
#include "monitord/NoticeWindow.h"
#include "tests/common/CertFactory.h"
#include "tests/common/PictureCheck.h"
#include "tests/common/QtTestArgs.h"

namespace {

constexpr time_t kEnd = 1924977600;  // 2030-12-31 20:00:00 UTC

TEST(NoticeRender, ExpiringAndExpiredNotices) {
    // A QApplication must exist before any widget is made, and it lives for the whole test.
    QApplication app(hmtest::QtArgc(), hmtest::QtArgv("notice_render_test"));
    // Log lines are discarded.
    hm::SetAgentLogSink([](const std::string&) {});
    testcerts::CertSpec spec;
    spec.notAfter = "301231200000Z";
    const auto der = testcerts::MakeCert(spec);
    const QString folder = QDir::currentPath() + "/agent-renders";
    QDir().mkpath(folder);

    struct Case {
        const char* file;
        time_t now;
        hm::ExpiryResult::Kind kind;
    };
    // Ten days before kEnd and one day after it give one notice of each kind.
    const Case cases[] = {{"notice-expiring", kEnd - 10 * 86400, hm::ExpiryResult::Kind::Expiring},
                          {"notice-expired", kEnd + 86400, hm::ExpiryResult::Kind::Expired}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const hm::ExpiryResult result = hm::CheckExpiry(der, "sig", c.now);
        ASSERT_EQ(result.kind, c.kind);
        hm::NoticeWindow window(QString::fromStdString(result.notice));
        // Clearing WA_DeleteOnClose keeps close() from deleting a window that lives on the stack.
        // The window is destroyed at the end of each loop pass instead.
        window.setAttribute(Qt::WA_DeleteOnClose, false);
        window.ShowFor(60000);
        // Lets the window be shown and laid out before its size and label are measured.
        app.processEvents();
        EXPECT_EQ(window.size(), QSize(hm::NoticeWindow::kWidth, hm::NoticeWindow::kHeight));
        EXPECT_TRUE(window.windowFlags() & Qt::WindowStaysOnTopHint);
        EXPECT_TRUE(window.windowFlags() & Qt::FramelessWindowHint);
        QLabel* label = window.label();
        // The height the label needs to wrap its text at its current width must not exceed the
        // height it has.
        EXPECT_LE(label->heightForWidth(label->width()), label->height()) << "the text is cut off";
        const QString path = folder + "/" + c.file + ".png";
        // grab() renders the window into a pixmap. Reading the saved file back checks the PNG on
        // disk, not the image in memory.
        ASSERT_TRUE(window.grab().save(path));
        const QImage image(path);
        EXPECT_EQ(image.size(), window.size());
        hmtest::ExpectDrawn(image, c.file);
        window.close();
    }
    hm::SetAgentLogSink(nullptr);
}

}  // namespace
