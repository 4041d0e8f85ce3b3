// The index records byte for byte: every table holds together, and the FrontDoor entry keeps its
// keys big-endian beside a little-endian locator.
#include "mailer/nodelist/index_records.h"

#include "core/record/record_test_util.h"

#include <gtest/gtest.h>

namespace {

// Checks the field tables for consistency, then sets fields through two record views and compares
// the raw bytes, so a wrong offset or byte order shows.
TEST(IndexRecordTables, EveryTableHoldsTogether) {
    for (const ConfigFieldTable* t :
         {&v7_control_table, &v7_block_head_table, &v7_index_entry_table, &v7_leaf_entry_table, &v7_key_table,
          &v7_dat_record_table, &v7_dtp_header_table, &fdx_header_table, &fdx_block_head_table, &fdx_entry_table,
          &idx_run_table, &sg_index_table, &gxn_record_table})
        expect_table_sound(*t);
}

// Net 5020 is 0x139C: the FrontDoor entry stores it as 13 9C, the goldnode record as 9C 13.
TEST(IndexRecordImages, FrontDoorEntryAndGoldnodeRecord) {
    uint8_t e[FdxEntry::SIZE] = {};
    FdxEntry f{e};
    f.set_locator(0x10000123);
    f.set_child(0x0203);
    f.set_zone(2);
    f.set_net(5020);
    f.set_node(0x0104);
    f.set_point(7);
    expect_image(e, sizeof e, {{0, {0x23, 0x01, 0x00, 0x10, 0x03, 0x02}}, {9, {0, 2, 0x13, 0x9C, 0x01, 0x04, 0, 7}}});
    EXPECT_EQ(f.net(), 5020);

    uint8_t g[GxnRecord::SIZE] = {};
    GxnRecord r{g};
    r.set_locator(0x00ABCDEF);
    // Has to follow set_locator: the number shares byte 3 with the locator's top byte, and setting
    // the locator afterwards would overwrite it with 0.
    r.set_file_index(3);
    r.set_zone(2);
    r.set_net(5020);
    r.set_node(1);
    r.set_point(0);
    expect_image(g, sizeof g, {{0, {0xEF, 0xCD, 0xAB, 3, 2, 0, 0x9C, 0x13, 1, 0}}});
    EXPECT_EQ(r.locator() & 0xFFFFFF, 0xABCDEFu) << "the list's number sits in the top byte";
}

} // namespace
