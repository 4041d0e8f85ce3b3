// The transport tasks beside the WinServer system: each task thread logs in to the store for its work
// and out after it, so files queued from the store are read there; a failed log-in ends the task.
#include "control/tasks_build.h"
#include "run/winserver_fake.h"
#include "mailer/ftp/ftp.h"
#include "mailer/queue/queue_test_util.h"
#include "mailer/queue/queueing.h"

#include <thread>

namespace {

struct WinServerTasks : QueueHome {
    FtnAddress delta{0, 2, 5020, 4, 0};
    std::string link, store;
    NodeRecord* node = nullptr;
    void SetUp() override {
        QueueHome::SetUp();
        link = home + "/link/";
        store = home + "/store";
        std::filesystem::create_directories(link);
        std::filesystem::create_directories(store + "/Out");
        g_nodes.nodes.push_back(queue_test_node("Delta", 4, NODE_KIND_DIRLINK, 0x1004));
        node = &g_nodes.nodes.back();
        node->pages[SUB_SEND].flags = PAGE_LOADED;
        node->send.dirlink_send()->set_directory(link.c_str());
        node->set_send_mark(true);
        WinServerFake::install(store);
    }
    void TearDown() override {
        WinServerFake::remove();
        queue_merge_table_free();
        QueueHome::TearDown();
    }
    // A file in the store queued for Delta, queued as the scan pass does: logged in around it.
    QueueEntry* queue_from_store(const char* name, const std::string& content) {
        std::ofstream(store + "/Out/" + name, std::ios::binary) << content;
        EXPECT_EQ(winserver_connect_if_used(1), 1);
        QueueEntry* e = queue_files(&delta, (std::string("wc:\\out\\") + name).c_str(), nullptr, QC_ADDRESS);
        winserver_disconnect_if_used();
        return e;
    }
    // Runs the routine on a thread of its own, as the task runner does; true when it finished the task.
    static bool run(TaskThreadRoutine routine, TaskItem* task, void** connection = nullptr) {
        void* kept = nullptr;
        ThreadStartRecord* r =
            new ThreadStartRecord{&task->argument, nullptr, nullptr, task, connection ? connection : &kept};
        std::thread(routine, r).join();
        return task->state.load() == TASK_FINISHED;
    }
};

TEST_F(WinServerTasks, DirLinkSendReadsTheQueuedFileFromTheStoreLoggedIn) {
    QueueEntry* e = queue_from_store("data.pkt", "from the store");
    ASSERT_TRUE(e);
    TaskItem task;
    task.kind = TASK_KIND_DIRLINK;
    task.argument = e;
    ASSERT_TRUE(run(dirlink_send_task, &task));
    std::ifstream f(link + "data.pkt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "from the store");
    WinServerThreadCounts c = WinServerFake::others();
    EXPECT_EQ(c.logins, 1);
    EXPECT_EQ(c.logouts, 1);
    EXPECT_GT(c.calls, 0);
    EXPECT_EQ(c.refused, 0) << "every store call of the task came while it was logged in";
}

TEST_F(WinServerTasks, AFailedLoginEndsTheTaskWithoutTouchingTheStore) {
    QueueEntry* e = queue_from_store("data.pkt", "stays");
    ASSERT_TRUE(e);
    WinServerFake::fail_login = true;
    TaskItem dirlink;
    dirlink.kind = TASK_KIND_DIRLINK;
    dirlink.argument = e;
    EXPECT_TRUE(run(dirlink_send_task, &dirlink)) << "the task still ends";
    EXPECT_FALSE(std::filesystem::exists(link + "data.pkt"));
    TaskItem ftp;
    ftp.kind = TASK_KIND_FTP;
    ftp.extra = TASK_EXTRA_SCRIPT_BLOCK;
    ftp.argument = const_cast<char*>("none.scr");
    void* conn = nullptr;
    EXPECT_TRUE(run(ftp_send_task, &ftp, &conn));
    EXPECT_EQ(conn, nullptr) << "the FTP task made no connection";
    WinServerThreadCounts c = WinServerFake::others();
    EXPECT_EQ(c.logins + c.logouts + c.calls + c.refused, 0);
}

TEST_F(WinServerTasks, FtpSendTaskLogsInAndOutAroundItsWork) {
    TaskItem ftp;
    ftp.kind = TASK_KIND_FTP;
    ftp.extra = TASK_EXTRA_SCRIPT_BLOCK;
    ftp.argument = const_cast<char*>("none.scr");
    void* conn = nullptr;
    ASSERT_TRUE(run(ftp_send_task, &ftp, &conn));
    task_cleanup_ftp(conn);
    WinServerThreadCounts c = WinServerFake::others();
    EXPECT_EQ(c.logins, 1);
    EXPECT_EQ(c.logouts, 1);
}

} // namespace
