// List files of the outbound (kind 6): "L.zone.net.node.point.domain", the letter saying what the file
// is (N/M, C, H, D lists of files by flavour; A/B a mail bundle; P a packet; R a request list).
#pragma once

#include "core/ftn/address.h"

#include <string>

// 1 when the name is a list file's, with its upper-cased letter and address (domain index filled).
// Without a domain the name may end in a dot or not.
int listfile_parse(const char* name, char* letter, FtnAddress* address);
// The name of an address's list of the letter: with the domain's name, else ending in a dot.
std::string listfile_name(char letter, const FtnAddress* address);
void listfile_scan();
int listfile_attach(const char* path, const FtnAddress* address);
