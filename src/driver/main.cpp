#include <exception>
#include <iostream>
#include <new>

#include "driver/program.hpp"

int main(int argc, char* argv[]) {
  try {
    return runProgram(argc, argv);
  } catch (const std::bad_alloc&) {
    std::cerr << std::endl << "ERROR: not enough memory!" << std::endl;
  } catch (const std::exception& e) {
    std::cerr << std::endl << "ERROR: " << e.what() << std::endl;
  }
  return 1;
}
