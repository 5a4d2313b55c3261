// The terminal as a remote control: one connection, a message per key
// pressed, until Ctrl-C or Ctrl-D.
#pragma once

// Runs the interactive session; returns the exit status. The terminal's
// settings are restored on every way out, signals included.
int run_interactive();
