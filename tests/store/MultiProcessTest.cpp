// Several processes on one slot: each runs the store worker (fork and exec) on a file token on
// disk, with real shared segments and the real slot lock. Replies are read with deadlines.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include "FileToken.h"
#include "StoreFixture.h"

namespace {

class Worker {
public:
    explicit Worker(const std::string& dir) {
        int in[2], out[2];
        EXPECT_EQ(pipe(in), 0);
        EXPECT_EQ(pipe(out), 0);
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            execl(STORE_WORKER, STORE_WORKER, dir.c_str(), (char*)nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_to = in[1];
        m_from = out[0];
        EXPECT_EQ(ReadLine(10000), "ready");
    }
    ~Worker() {
        if (m_pid > 0) {
            Send("quit");
            close(m_to);
            int status = 0;
            waitpid(m_pid, &status, 0);
        }
        close(m_from);
    }
    void Send(const std::string& line) {
        std::string l = line + "\n";
        ASSERT_EQ(write(m_to, l.data(), l.size()), (ssize_t)l.size());
    }
    std::string ReadLine(int deadlineMs = 20000) {
        std::string line;
        while (true) {
            size_t nl = m_buffer.find('\n');
            if (nl != std::string::npos) {
                line = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                return line;
            }
            pollfd p{m_from, POLLIN, 0};
            if (poll(&p, 1, deadlineMs) <= 0) return "<timeout>";
            char buf[4096];
            ssize_t n = read(m_from, buf, sizeof(buf));
            if (n <= 0) return "<eof>";
            m_buffer.append(buf, n);
        }
    }
    std::string Ask(const std::string& line) {
        Send(line);
        return ReadLine();
    }
    void Kill() {
        kill(m_pid, SIGKILL);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        close(m_to);
    }

private:
    pid_t m_pid = -1;
    int m_to = -1, m_from = -1;
    std::string m_buffer;
};

// "rv h:label h:label ..." -> handles
std::set<CK_ULONG> Handles(const std::string& reply) {
    std::istringstream in(reply);
    std::string item;
    in >> item;
    std::set<CK_ULONG> out;
    while (in >> item) out.insert(std::stoul(item.substr(0, item.find(':'))));
    return out;
}

class MultiProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/storetokXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        FileToken t(8000, 4000);
        t.dir = dir;
        t.Save();
    }
    // A fresh process view loaded from the token alone (another slot id, new segments).
    void ExpectTokenConsistent(size_t objects) {
        MakeBaseArea(base);
        FileToken t(8000, 4000);
        t.dir = dir;
        t.Load();
        StoreView v(&t, 2);
        ASSERT_EQ(v.store->SyncObjects(), CKR_OK);
        EXPECT_EQ(v.owner.GetObjList().size(), objects);
        ExpectConsistent(*v.store, t);
    }
    std::string dir;
    CShareMemory base;
};

TEST_F(MultiProcessTest, OneCreatesAnotherSeesAndDeletesTheFirstDropsIt) {
    Worker a(dir), b(dir);
    EXPECT_EQ(a.Ask("sync"), "0");
    EXPECT_EQ(b.Ask("sync"), "0");
    EXPECT_EQ(a.Ask("create alpha 30 0"), "0 1");
    EXPECT_EQ(a.Ask("create beta 40 0"), "0 2");
    EXPECT_EQ(a.Ask("create gamma 10 1"), "0 32769");
    EXPECT_EQ(b.Ask("sync"), "0 1:alpha 2:beta 32769:gamma");
    EXPECT_EQ(b.Ask("delete 2"), "0");
    EXPECT_EQ(a.Ask("sync"), "0 1:alpha 32769:gamma");
    ExpectTokenConsistent(2);
}

TEST_F(MultiProcessTest, ThreeConcurrentCreatorsEndWithUniqueHandles) {
    {
        Worker a(dir), b(dir), c(dir);
        a.Send("burst a 12");
        b.Send("burst b 12");
        c.Send("burst c 12");
        EXPECT_EQ(a.ReadLine(), "0 12");
        EXPECT_EQ(b.ReadLine(), "0 12");
        EXPECT_EQ(c.ReadLine(), "0 12");
        std::string all = a.Ask("sync");
        EXPECT_EQ(Handles(all).size(), 36u) << all;
        EXPECT_EQ(b.Ask("sync"), all);
    }
    ExpectTokenConsistent(36);
}

TEST_F(MultiProcessTest, AWriterKilledMidwayLeavesTheSurvivorAConsistentToken) {
    for (int round = 0; round < 4; ++round) {
        Worker survivor(dir);
        {
            Worker victim(dir);
            size_t before = Handles(survivor.Ask("sync")).size();
            victim.Send("burst k" + std::to_string(round) + "_ 40");
            // Once the survivor sees the victim's first objects, kill the victim at whatever
            // step it is in.
            for (int tries = 0; tries < 2000; ++tries) {
                std::string now = survivor.Ask("sync");
                if (now.substr(0, 1) != "0" || Handles(now).size() > before + round) break;
            }
            victim.Kill();
        }
        std::string seen = survivor.Ask("sync");
        ASSERT_EQ(seen.substr(0, 1), "0") << seen;
        EXPECT_EQ(survivor.Ask("create after" + std::to_string(round) + " 10 0").substr(0, 2),
                  "0 ");
    }
    Worker last(dir);
    std::string seen = last.Ask("sync");
    ASSERT_EQ(seen.substr(0, 1), "0");
    ExpectTokenConsistent(Handles(seen).size());
}

}  // namespace
