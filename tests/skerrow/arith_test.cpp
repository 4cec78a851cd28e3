#include "skerrow/arith.h"

#include <gtest/gtest.h>

namespace skerrow::arith {
namespace {

TEST(Arith, SaturatesRoundsPricesUpAndFuelDown) {
  EXPECT_EQ(sat_add(kMax - 1, 5), kMax);
  EXPECT_EQ(sat_add(1, 2), 3u);
  EXPECT_EQ(sat_sub(3, 5), 0u);
  EXPECT_EQ(sat_mul(1ULL << 33, 1ULL << 33), kMax);
  EXPECT_EQ(sat_mul(kMax, 0), 0u);

  // The default schedule: 1000 pixie a million fuel.
  EXPECT_EQ(fuel_price(1000, 0), 0u);
  EXPECT_EQ(fuel_price(1000, 1), 1u);            // a started million is paid in proportion, up
  EXPECT_EQ(fuel_price(1000, 1'000'000), 1000u);
  EXPECT_EQ(fuel_price(3, 1'000'001), 4u);
  EXPECT_EQ(fuel_price(kMax, kMax), kMax);       // 128-bit product, capped
  EXPECT_EQ(affordable_fuel(1000, 100'000'000 - 100), 99'999'900'000u);
  EXPECT_EQ(affordable_fuel(3, 10), 3'333'333u);  // rounded down
  EXPECT_EQ(affordable_fuel(0, 0), kMax);         // free fuel is unlimited
  EXPECT_EQ(affordable_fuel(1, kMax), kMax);

  EXPECT_EQ(kib_price(100, 0), 0u);
  EXPECT_EQ(kib_price(100, 1), 100u);
  EXPECT_EQ(kib_price(100, 1024), 100u);
  EXPECT_EQ(kib_price(100, 1025), 200u);
  EXPECT_EQ(kib_price(kMax, kMax), kMax);
}

}  // namespace
}  // namespace skerrow::arith
