/*
 * Passes the arguments to hubMain, whose result becomes the exit status.
 */
#include "app/commands.h"

int main(int argc, char** argv) {
  return zorvin::hubMain(argc, argv);
}
