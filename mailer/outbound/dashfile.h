// Dash-named files of the outbound (kind 2): "F-ZZZNNN.OOO", the first character the flavour letter,
// zone and net in three base-36 digits each, the node in the extension; "F-POINT.PPP" for a point of
// the first own AKA. Letter q marks a queue file of text lines:
//   column 1 flavour letter, column 3 command (T send a file, F request one), from column 5 the words
//   file name, send name (optional), action (optional: K delete after sending, T cut after sending).
#pragma once

#include "core/ftn/address.h"

// 1 when the name is a dash-named file's, with its lower-cased letter and address (domain index
// filled).
int dashfile_parse(const char* name, char* letter, FtnAddress* address);
void dashfile_scan();
