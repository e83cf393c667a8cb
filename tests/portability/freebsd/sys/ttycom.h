// FreeBSD's terminal requests (tty(4)): the one a terminal check makes (isatty, tcgetattr).
// The value stands in for the system's.
#pragma once

#define TIOCGETA 0x402c7413UL
