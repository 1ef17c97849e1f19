// qxapp: the program entry. Takes over the terminal, runs the driver and gives the terminal
// back, leaving the sign-off lines on the normal screen.
#include <cstdio>
#include <cstring>
#include <string>

#include "driver.h"
#include "machine/terminal/terminal_machine.h"

int main(int argc, char** argv) {
  std::string error;
  auto term = qx::TerminalMachine::open(error);
  if (!term) {
    std::fprintf(stderr, "qxapp: %s\n", error.c_str());
    return 2;
  }
  qx::Pc pc(*term);
  try {
    qx::qxmain(pc, argc, argv);
    term->finish(3);
  } catch (const qx::RunEnded&) {
  }
  return term->exit_status();
}
