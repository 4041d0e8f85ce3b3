// The scheduler's key screens (their entry points are in services.h) and what of them the tests reach.
#pragma once

#include <string>

// A word typed at the address prompt, completed with the first own address when it has no zone: "%i:%s"
// (zone) when it has a slash, else "%i:%i/%s" (zone and net) unless it holds a pattern character. Without
// own addresses, as typed.
std::string address_prompt_pattern(const std::string& word);
