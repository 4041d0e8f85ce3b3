// A throwaway queue home for the file queue's tests: the directories, the main configuration's fields
// the queue reads, a small node table, the main messages, a log file to look into.
#pragma once

#include "core/config/config.h"
#include "core/config/nodes.h"
#include "core/file/file.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "mailer/queue/index.h"
#include "mailer/queue/queue.h"
#include "mailer/queue/queue_internal.h"
#include "mailer/queue/usecount.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// A path that can't be opened gives an empty vector, the same as an empty file, so a test that
// must tell them apart has to check for existence itself.
inline std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Replaces whatever the file held. The stream is a temporary, so it is flushed and closed at the
// end of the statement and the bytes can be read back as soon as this returns.
inline void write_bytes(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}


// Hexadecimal digits, blanks between them ignored.
inline std::vector<uint8_t> hex(const std::string& text) {
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : text)
        if (c != ' ' && c != '\n') digits.push_back(c);
    // Digits are taken in pairs after the blanks are gone, so "0A 1F" and "0A1F" both give 0x0A,
    // 0x1F. The i + 1 bound drops an odd last digit: "0A1" gives just 0x0A.
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(uint8_t(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// The two arguments must be different vectors, since insert may not take its range from the vector
// it grows.
inline void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

inline NodeRecord queue_test_node(const char* name, uint16_t number, unsigned send_kind, uint32_t node_id) {
    NodeRecord n;
    FtnAddress a[1] = {{0, 2, 5020, number, 0}};
    node_set_identity(&n, a, 1, name);
    n.set_kinds(send_kind, send_kind);
    n.set_node_id(node_id);
    // The send record is zero-filled to the size its kind calls for; a kind with size 0 leaves the
    // bytes as they were.
    if (size_t s = node_send_record_size(send_kind)) n.send.bytes.assign(s, 0);
    return n;
}

struct QueueHome : ::testing::Test {
    TempDir home_dir;
    // Initialised from home_dir, so it must stay declared after it.
    std::string home = home_dir.path;
    std::string queue_dir, temp_dir, work_dir;

    void SetUp() override {
        // The closing slash matters: queue_file() joins directory and name with nothing between.
        queue_dir = home + "/queue/";
        temp_dir = home + "/tmp/";
        work_dir = home + "/work/";
        for (const std::string& d : {queue_dir, temp_dir, work_dir})
            std::filesystem::create_directories(d);
        // The configuration is global and outlives each test, so it is zeroed before the home and
        // directories are set; doing it later would wipe them.
        memset(g_config.bytes, 0, sizeof g_config.bytes);
        config_set_home(home.c_str());
        g_config.set_queue_dir(queue_dir.c_str());
        g_config.set_temp_dir(temp_dir.c_str());
        g_config.set_work_dir(work_dir.c_str());
        address_set_tables({}, {}, {});
        lang_set_home(CORVANE_BINARY_DIR "/bin");
        lang_load_main();
        log_set_file((home + "/main.log").c_str());
        log_set_mask(0xFF);
        // The table is emptied first, which puts Alpha, Beta and Gamma at indexes 0, 1 and 2.
        free_node_table();
        g_nodes.nodes.push_back(queue_test_node("Alpha", 1, NODE_KIND_BINKP, 0x1001));
        g_nodes.nodes.push_back(queue_test_node("Beta", 2, NODE_KIND_BINKP, 0x1002));
        g_nodes.nodes.push_back(queue_test_node("Gamma", 3, NODE_KIND_MAIL, 0x1003));
        queue_set_hooks(nullptr);
        queue_set_test_hook(nullptr);
        queue_ids_reset();
        action_lists_free();
    }

    void TearDown() override {
        // The flush comes first, while the hooks, the log file and the node table are still in
        // place.
        queue_flush();
        queue_set_hooks(nullptr);
        queue_set_test_hook(nullptr);
        log_close();
        log_set_file(nullptr);
        free_node_table();
    }

    std::string queue_file(const char* name) const { return queue_dir + name; }
    std::string log_text() {
        // Closed before reading, so that the log's writer no longer holds the file when its text
        // is collected.
        log_close();
        std::vector<uint8_t> b = read_bytes(home + "/main.log");
        return std::string(b.begin(), b.end());
    }
    // A file of the given size under the home.
    std::string make_file(const std::string& name, size_t size = 10) {
        std::string p = home + "/" + name;
        // The name may hold subdirectories: "in/a.txt" creates "in" under the home first.
        std::filesystem::create_directories(std::filesystem::path(p).parent_path());
        write_bytes(p, std::vector<uint8_t>(size, 'x'));
        return p;
    }
};

// What the queueing of a file with a receipt copy leaves on disk, done with the queue's own pieces:
// the file-to-send record in the .rq (durable) and the .tq, the index record counting it.
inline void queue_with_receipt_copy(QueueEntry* e, const std::string& path) {
    // Held until return, including the early returns of a failed ASSERT. Those leave only this
    // function, so the calling test carries on.
    std::lock_guard<std::recursive_mutex> g(*e->append_lock);
    std::vector<uint8_t> body =
        queue_body_file_to_send(QF_DELETE, 0x2665, 0x7064, 920642589, 10, path.c_str(), nullptr);
    BufferedFile* rq = file_open(queue_file_name(e->id, "rq").c_str(), "e+bCs");
    ASSERT_NE(rq, nullptr);
    if (!e->index) {
        bool tracked = e->node->tracks_receipts();
        // Receipt tracking is switched on just while the index is created, then the node gets its
        // own setting back. An entry that already has an index skips all this.
        e->node->set_tracks_receipts(true);
        queue_idx_create(e);
        e->node->set_tracks_receipts(tracked);
        e->index->add_flags(QI_THIS_RUN | QI_NO_RECEIPT_WAIT);
    }
    QueueRecordHeader rq_last;
    // The .rq append continues from the last header read from disk, while the .tq append below
    // uses the header kept in the entry.
    ASSERT_EQ(queue_chain_last_header(rq, &rq_last), 1);
    ASSERT_EQ(queue_record_append(&rq_last, rq, QREC_FILE_TO_SEND, body.data(), body.size(), true), 1);
    file_close(rq);
    BufferedFile* tq = file_open(queue_file_name(e->id, "tq").c_str(), "e+bCs");
    ASSERT_NE(tq, nullptr);
    ASSERT_EQ(queue_record_append(&e->append_header, tq, QREC_FILE_TO_SEND, body.data(), body.size(), false),
              1);
    file_close(tq);
    // One file was queued, so the count rises by one though two records were written, for example
    // from 0 to 1. The rewrite then stores it.
    e->index->set_queued(uint32_t(e->index->queued() + 1));
    ASSERT_EQ(queue_idx_rewrite(e->index), 1);
}
