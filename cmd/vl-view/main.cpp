#include <iostream>

#include "realmain.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return vl::viewcli::realMain(args, std::cout, std::cerr, vl::viewcli::runWindow);
}
