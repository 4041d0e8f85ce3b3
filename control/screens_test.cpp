// The address prompt's completion of typed words with the first own address.
#include "control/screens.h"

#include "core/config/config.h"

#include <gtest/gtest.h>

TEST(AddressPrompt, WordsCompletedWithTheFirstOwnAddress) {
    struct Case {
        const char* typed;
        const char* pattern;
    } cases[] = {
        {.typed = "123", .pattern = "2:5020/123"},
        {.typed = "123.4", .pattern = "2:5020/123.4"},
        {.typed = "5020/*", .pattern = "2:5020/*"},
        {.typed = "*", .pattern = "*"}, // a pattern without a net: every node
        {.typed = "12?", .pattern = "12?"},
        {.typed = "5020/12", .pattern = "2:5020/12"},
        {.typed = "2:*", .pattern = "2:*"},
        {.typed = "1:2/3", .pattern = "1:2/3"},
        {.typed = "50[12]0/1", .pattern = "2:50[12]0/1"},
    };
    std::vector<FtnAddress> saved = g_config.akas;
    g_config.akas = {FtnAddress{0, 2, 5020, 1, 0}, FtnAddress{0, 1, 2, 3, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(address_prompt_pattern(c.typed), c.pattern) << c.typed;
    g_config.akas = {FtnAddress{}};
    EXPECT_EQ(address_prompt_pattern("123"), "123") << "no own address";
    g_config.akas = saved;
}
