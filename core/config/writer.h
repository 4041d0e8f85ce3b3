// The configuration writers and the defaults of a new configuration, shared by the tests, the
// default-home maker and the configuration program. Every file that holds passwords is written 0600
// through a temporary file and a rename.
#pragma once

#include "core/config/config.h"

#include <cstdint>
#include <vector>

// A new main record: zeroed, then the defaults of a fresh configuration (creation time, the log mask
// 0xA00000FF, the screen colours, yield level 2, ...). The tables are empty; the padded command lists
// have their 11 empty slots.
void general_config_defaults(GeneralConfig* cfg);
// Fills one of the four archiver lists with its defaults (kind 1-4: lists B, C, the pack table and D):
// Debian's packers, eight entries (ZIP to GZ, count 7) or four for list D (count 2). Returns the count
// set, 0 for another kind.
unsigned default_archiver_list(GeneralConfig* cfg, int kind);

// The pack and unpack tables of a new home, made of Debian's archivers: 7z and arj pack through a
// list file (Info-ZIP's zip reads none); unzip, arj and unar unpack by archiver type. Types that no
// Debian program reads (UC2, SQZ) and the single-file kinds (Gzip, Compress) stay empty.
void default_archiver_tables(GeneralConfig* cfg);

// The save stamp: the wall clock in hundredths of a second (32 bits).
uint32_t config_save_stamp_now();

// The image of general.tav: version and stamp set, the record and the accounts scrambled in that
// order with one scrambler, the tables after them. The record in memory stays plain.
void general_image_build(GeneralConfig* cfg, uint32_t stamp, std::vector<uint8_t>* image);
// Writes "nodes.tav" (the node table of g_nodes) and then "general.tav" with one new stamp, both
// in the home directory. 1 when both were written.
int save_general_config();

// An empty "events.tav" (no events) unless one exists.
int save_empty_events();

// Makes a home directory that tavw starts on: the directories under it (in/ out/ queue/ tmp/ flags/
// log/ work/ netmail/), general.tav with the defaults and those directories, nodes.tav with no nodes,
// server.tav, events.tav; tav.dat copied from language_file when given. 0 with a message on standard
// error when the home's paths do not fit the configuration's 79 characters or a file cannot be written.
int make_default_home(const char* home, const char* language_file);

// What a home needs beside its configuration, from the directory of the programs: tavcfg.dat,
// tavfix.txt and codepage.dat copied, tavw and tavcfg linked (symbolic links to the programs). Names
// the home has already are left alone; sources that do not exist are skipped. 0 with a message on
// standard error when one cannot be made.
int home_add_program_files(const char* home, const char* program_dir);
