// The main of the unit test programs: every test must leave the process as
// it found it, so that any order, all in one process, gives the same results.
#include <gtest/gtest.h>

#include "kit/process_state.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    sorvel::testkit::install_process_state_check();
    return RUN_ALL_TESTS();
}
