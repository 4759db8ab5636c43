// The least a C++ program costs to start and print a line: bench/run_startup.sh times tarn's
// start-up against it, both built with the same compiler and flags.
#include <iostream>

int main() {
  std::cout << "Hello, world!\n";
  return 0;
}
