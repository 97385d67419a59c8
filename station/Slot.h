// A gang station: several station processes in one PC, one per adapter slot. A slot is
// configured by the environment of its process; with none configured nothing here applies.
#pragma once

#include <string>

class TForm1;

// The slot's name from BRENVIK_SLOT (letters, digits, '-' and '_', at most 16), or "".
std::string SlotFromEnvironment();

// For a configured slot: the caption gains " — slot NAME (ADAPTER)", the window stands at
// BRENVIK_SLOT_POSITION ("X,Y") or, for slot number n, n-1 window widths right of the designed
// position, and the journal records the slot. Nothing changes without a slot.
void ConfigureSlot(TForm1* form);

// Once the window is shown: one line "window shown" into the pipe BRENVIK_READY_FD names (the
// descriptor a starter such as `brenvik-tool gang start` left open for it), which is then
// closed. Nothing when the variable is unset or the descriptor is no pipe.
void TellWindowShown();
