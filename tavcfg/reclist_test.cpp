// The record-list editor on the memory console over a small list of records that own a text.
#include "tavcfg/reclist.h"
#include "tavcfg/test_console.h"

#include <cstdlib>
#include <cstring>

namespace {

// Drives edit_record_list with queued keys on a test console and checks the records, the edit
// calls and the screen rows afterwards. A test fills recs with make, queues its keys and calls
// run, which adds the format and edit flags and checks the spare record. The edit callback logs
// ids in edited and takes its return values from results, so both show how the loop behaved. Key
// lists end in Esc, the key that leaves the loop.
struct Rec {
    int id = 0;
    char* text = nullptr; // owned: a copy must duplicate it
};

class RecordList : public CfgConsoleTest {
  protected:
    // Supplies just two messages, 1 and 2, as the text the fixture works with.
    const char* source() const override { return "message 1 \"Yes\"\nmessage 2 \"No\"\n"; }
    std::vector<Rec> recs;
    std::vector<int> edited; // ids handed to the edit callback
    std::vector<int> results = {}; // what the edits return, in turn (1 when used up)
    ConsoleWindow* w = nullptr;
    RecordListCallbacks<Rec> cb;
    void SetUp() override {
        CfgConsoleTest::SetUp();
        w = window_create(3, 10, 14, 50, 0, WINDOW_CREATE_ON_TOP, 1);
        ASSERT_NE(w, nullptr);
        window_set_region(w, 2, 2, 11, 40); // inside the frame: the list starts on screen row 4
        cb.format = [](const Rec* r) {
            // A null record asks for the new-entry line, so the callback must test the pointer
            // before reading it.
            return r ? "rec " + std::to_string(r->id) + " " + (r->text ? r->text : "") : std::string("<new>");
        };
        cb.edit = [this](ConsoleWindow*, int, Rec* r) {
            // Logged before the id is assigned below, so a freshly inserted record shows up in
            // edited as 0.
            edited.push_back(r->id);
            int result = results.empty() ? 1 : results.front();
            if (!results.empty()) results.erase(results.begin());
            // A new record gets 100 plus the number of edits so far: the first edit gives 101, the
            // third 103.
            if (r->id == 0) r->id = 100 + (int)edited.size();
            return result;
        };
        // The vector has already copied the pointer, so both records share one text until this
        // duplicates it; without that, TearDown would free the same text twice.
        cb.copy = [](Rec* fresh, const Rec* source) { fresh->text = source->text ? strdup(source->text) : nullptr; };
        cb.less = [](const Rec& a, const Rec& b) { return a.id < b.id; };
    }
    void TearDown() override {
        // The spare's text is null, which free accepts, so the loop needs no test for it.
        for (Rec& r : recs) free(r.text);
        CfgConsoleTest::TearDown();
    }
    void make(std::initializer_list<int> ids) {
        // Id 1 gets the text "t1", allocated with strdup to match the free in TearDown.
        for (int id : ids) recs.push_back(Rec{id, strdup(("t" + std::to_string(id)).c_str())});
    }
    // The caller passes the count because recs also holds the spare, whose id 0 would otherwise
    // end up in the list.
    std::vector<int> ids(int count) const {
        std::vector<int> out;
        for (int i = 0; i < count; i++) out.push_back(recs[(size_t)i].id);
        return out;
    }
    int count = -1; // the records' count when recs holds a spare already
    int run(int max, uint32_t flags) {
        // The first run takes the whole vector; later ones use the remembered count, since
        // recs.size() then includes the spare. A test that clears recs must also set count back to
        // -1.
        int n = edit_record_list(w, &recs, count < 0 ? (int)recs.size() : count, max, flags | RECLIST_FORMAT | RECLIST_EDIT, cb);
        EXPECT_EQ(recs.size(), (size_t)n + 1) << "one spare record after the last";
        EXPECT_EQ(recs.back().id, 0);
        EXPECT_EQ(recs.back().text, nullptr);
        count = n;
        return n;
    }
};

// With 2 records and a maximum of 2, Enter on the trailing line and both copy keys all turn into
// Insert, which is refused.
TEST_F(RecordList, AtTheMaximumNothingIsInserted) {
    make({1, 2});
    keys({KEY_END, KEY_ENTER, KEY_INSERT, 'i', KEY_HOME, 'C', 'c', KEY_ESC});
    EXPECT_EQ(run(2, RECLIST_COPY), 2);
    EXPECT_TRUE(edited.empty()) << "no insert, no copy, so no edit";
    EXPECT_EQ(ids(2), (std::vector<int>{1, 2}));
}

// An edit result of 0 removes the record just inserted, and the count returns to 2.
TEST_F(RecordList, InsertEditsTheNewRecordAndDropsItOnZero) {
    make({1, 2});
    results = {0};
    keys({KEY_INSERT, KEY_ESC});
    EXPECT_EQ(run(10, 0), 2) << "dropped by the edit";
    EXPECT_EQ(edited, (std::vector<int>{0}));
    EXPECT_EQ(ids(2), (std::vector<int>{1, 2}));

    // Kept: it takes the selected position and the selection moves below it.
    edited.clear();
    keys({KEY_DOWN, KEY_INSERT, 'e', KEY_ESC});
    EXPECT_EQ(run(10, 0), 3);
    ASSERT_EQ(edited.size(), 2u);
    EXPECT_EQ(ids(3), (std::vector<int>{1, 101, 2}));
    EXPECT_EQ(edited[1], 2) << "the selection moved down past the new record";
}

// Starting empty, each kept insert moves the selection back onto the trailing line, so the next
// Enter appends. The three records fill screen rows 4 to 6 and the new-entry line is row 7.
TEST_F(RecordList, EnterOnTheTrailingLineAppendsAgainAndAgain) {
    keys({KEY_ENTER, KEY_ENTER, KEY_ENTER, KEY_ESC});
    EXPECT_EQ(run(10, 0), 3);
    EXPECT_EQ(ids(3), (std::vector<int>{101, 102, 103}));
    EXPECT_NE(row(4).find("rec 101"), std::string::npos) << row(4);
    EXPECT_NE(row(7).find("<new>"), std::string::npos) << row(7);
}

TEST_F(RecordList, DeleteOnTheTrailingLineDoesNothingAndOnTheLastMovesUp) {
    make({1, 2, 3});
    // End: the trailing line; Del there does nothing. Up, Del: record 3 goes and the selection moves to
    // record 2, which "e" then edits.
    keys({KEY_END, KEY_DELETE, 'd', KEY_UP, KEY_DELETE, 'e', KEY_ESC});
    EXPECT_EQ(run(10, 0), 2);
    EXPECT_EQ(ids(2), (std::vector<int>{1, 2}));
    EXPECT_EQ(edited, (std::vector<int>{2}));
}

// The callback refuses record 1 and allows record 2; asked shows that it was consulted for both,
// with 0-based indices.
TEST_F(RecordList, DeleteAsksTheConfirmationCallback) {
    make({1, 2});
    std::vector<int> asked;
    cb.confirm_delete = [&](int index, const Rec* r) {
        asked.push_back(index);
        return r->id == 2 ? 1 : 0;
    };
    keys({KEY_DELETE, KEY_DOWN, KEY_DELETE, KEY_ESC});
    EXPECT_EQ(run(10, RECLIST_CONFIRM), 1);
    EXPECT_EQ(asked, (std::vector<int>{0, 1}));
    EXPECT_EQ(ids(1), (std::vector<int>{1}));
}

// Esc is the only key queued, so the three inserts come from the flag alone; the third result, 1,
// ends them.
TEST_F(RecordList, KeepInsertingWhileTheEditReturnsTwo) {
    results = {2, 2, 1};
    keys({KEY_ESC});
    EXPECT_EQ(run(10, RECLIST_KEEP_INSERT), 3);
    EXPECT_EQ(edited.size(), 3u);
    // At the maximum keep-inserting ends instead of looping.
    recs.clear();
    count = -1;
    edited.clear();
    results = {2, 2, 2, 2};
    keys({KEY_ESC});
    // After two inserts the count equals the maximum, so the third pass clears the flag and reads
    // Esc, leaving two results unused.
    EXPECT_EQ(run(2, RECLIST_KEEP_INSERT), 2);
    EXPECT_EQ(edited.size(), 2u);
}

// The edit returns 2, yet no second insert follows: that result repeats only under the keep flag,
// and the start flag is spent on the first pass.
TEST_F(RecordList, StartInsertOnlyOnce) {
    results = {2};
    keys({KEY_ESC});
    EXPECT_EQ(run(10, RECLIST_START_INSERT), 1);
    EXPECT_EQ(edited.size(), 1u);
}

TEST_F(RecordList, CopyIsDeepAndComesAfterTheSource) {
    make({1, 2});
    cb.edit = [](ConsoleWindow*, int, Rec* r) {
        r->text[0] = 'X';
        r->id = 9;
        return 1;
    };
    // Copying leaves the selection on the source, so Down is needed to reach the copy before "e"
    // edits it.
    keys({'c', KEY_DOWN, 'e', KEY_ESC});
    EXPECT_EQ(run(10, RECLIST_COPY), 3);
    EXPECT_EQ(ids(3), (std::vector<int>{1, 9, 2}));
    EXPECT_STREQ(recs[0].text, "t1") << "the source keeps its text";
    EXPECT_STREQ(recs[1].text, "X1");
    EXPECT_NE(recs[0].text, recs[1].text);
}

TEST_F(RecordList, NoInsertFlagAndCopyWithoutCallbackInserts) {
    make({1});
    keys({KEY_INSERT, KEY_END, KEY_ENTER, KEY_ESC});
    // Both Insert and Enter on the trailing line are refused by the flag, although the maximum of
    // 10 leaves room.
    EXPECT_EQ(run(10, RECLIST_NO_INSERT), 1);
    EXPECT_TRUE(edited.empty());
    keys({'c', KEY_ESC}); // no copy flag: "C" is Insert
    EXPECT_EQ(run(10, 0), 2);
    EXPECT_EQ(edited, (std::vector<int>{0}));
}

// edit_record_list first cuts 3, 1, 2, 5 to its leading three records, then sorts those into 1, 2,
// 3.
TEST_F(RecordList, SortsAtTheStartAndCutsToTheMaximum) {
    make({3, 1, 2, 5});
    keys({KEY_ESC});
    EXPECT_EQ(run(3, RECLIST_SORT), 3) << "a count above the maximum is cut";
    EXPECT_EQ(ids(3), (std::vector<int>{1, 2, 3})) << "cut after sorting";
    EXPECT_NE(row(4).find("rec 1 t1"), std::string::npos) << row(4);
    for (size_t i = 3; i < recs.size(); i++) free(recs[i].text), recs[i].text = nullptr;
}

TEST_F(RecordList, BlankNewEntryLineAndStartOnIt) {
    make({1});
    cb.edit = [this](ConsoleWindow*, int row, Rec* r) {
        edited.push_back(row);
        r->id = 7;
        return 1;
    };
    keys({KEY_ENTER, KEY_ESC}); // starts on the new-entry line: Enter inserts
    EXPECT_EQ(run(10, RECLIST_BLANK_NEW | RECLIST_START_NEW), 2);
    EXPECT_EQ(ids(2), (std::vector<int>{1, 7}));
    EXPECT_EQ(edited, (std::vector<int>{2})) << "the new record's line in the window";
    EXPECT_EQ(row(6).find("<new>"), std::string::npos) << "a blank new-entry line";
}

TEST_F(RecordList, NegativeMaximumReturnsAtOnce) {
    make({1});
    // Calls the editor directly because run expects a spare record, and this early return adds
    // none.
    EXPECT_EQ(edit_record_list(w, &recs, 1, -1, 0, cb), 0);
    EXPECT_EQ(recs.size(), 1u);
}

// The callback returns 300 characters, and the null record is passed on to it unchanged.
TEST(RecordListLine, CutAt255) {
    std::function<std::string(const int*)> f = [](const int*) { return std::string(300, 'x'); };
    EXPECT_EQ(record_list_line(f, (const int*)nullptr).size(), 255u);
}

} // namespace
