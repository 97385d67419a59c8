// The library's composition: the adapter backends libtalvane.so offers.
#pragma once

namespace talvane {

// Chooses the bus and tick for the next Init_Module from TALVANE_ADAPTER (see Talvane.h):
// "hardware" (also when unset), "hardware@BASE" (the card at that base only) or "emulator:PATH".
void SelectAdapterFromEnvironment();
// Claims the adapter TALVANE_ADAPTER names, if it names one (see ClaimAdapter).
bool ClaimAdapterFromEnvironment(long* holder);

}  // namespace talvane
