// The Windows test program's entry: like the program's own, it starts the socket stack once.
#include <gtest/gtest.h>

#include "sockets/IdStack.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const TIdStack stack;
  return RUN_ALL_TESTS();
}
