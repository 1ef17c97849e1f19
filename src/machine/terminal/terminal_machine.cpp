#include "machine/terminal/terminal_machine.h"

namespace qx {

std::unique_ptr<TerminalMachine> TerminalMachine::open(std::string& error) {
  error = "the terminal machine is not built yet";
  return nullptr;
}
TerminalMachine::~TerminalMachine() = default;
int TerminalMachine::getch() { throw RunEnded("no terminal"); }
bool TerminalMachine::kbhit() { throw RunEnded("no terminal"); }
void TerminalMachine::delay(int) { throw RunEnded("no terminal"); }
void TerminalMachine::finish(int) {}
int TerminalMachine::exit_status() const { return 0; }

}  // namespace qx
