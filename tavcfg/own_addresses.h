// The system's own FTN addresses: the main address first, at most 200; the zone map names them by
// index, so every change of the list moves those indexes with it.
#pragma once

#include "core/console/console.h"
#include "core/ftn/address.h"

#include <vector>

int edit_own_addresses();

// The own addresses of the main record (without the placeholder of an empty list), and back.
std::vector<FtnAddress> own_addresses();
void own_addresses_set(const std::vector<FtnAddress>& list);
// Entries 2 to n sorted by zone, net, node and point; the zone map follows its addresses.
void own_addresses_sort(std::vector<FtnAddress>* list);
// The list callbacks: a new address at its position raises the zone-map indexes from there; a deleted
// one loses its zone-map entries and lowers those after it.
int own_address_edit(ConsoleWindow* window, int row, FtnAddress* address);
int own_address_delete(int position, const FtnAddress* address);
void own_address_inserted(unsigned position);
