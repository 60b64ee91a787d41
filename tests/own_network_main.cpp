// The main of the test programs that start the frame servers: the program
// goes into a network of its own before anything else runs (before any
// thread), so that its servers find their port free; where the system makes
// no network namespace, a taken port ends the program at once.
#include <gtest/gtest.h>

#include "own_network.h"

int main(int argc, char** argv) {
    constexpr uint16_t kServersPort = 36729;
    testsupport::ownNetworkOrFreePort(kServersPort);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
