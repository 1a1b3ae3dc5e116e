// zorvin-hub as the update tests run it: the same entry point, trusting the
// test update key so that the tests can sign the archives they offer.
#include "app/commands.h"
#include "update/verify.h"

int main(int argc, char** argv) {
  zorvin::trustUpdateKey(TEST_UPDATE_PUBLIC_KEY);
  return zorvin::hubMain(argc, argv);
}
