// The terminal machine: the PC text screen, DAC and keyboard realised in a Linux terminal.
#pragma once

#include <memory>
#include <string>

#include "machine/machine.h"

namespace qx {

class TerminalMachine : public Machine {
 public:
  // Takes over the terminal on standard input and output (raw mode, alternate screen). Returns
  // null and sets `error` when that cannot be done (standard input or output not a terminal).
  static std::unique_ptr<TerminalMachine> open(std::string& error);
  ~TerminalMachine() override;

  int getch() override;
  bool kbhit() override;
  void delay(int ms) override;

  // The normal end: gives the terminal back and leaves the first `rows` rows of video memory on
  // the normal screen, with the prompt under them.
  void finish(int rows);
  // Exit status for the way the run ended: 0 normally, 128 + signal for a signal.
  int exit_status() const;

 private:
  TerminalMachine() = default;
};

}  // namespace qx
