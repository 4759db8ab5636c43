/*
 * Hands the process arguments to Execute and returns its status.
 */
#include "cmd/root/root.h"

int main(int argc, char** argv) {
  return tarn::cmd::Execute(argc, argv);
}
