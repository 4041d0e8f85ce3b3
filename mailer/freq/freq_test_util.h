// A throwaway home for the archive, request and packing tests: the directories, the main
// configuration's fields those parts read, the main messages and a log file to look into.
#pragma once

#include "core/config/config.h"
#include "core/config/nodes.h"
#include "core/lang/lang.h"
#include "core/log/log.h"
#include "core/os/casepath.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

// A shell script that stands in for an outside program (archiver, request processor).
inline void write_script(const std::string& path, const std::string& body) {
    write_text(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
}

// Puts text into an 81-byte (unpack) or 85-byte (pack) command list entry.
inline void set_command(int list, unsigned index, const char* command, uint8_t last) {
    CommandList& l = g_config.lists[list];
    l.entry_size = uint16_t(command_list_entry_size(list));
    if (l.slots() <= index) l.data.resize(size_t(index + 1) * l.entry_size, 0);
    if (l.count <= index) l.count = uint16_t(index + 1);
    uint8_t* e = l.entry(index);
    memset(e, 0, l.entry_size);
    strncpy(reinterpret_cast<char*>(e), command, 79);
    e[l.entry_size - 1] = last; // the style (81 bytes) or the list-file mark (85 bytes)
}

struct FreqHome : ::testing::Test {
    TempDir home;
    std::string inbound, temp_dir, work_dir, queue_dir;

    void SetUp() override {
        path_cache_clear();
        inbound = home / "in/";
        temp_dir = home / "tmp/";
        work_dir = home / "work/";
        queue_dir = home / "queue/";
        for (const std::string& d : {inbound, temp_dir, work_dir, queue_dir})
            mkdir(d.c_str(), 0755);
        free_general_tables(&g_config);
        memset(g_config.bytes, 0, sizeof g_config.bytes);
        for (int list = 0; list < CMD_LISTS; list++) {
            CommandList& l = g_config.lists[list];
            l.entry_size = uint16_t(command_list_entry_size(list));
            l.count = 0;
            l.data.assign(command_list_padded(list) ? COMMAND_LIST_MIN * l.entry_size : 0, 0);
        }
        config_set_home(home.path.c_str());
        g_config.set_temp_dir(temp_dir.c_str());
        g_config.set_work_dir(work_dir.c_str());
        g_config.set_queue_dir(queue_dir.c_str());
        g_config.set_inbound_dir(inbound.c_str());
        lang_set_home(CORVANE_BINARY_DIR "/bin");
        lang_load_main();
        log_set_file((home / "main.log").c_str());
        log_set_mask(0xFF);
    }
    void TearDown() override {
        log_close();
        log_set_file(nullptr);
        for (CommandList& l : g_config.lists) {
            l.data.clear();
            l.count = 0;
        }
        path_cache_clear();
    }
    std::string log_text() {
        log_close();
        return read_text(home / "main.log");
    }
};
