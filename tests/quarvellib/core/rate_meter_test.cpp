#include <gtest/gtest.h>

#include "core/rate_meter.h"

using quarvel::RateMeter;

// Window 5000 ms in 20 slots of 250 ms: the rate is the window's sum over 5 s.
TEST(RateMeter, RateIsTheWindowSumOverItsLength) {
    RateMeter meter;
    meter.Reset(0);
    EXPECT_EQ(meter.Rate(0), 0);  // no data yet
    meter.Add(10000, 0);
    meter.Add(10000, 1000);
    EXPECT_EQ(meter.Rate(1000), 4000);
}

TEST(RateMeter, BytesLeaveTheWindowSlotBySlot) {
    RateMeter meter;
    meter.Reset(0);
    meter.Add(5000, 100);   // slot 0 (0-250)
    meter.Add(5000, 300);   // slot 1 (250-500)
    EXPECT_EQ(meter.Rate(4999), 2000);  // both still inside the window
    EXPECT_EQ(meter.Rate(5100), 1000);  // slot 0 dropped
    EXPECT_EQ(meter.Rate(5400), 0);     // slot 1 dropped
    EXPECT_EQ(meter.SlotCount(), 20u);
}

TEST(RateMeter, AfterTwoIdleWindowsItRestartsEmpty) {
    RateMeter meter;
    meter.Reset(0);
    meter.Add(50000, 0);
    EXPECT_EQ(meter.Rate(10000), 0);  // 10 s without data
    meter.Add(5000, 10000);
    EXPECT_EQ(meter.Rate(10000), 1000);
    EXPECT_EQ(meter.Sum(), 5000);
}

TEST(RateMeter, ClockGoingBackwardsStartsOver) {
    RateMeter meter;
    meter.Reset(1000);
    meter.Add(7000, 1500);
    meter.Add(3000, 500);
    EXPECT_EQ(meter.Sum(), 3000);
}
