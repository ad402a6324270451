#include <exception>
#include <iostream>
#include <new>

#include "driver/program.hpp"
#include "numerics/failure.hpp"

// The one place that ends the process: a failure found anywhere in the run
// is written here, with its status.
int main(int argc, char* argv[]) {
  try {
    return runProgram(argc, argv);
  } catch (const Failure& failure) {
    std::cerr << failure.text() << std::flush;
    return failure.status();
  } catch (const std::bad_alloc&) {
    std::cerr << std::endl << "ERROR: not enough memory!" << std::endl;
  } catch (const std::exception& e) {
    std::cerr << std::endl << "ERROR: " << e.what() << std::endl;
  }
  return 1;
}
