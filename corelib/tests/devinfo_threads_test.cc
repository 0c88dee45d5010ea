// Regression: the capability answers were cached in plain globals that any
// thread could fill at once. Run also under ThreadSanitizer (label tsan).
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "kest/devinfo.h"

TEST(CapabilityCache, AnyThreadMayAsk) {
    std::vector<std::thread> threads;
    std::vector<int> answers(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&answers, i] {
            answers[i] = XLIBCSupportRAID() * 8 + XLIBCIsMinidock() * 4 + XLIBCIsAliTARN() * 2 + XLIBCSupportDualHead();
        });
    for (auto &t : threads) t.join();
    for (int a : answers) EXPECT_EQ(a, answers[0]);
}
