// Included once by a test program: every test starts with all channels audible, also when
// run on its own.
#pragma once
#include <gtest/gtest.h>

#include "channels.h"

namespace qztest {

struct AllChannelsOn : testing::Environment {
  void SetUp() override { channel_enable_all(); }
};
inline const testing::Environment *const kAllChannelsOn = testing::AddGlobalTestEnvironment(new AllChannelsOn);

}  // namespace qztest
