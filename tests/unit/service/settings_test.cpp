// The one variable of its own the program reads, taken or refused as a whole.
#include "pkg/service/settings.h"

#include <gtest/gtest.h>

namespace {

// TARN_CONNECTIONS: a whole number from 1 to 16 is taken; anything else is kept as the line a
// get refuses with, and the count stays as it was.
TEST(TakeConnections, OnlyAWholeNumberFromOneToSixteen) {
  struct Row {
    const char* value;
    int connections;  // after
    bool refused;
  };
  const Row rows[] = {
      {nullptr, 8, false}, {"1", 1, false}, {"16", 16, false}, {"4", 4, false},
      {"0", 8, true},      {"17", 8, true}, {"-2", 8, true},   {"+4", 8, true},
      {"", 8, true},       {"4 ", 8, true}, {"0x4", 8, true},  {"99999999999999999999", 8, true},
  };
  for (const auto& row : rows) {
    tarn::transfer::SplitOptions split;
    tarn::service::TakeConnections(split, row.value);
    EXPECT_EQ(split.connections, row.connections) << (row.value ? row.value : "unset");
    EXPECT_EQ(!split.refused.empty(), row.refused) << (row.value ? row.value : "unset");
  }
  tarn::transfer::SplitOptions split;
  tarn::service::TakeConnections(split, "many");
  EXPECT_EQ(split.refused, "TARN_CONNECTIONS must be a whole number from 1 to 16, not \"many\"");
}

}  // namespace
