// The library's exports: the driver's five operations and the claim at start-up. Everything else
// stays hidden.
#define TALVANE_BUILDING_LIBRARY 1
#include "driver/Talvane.h"
#include "driver/driver.h"
#include "library/backends.h"

extern "C" {

// The adapter is chosen from TALVANE_ADAPTER at each call, so a change to it takes effect at the
// next Init_Module.
uint8_t Init_Module(uint32_t max_size, uint32_t* agreed_size) {
  talvane::SelectAdapterFromEnvironment();
  return talvane::InitModule(max_size, agreed_size);
}

uint8_t Claim_Adapter(uint32_t* holder) {
  long pid = 0;
  const bool claimed = talvane::ClaimAdapterFromEnvironment(&pid);
  // A null holder is allowed; a pid outside 1..0x7FFFFFFF is reported as 0.
  if (holder != nullptr) *holder = pid > 0 && pid <= 0x7FFFFFFF ? static_cast<uint32_t>(pid) : 0;
  // The claim's result maps to kDone or kNoModule.
  return claimed ? talvane::kDone : talvane::kNoModule;
}

uint8_t Reset_Module(uint32_t max_size, uint32_t* agreed_size) {
  return talvane::ResetModule(max_size, agreed_size);
}

uint8_t Order_Module(uint8_t* buffer, uint32_t* length) {
  return talvane::OrderModule(buffer, length);
}

uint8_t Send_Data(const uint8_t* data, uint32_t length) { return talvane::SendData(data, length); }

uint8_t Receive_Data(uint8_t* buffer, uint32_t* length) {
  return talvane::ReceiveData(buffer, length);
}

}  // extern "C"
