// How either program ends on a signal while it holds a port: what it holds
// is given back first, then the signal ends the process as it would have.
//
//   catch_ending_signals(give_back, left_alone)
//          every signal whose default action ends the process (SIGKILL aside:
//          it cannot be caught), the real-time ones included, but those in
//          left_alone, which the caller handles itself. At one of them:
//          - give_back runs (it must be async-signal-safe);
//          - the handler the signal had before (a sanitizer's) runs, for a
//            signal the program brought on itself (a fault, its own raise);
//          - the default action comes back and the signal is raised again,
//            so a shell sees 128+n and a core-dumping signal dumps core.
//          One ignored at the start stays ignored. False when one of them
//          could not be caught; the others still are.
#pragma once

#include <span>

bool catch_ending_signals(void (*give_back)(), std::span<const int> left_alone = {});
