// "input.rec": the event bytes, the file's mode, recording through the console's hooks and playback at
// the recorded clock marks, and live input when the file is missing.
#include "tavcfg/inputrec.h"
#include "tavcfg/widgets.h"

#include "core/console/console.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// Checks the record format byte by byte, then runs recording and playback through the console's
// memory backend with pushed events in place of a terminal. The first test needs no file or
// console and covers both directions of the encoding. The others share the InputFile fixture,
// whose temporary directory holds the recordings and whose TearDown resets the state that outlives
// a test. They open the file first, install the hooks with console_on, push events and then read
// them back through console_read_key, where 1 means a key and 2 a mouse event.
TEST(InputRecording, GoldenBytes) {
    InputEvent key;
    key.time = 0x01020304;
    key.kind = INPUT_KIND_KEY;
    key.key = KeyEvent{KEY_EXTENDED, 0x48};
    InputEvent mouse;
    mouse.time = 250;
    mouse.kind = INPUT_KIND_MOUSE;
    mouse.mouse = MouseEvent{10, 5, 1};
    const uint8_t key_bytes[] = {0x04, 0x03, 0x02, 0x01, 0x01, 0x01, 0x48, 0x00, 0x00, 0x00};
    const uint8_t mouse_bytes[] = {0xFA, 0x00, 0x00, 0x00, 0x02, 0x0A, 0x05, 0x01};
    uint8_t out[INPUT_KEY_EVENT_SIZE];
    ASSERT_EQ(input_event_encode(key, out), sizeof key_bytes);
    EXPECT_EQ(0, memcmp(out, key_bytes, sizeof key_bytes));
    ASSERT_EQ(input_event_encode(mouse, out), sizeof mouse_bytes);
    EXPECT_EQ(0, memcmp(out, mouse_bytes, sizeof mouse_bytes));

    InputEvent back;
    ASSERT_EQ(input_event_decode(key_bytes, sizeof key_bytes, &back), 10u);
    EXPECT_EQ(back.time, 0x01020304u);
    EXPECT_EQ(back.kind, INPUT_KIND_KEY);
    EXPECT_EQ(back.key.flags, KEY_EXTENDED);
    EXPECT_EQ(back.key.code, 0x48u);
    ASSERT_EQ(input_event_decode(mouse_bytes, sizeof mouse_bytes, &back), 8u);
    EXPECT_EQ(back.time, 250u);
    EXPECT_EQ(back.kind, INPUT_KIND_MOUSE);
    EXPECT_EQ(back.mouse.column, 10);
    EXPECT_EQ(back.mouse.row, 5);
    EXPECT_EQ(back.mouse.button, 1);
    // Cut short or of an unknown kind: no event.
    EXPECT_EQ(input_event_decode(key_bytes, 9, &back), 0u);
    // Long enough for either record, so the refusal comes from kind 3 and not from the length.
    uint8_t odd[10] = {0, 0, 0, 0, 3};
    EXPECT_EQ(input_event_decode(odd, sizeof odd, &back), 0u);
}

// The recording state, the console and its hooks are global, so each test must leave them closed
// and reset, or the next one would start with this one's file or backend.
class InputFile : public ::testing::Test {
  protected:
    TempDir dir;
    void TearDown() override {
        input_close_file();
        console_shutdown();
        console_set_hooks(nullptr);
        console_use_backend(CONSOLE_BACKEND_AUTO);
    }
    static void console_on() {
        console_use_backend(CONSOLE_BACKEND_MEMORY);
        ASSERT_EQ(console_init("test"), 1);
        cfg_console_hooks_install();
    }
};

TEST_F(InputFile, RecordsEveryDeliveredEventInA0600File) {
    std::string path = dir / "input.rec";
    write_text(path, "old contents, longer than what is recorded");
    // The old file is readable by others and the umask is cleared below, so neither can bring
    // about the 0600 that is checked; it has to come from input_open_file itself.
    chmod(path.c_str(), 0644);
    mode_t old_mask = umask(0);
    ASSERT_EQ(input_open_file(1, path.c_str()), 1);
    umask(old_mask);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0) << "made afresh";

    console_on();
    console_memory_push_key(0, 'a');
    console_memory_push_mouse(3, 4, 1);
    console_memory_push_key(KEY_EXTENDED, 0x3B);
    KeyEvent key{};
    MouseEvent mouse{};
    // The two clock readings enclose the reads, so the recorded time can be checked as a range
    // without depending on how fast the test runs.
    uint32_t before = program_clock();
    EXPECT_EQ(console_read_key(0, &key, &mouse), 1);
    EXPECT_EQ(console_read_key(0, &key, &mouse), 2);
    EXPECT_EQ(console_read_key(0, &key, &mouse), 1);
    uint32_t after = program_clock();
    // Closed before the file is read back, which also ends recording for anything the console does
    // later.
    input_close_file();

    std::string bytes = read_text(path);
    ASSERT_EQ(bytes.size(), 10u + 8u + 10u);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data());
    InputEvent e;
    ASSERT_EQ(input_event_decode(p, 10, &e), 10u);
    EXPECT_EQ(e.kind, INPUT_KIND_KEY);
    EXPECT_EQ(e.key.code, (uint32_t)'a');
    EXPECT_GE(e.time, before);
    EXPECT_LE(e.time, after);
    // Records follow each other without padding: the first key takes bytes 0 to 9, the mouse event
    // 10 to 17 and the second key 18 to 27.
    ASSERT_EQ(input_event_decode(p + 10, 8, &e), 8u);
    EXPECT_EQ(e.kind, INPUT_KIND_MOUSE);
    EXPECT_EQ(e.mouse.column, 3);
    EXPECT_EQ(e.mouse.row, 4);
    ASSERT_EQ(input_event_decode(p + 18, 10, &e), 10u);
    EXPECT_EQ(e.key.flags, KEY_EXTENDED);
    EXPECT_EQ(e.key.code, 0x3Bu);
}

TEST_F(InputFile, PlaysBackAtTheRecordedMarksThenLive) {
    std::string path = dir / "input.rec";
    // Five hundredths ahead, 50 ms: long enough to show that playback waits, short enough for a
    // quick test.
    uint32_t due = program_clock() + 5;
    std::string bytes;
    uint8_t out[INPUT_KEY_EVENT_SIZE];
    InputEvent e;
    e.kind = INPUT_KIND_KEY;
    e.key = KeyEvent{0, 'x'};
    // The time of this event is still 0, so it is due at once. The encoder fills out while the
    // arguments are evaluated, before append copies the bytes.
    bytes.append((const char*)out, input_event_encode(e, out));
    e.time = due;
    e.kind = INPUT_KIND_MOUSE;
    e.mouse = MouseEvent{7, 8, 1};
    bytes.append((const char*)out, input_event_encode(e, out));
    bytes += "\x01\x02"; // a cut-off rest ends the playback too
    write_text(path, bytes);
    ASSERT_EQ(input_open_file(2, path.c_str()), 1);
    console_on();
    // Pushed before any read, yet it must come third: as long as playback has events, they go
    // ahead of live input.
    console_memory_push_key(0, 'L'); // live, after the recorded events
    KeyEvent key{};
    MouseEvent mouse{};
    ASSERT_EQ(console_read_key(1, &key, &mouse), 1);
    EXPECT_EQ(key.code, (uint32_t)'x');
    ASSERT_EQ(console_read_key(1, &key, &mouse), 2);
    EXPECT_GE(program_clock(), due) << "not before its mark";
    EXPECT_EQ(mouse.column, 7);
    EXPECT_EQ(mouse.row, 8);
    // The two leftover bytes decode to no event, so playback stops and this same call falls
    // through to the pushed key.
    ASSERT_EQ(console_read_key(1, &key, &mouse), 1);
    EXPECT_EQ(key.code, (uint32_t)'L');
}

TEST_F(InputFile, AFileThatCannotBeUsedGivesAMessageAndLiveInput) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(input_open_file(2, (dir / "missing.rec").c_str()), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("missing.rec"), std::string::npos);
    testing::internal::CaptureStderr();
    EXPECT_EQ(input_open_file(1, (dir / "no/such/dir/input.rec").c_str()), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("input.rec"), std::string::npos);
    // After both failures nothing is recording or playing, so the pushed key must arrive as it
    // would without a file.
    console_on();
    console_memory_push_key(0, 'L');
    KeyEvent key{};
    ASSERT_EQ(console_read_key(1, &key, nullptr), 1);
    EXPECT_EQ(key.code, (uint32_t)'L');
}

} // namespace
